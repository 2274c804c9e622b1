// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

#include "app/test_ob.h"
#include "base/log.h"
#include "run/analysis.h"
#include "summary/annotations.h"
#include "summary/ci_model.h"

namespace plumet {

// The CI reports of one single run: the JUnit XML and Markdown files and,
// for GitHub Actions, the annotations and the job summary. Each logs its
// own failure; none changes the run's exit status.
class CiReports {
 public:
  CiReports(const testOb& ob, Logger& log);

  // After the summary files: the CI view of `a`, the annotations (which
  // may ask `go list` where the failing packages are) and the two files.
  void WriteFiles(const TestAnalysis& a);
  // After the console reports: the annotations on standard output and the
  // Markdown summary appended to the file GITHUB_STEP_SUMMARY names.
  void FinishGitHub();

 private:
  const testOb& ob_;
  Logger& log_;
  std::optional<CiRun> run_;
  std::optional<Annotations> annotations_;
  std::string markdown_;
};

}  // namespace plumet
