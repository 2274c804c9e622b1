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
  ~CiReports();  // waits for the JUnit report
  CiReports(const CiReports&) = delete;
  CiReports& operator=(const CiReports&) = delete;

  // After the summary files: the CI view of `a`, the annotations (which
  // may ask `go list` where the failing packages are) and the Markdown
  // file. The JUnit report, the largest, is written on a thread of its
  // own, which goes on while the run uploads and prints its reports; `a`
  // must not change until Finish.
  void Start(const TestAnalysis& a);
  // Before the run's summary line: the JUnit report finished ("wrote"),
  // then the annotations on standard output and the Markdown summary
  // appended to the file GITHUB_STEP_SUMMARY names.
  void Finish();

 private:
  void finishJUnit();

  const testOb& ob_;
  Logger& log_;
  std::optional<CiRun> run_;
  std::optional<Annotations> annotations_;
  std::string markdown_;
  std::optional<OpenedOutput> junitOut_;
  Status junitStatus_;
  std::thread junit_;
};

}  // namespace plumet
