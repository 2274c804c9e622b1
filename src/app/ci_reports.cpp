// SPDX-License-Identifier: MIT
#include "app/ci_reports.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/io.h"
#include "summary/junit.h"
#include "summary/markdown.h"
#include "summary/package_files.h"

namespace plumet {

namespace {

// An unset variable and an empty one both give "", so callers need only test for empty.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

// Keeps a reference to `ob` and a view of the hash, so both must outlive this object.
CiReports::CiReports(const testOb& ob, std::optional<std::string_view> commitHash, CiShared* shared)
    : ob_(ob), log_(ob.log()), commitHash_(commitHash), shared_(shared) {}

// Destroying a thread that is still joinable would terminate the process, so this covers a run
// that ends without Finish.
CiReports::~CiReports() {
  join();
}

void CiReports::Start(const TestAnalysis& a, const Reruns* reruns) {
  if (ob_.gha) stepSummary_ = envOr("GITHUB_STEP_SUMMARY");
  wantMarkdown_ = !ob_.mdOutPath.empty() || !stepSummary_.empty();
  if (ob_.junitOutPath.empty() && !wantMarkdown_ && !ob_.gha) return;

  // The outputs are opened here, before the worker exists. One that fails to open stays empty, and
  // make and Finish pass over it.
  if (!ob_.junitOutPath.empty()) {
    if (auto out = outBuilder(log_, ob_.junitOutPath, "junit-out", commitHash_)) {
      junitOut_.emplace(std::move(*out));
    }
  }
  if (!ob_.mdOutPath.empty()) {
    if (auto out = outBuilder(log_, ob_.mdOutPath, "md-out", commitHash_)) {
      mdOut_.emplace(std::move(*out));
    }
  }

  if (ob_.junitOutPath == "-" || ob_.mdOutPath == "-") {
    make(a, reruns);
    return;
  }
  try {
    worker_ = std::thread([this, &a, reruns] { make(a, reruns); });
  } catch (const std::system_error&) {
    // No thread could be started: the reports are made in place, and Finish works the same since
    // join then has nothing to wait for.
    make(a, reruns);
  }
}

// Runs on the worker or inside Start. It fills the members without a lock, so nothing may read
// them before join; write errors are kept in the status members for Finish to log.
void CiReports::make(const TestAnalysis& a, const Reruns* reruns) {
  run_ = BuildCiRun(a);
  // Must come before the first report is written, as JUnit, annotations and Markdown all draw on
  // run_.
  if (reruns != nullptr) ApplyReruns(*run_, a, *reruns);
  if (junitOut_) junitStatus_ = WriteJUnit(a, *run_, junitOut_->writer());

  std::string note;
  if (ob_.gha) {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    PackageFiles files(PackageFiles::RepoRoot(envOr("GITHUB_WORKSPACE"), cwd), cwd);
    // Finish lowers annotationsLeft, so in a backtest the previous run must have finished before
    // this is read.
    const size_t max = shared_ != nullptr ? shared_->annotationsLeft : kMaxAnnotations;
    files.ListDirs(AnnotatedPackages(a, *run_, max));
    annotations_ = MakeAnnotations(a, *run_, files, max);
    // `shown` holds warnings too, and only errors count as annotated failures. With a total of 14
    // and 10 errors shown, the note says that 4 of the 14 have none.
    const auto errors =
        static_cast<size_t>(std::count_if(annotations_->shown.begin(), annotations_->shown.end(),
                                          [](const Annotation& an) { return !an.warning; }));
    if (annotations_->total > errors) {
      note = fmt::format(
          "GitHub shows {} error annotations per step: {} of the {} failures below have none.",
          kMaxAnnotations, annotations_->total - errors, annotations_->total);
    }
  }
  if (!wantMarkdown_) return;
  markdown_ =
      MakeMarkdown(a, *run_, note, shared_ != nullptr ? shared_->summaryRoom : kMarkdownLimit);
  if (mdOut_) mdStatus_ = mdOut_->writer().Write(markdown_);
}

// May be called repeatedly: after the first join, or when no thread was started, it does nothing.
void CiReports::join() {
  if (worker_.joinable()) worker_.join();
}

void CiReports::Finish(std::string_view resumeToken) {
  join();
  // Closing an output logs "wrote".
  if (junitOut_) {
    if (!junitStatus_) {
      log_.Error("error writing junit xml", {{"err", junitStatus_.error()}});
      failed_ = true;
    }
    junitOut_.reset();
  }
  if (mdOut_) {
    if (!mdStatus_) {
      log_.Error("error writing markdown summary", {{"err", mdStatus_.error()}});
      failed_ = true;
    }
    mdOut_.reset();
  }
  if (!ob_.gha) return;
  std::string text;
  // The resume line goes first in the text, as GitHub ignores annotation commands while workflow
  // commands are stopped.
  if (!resumeToken.empty()) text = ResumeCommandsLine(resumeToken);
  // Under -gha make always sets annotations_, so it is empty here only when Start was not called;
  // the resume line is still printed.
  if (!annotations_) {
    if (!text.empty()) (void)Stdout().Write(text);
    return;
  }
  size_t errors = 0;
  for (const Annotation& an : annotations_->shown) {
    text += FormatAnnotation(an);
    if (!an.warning) errors++;
  }
  // The min keeps the unsigned count from wrapping: with 3 left and 5 errors it drops to 0.
  // Warnings use up none of it.
  if (shared_ != nullptr) shared_->annotationsLeft -= std::min(shared_->annotationsLeft, errors);
  if (!text.empty()) {
    if (Status st = Stdout().Write(text); !st) {
      log_.Error("could not print annotations", {{"err", st.error()}});
      failed_ = true;
    }
  }
  if (stepSummary_.empty()) return;
  // A run on its own appends its summary now and counts a failure in failed_. With `shared` the
  // text is only collected, so a later failure to append it does not show in Failed().
  if (shared_ == nullptr) {
    if (!AppendStepSummary(log_, stepSummary_, markdown_)) failed_ = true;
    return;
  }
  // One of a backtest's runs: its part of the one job summary, under the
  // commit it tested.
  if (commitHash_) shared_->stepSummary += fmt::format("## Commit {}\n\n", *commitHash_);
  shared_->stepSummary += markdown_;
}

}  // namespace plumet
