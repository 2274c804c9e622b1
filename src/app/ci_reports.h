// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/test_ob.h"
#include "base/error.h"
#include "base/log.h"
#include "run/analysis.h"
#include "summary/annotations.h"
#include "summary/ci_model.h"
#include "summary/markdown.h"
#include "summary/out_builder.h"
#include "summary/reruns.h"

namespace plumet {

// What the CI reports of the runs of one backtest share, so that GitHub's
// limits hold for the whole step: the error annotations left to print, the
// room each run's Markdown may take, and the job summary collected to be
// appended once, at the end.
struct CiShared {
  size_t annotationsLeft = kMaxAnnotations;
  size_t summaryRoom = kMarkdownLimit;
  std::string stepSummary;
};

// The CI reports of one single run: the JUnit XML and Markdown files and,
// for GitHub Actions, the annotations and the job summary. Each logs its
// own failure; none changes the run's exit status.
class CiReports {
 public:
  // `commitHash`: what "%H" stands for in the files' path patterns. With
  // `shared`, the run is one of several of a backtest (see CiShared).
  CiReports(const testOb& ob, std::optional<std::string_view> commitHash,
            CiShared* shared = nullptr);
  ~CiReports();  // waits for the work Start began
  CiReports(const CiReports&) = delete;
  CiReports& operator=(const CiReports&) = delete;

  // Once the stream is analysed: opens the files asked for (a failure to
  // create one is logged here) and makes the reports on a thread of their
  // own, which goes on while the run writes its summaries, uploads and
  // prints its reports: the CI view of `a`, the JUnit report, the
  // annotations (which may ask `go list` where the failing packages are)
  // and the Markdown summary. `reruns`, when not null, has the tests that
  // ran again; the reports show their final outcomes. `a` and `reruns` must
  // not change until Finish. With an
  // output on standard output everything is done here instead, so that
  // nothing mixes with the console.
  void Start(const TestAnalysis& a, const Reruns* reruns = nullptr);
  // Before the run's summary line: the files finished ("wrote"), then the
  // annotations on standard output (after the line that resumes workflow
  // commands stopped with `resumeToken`, when given) and the Markdown
  // summary appended to the file GITHUB_STEP_SUMMARY names.
  void Finish(std::string_view resumeToken = {});
  // Whether, by Finish, a report could not be written or printed (files
  // that could not be created or closed count in FailedOutputs instead).
  bool Failed() const { return failed_; }

 private:
  void make(const TestAnalysis& a, const Reruns* reruns);
  void join();

  const testOb& ob_;
  Logger& log_;
  const std::optional<std::string_view> commitHash_;
  CiShared* shared_;
  std::string stepSummary_;  // GITHUB_STEP_SUMMARY, under -gha
  bool wantMarkdown_ = false;
  std::optional<OpenedOutput> junitOut_;
  std::optional<OpenedOutput> mdOut_;
  // Made by make(), read after join().
  std::optional<CiRun> run_;
  std::optional<Annotations> annotations_;
  std::string markdown_;
  Status junitStatus_;
  Status mdStatus_;
  bool failed_ = false;
  std::thread worker_;
};

}  // namespace plumet
