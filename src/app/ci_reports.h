// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <thread>

#include "app/test_ob.h"
#include "base/error.h"
#include "base/log.h"
#include "run/analysis.h"
#include "summary/annotations.h"
#include "summary/ci_model.h"
#include "summary/out_builder.h"

namespace plumet {

// The CI reports of one single run: the JUnit XML and Markdown files and,
// for GitHub Actions, the annotations and the job summary. Each logs its
// own failure; none changes the run's exit status.
class CiReports {
 public:
  CiReports(const testOb& ob, Logger& log);
  ~CiReports();  // waits for the work Start began
  CiReports(const CiReports&) = delete;
  CiReports& operator=(const CiReports&) = delete;

  // Once the stream is analysed: opens the files asked for (a failure to
  // create one is logged here) and makes the reports on a thread of their
  // own, which goes on while the run writes its summaries, uploads and
  // prints its reports: the CI view of `a`, the JUnit report, the
  // annotations (which may ask `go list` where the failing packages are)
  // and the Markdown summary. `a` must not change until Finish. With an
  // output on standard output everything is done here instead, so that
  // nothing mixes with the console.
  void Start(const TestAnalysis& a);
  // Before the run's summary line: the files finished ("wrote"), then the
  // annotations on standard output (after the line that resumes workflow
  // commands stopped with `resumeToken`, when given) and the Markdown
  // summary appended to the file GITHUB_STEP_SUMMARY names.
  void Finish(std::string_view resumeToken = {});

 private:
  void make(const TestAnalysis& a);
  void join();

  const testOb& ob_;
  Logger& log_;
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
  std::thread worker_;
};

}  // namespace plumet
