// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "run/analysis.h"
#include "summary/ci_model.h"
#include "summary/package_files.h"

namespace plumet {

// GitHub Actions shows at most this many error annotations of one step.
inline constexpr size_t kMaxAnnotations = 10;

// One GitHub Actions annotation: an error, or a warning (a flaky test).
struct Annotation {
  std::string file;  // relative to the repository root; empty: no file and line
  int line = 0;
  std::string title;
  std::string message;
  bool warning = false;
};

// The annotations of `run`: the first `max`, most useful first: packages
// that failed as a whole (a build failure hides all of a package's tests),
// unfinished tests, then failed tests; none for a test that failed only
// because a subtest did, nor for a message an earlier annotation has. Each
// points at the first test-file location in the failure's output, resolved
// through `files`. With reruns (CiRun::reruns) a test counts by its final
// outcome, and the first `max` flaky tests follow as warnings.
struct Annotations {
  std::vector<Annotation> shown;
  size_t total = 0;  // errors shown and left out
};
Annotations MakeAnnotations(const TestAnalysis& a, const CiRun& run, const PackageFiles& files,
                            size_t max = kMaxAnnotations);
// The packages of the tests among the first `max` annotations, whose
// directories MakeAnnotations looks up.
std::vector<std::string> AnnotatedPackages(const TestAnalysis& a, const CiRun& run,
                                           size_t max = kMaxAnnotations);

// A fresh random token (32 hex digits) for stopping workflow commands.
std::string NewCommandToken();
// The lines that stop GitHub's workflow-command processing until the line
// that resumes it with the same `token`: everything the tests print between
// them is shown as text, whatever it holds.
std::string StopCommandsLine(std::string_view token);
std::string ResumeCommandsLine(std::string_view token);

// The workflow command of `an`: "::error file=F,line=N,title=T::MESSAGE"
// ("::warning" for a warning)
// and a line feed, with the message and property escapes.
std::string FormatAnnotation(const Annotation& an);
// A workflow command's message: '%', CR and LF escaped.
std::string EscapeCommandData(std::string_view s);
// A workflow command's property value: also ':' and ','.
std::string EscapeCommandProperty(std::string_view s);

}  // namespace plumet
