// SPDX-License-Identifier: MIT
#include "app/ci_reports.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/io.h"
#include "summary/junit.h"
#include "summary/markdown.h"
#include "summary/package_files.h"

namespace plumet {

namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

CiReports::CiReports(const testOb& ob, Logger& log) : ob_(ob), log_(log) {}

void CiReports::WriteFiles(const TestAnalysis& a) {
  const std::string stepSummary = ob_.gha ? envOr("GITHUB_STEP_SUMMARY") : std::string();
  const bool wantMarkdown = !ob_.mdOutPath.empty() || !stepSummary.empty();
  if (ob_.junitOutPath.empty() && !wantMarkdown && !ob_.gha) return;
  run_ = BuildCiRun(a);

  std::optional<std::string_view> hash;
  if (ob_.gitStatus.has_value()) hash = ob_.gitStatus->CommitHash;
  // The JUnit report, the largest, is written on a thread of its own while
  // the rest is made here; both only read the analysis.
  std::thread junit;
  if (!ob_.junitOutPath.empty()) {
    auto write = [&] { (void)maybeDoJUnitOut(log_, ob_.junitOutPath, hash, a, *run_); };
    try {
      junit = std::thread(write);
    } catch (const std::system_error&) {
      write();
    }
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } joinJUnit{junit};

  std::string note;
  if (ob_.gha) {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    PackageFiles files(PackageFiles::RepoRoot(envOr("GITHUB_WORKSPACE"), cwd), cwd);
    files.ListDirs(AnnotatedPackages(*run_));
    annotations_ = MakeAnnotations(a, *run_, files);
    if (annotations_->total > annotations_->shown.size()) {
      note = fmt::format(
          "GitHub shows {} error annotations per step: {} of the {} failures below have none.",
          kMaxAnnotations, annotations_->total - annotations_->shown.size(), annotations_->total);
    }
  }
  if (!wantMarkdown) return;
  markdown_ = MakeMarkdown(a, *run_, note);
  if (!ob_.mdOutPath.empty()) (void)maybeDoMarkdownOut(log_, ob_.mdOutPath, hash, markdown_);
}

void CiReports::FinishGitHub() {
  if (!ob_.gha || !annotations_) return;
  std::string text;
  for (const Annotation& an : annotations_->shown) text += FormatAnnotation(an);
  if (!text.empty()) {
    if (Status st = Stdout().Write(text); !st) {
      log_.Error("could not print annotations", {{"err", st.error()}});
    }
  }
  const std::string stepSummary = envOr("GITHUB_STEP_SUMMARY");
  if (!stepSummary.empty()) (void)AppendStepSummary(log_, stepSummary, markdown_);
}

}  // namespace plumet
