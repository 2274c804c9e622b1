// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "run/analysis.h"
#include "run/outcome.h"

// The results of a finished analysis as the CI reports (JUnit XML, the
// Markdown summary, annotations) show them: per package, each test's outcome
// and its own measured time (Go's Elapsed), unfinished tests as failures, and
// packages that failed as a whole (build, setup, TestMain, os.Exit) so that
// they are never invisible.
namespace plumet {

struct CiTest {
  TestId id;
  Outcome outcome;  // TestAnalysis::TestOutcome
  double seconds;   // Elapsed of its result; else the span of its events
};
// The outcome and time of test `id` of `a`.
CiTest CiTestOf(const TestAnalysis& a, TestId id);

// What failed a package as a whole, besides its tests.
enum class CiProblem : uint8_t {
  None,
  BuildFailed,    // it did not build ("[build failed]", FailedBuild)
  SetupFailed,    // "[setup failed]" and the like: it could not be set up
  PackageFailed,  // its own result is "fail" but none of its tests failed
};

// One package. Its texts and lists refer to the analysis it was made from.
struct CiPackage {
  std::string_view name;
  std::span<const TestId> tests;  // in the order they started
  uint32_t passed = 0, failed = 0, skipped = 0, unfinished = 0;
  std::string_view result;        // its own "pass", "fail" or "skip"; empty: none
  std::optional<double> elapsed;  // Elapsed of its own result
  std::optional<Instant> start;   // its first timestamp
  CiProblem problem = CiProblem::None;
  std::string problemReason;  // e.g. "build failed"
  std::string problemText;    // the build output, or the package's own output
  // Positions (for TestAnalysis::OtherEvent) of its own output events.
  std::vector<uint32_t> outputs;

  // The JUnit counts: the problem is one more test case, an error for a
  // build or setup failure, a failure otherwise.
  size_t Cases() const { return tests.size() + (problem != CiProblem::None ? 1 : 0); }
  size_t Failures() const {
    return failed + unfinished + (problem == CiProblem::PackageFailed ? 1 : 0);
  }
  size_t Errors() const {
    return problem == CiProblem::BuildFailed || problem == CiProblem::SetupFailed ? 1 : 0;
  }
};

// How many of the slowest tests a run keeps.
inline constexpr size_t kCiSlowest = 10;

// A run's packages and totals; it refers to the analysis it was made from.
struct CiRun {
  std::vector<CiPackage> packages;  // by name
  size_t passed = 0, failed = 0, skipped = 0, unfinished = 0;
  size_t cases = 0, failures = 0, errors = 0;  // JUnit totals
  size_t problems = 0;                         // packages with a problem
  int64_t wallNs = 0;                          // LastTime - FirstTime
  std::vector<CiTest> slowest;                 // the kCiSlowest slowest, slowest first
};

// The CI view of `a`, which Analyze has finished.
CiRun BuildCiRun(const TestAnalysis& a);

// The name of the test case that stands for a package's problem: the last
// element of its path and the reason in brackets ("store [build failed]").
std::string ProblemCaseName(const CiPackage& p);

// Collects a text of any length, keeping the first `head` and the last
// `tail` bytes; the result has a line saying how many bytes were left out
// between them. Cuts fall between UTF-8 characters.
class CappedText {
 public:
  CappedText(size_t head, size_t tail) : head_(head), tail_(tail) {}
  void Append(std::string_view s);
  std::string Finish();

 private:
  size_t head_, tail_;
  std::string headText_;
  std::string tailText_;  // the last bytes after the head, with some slack
  size_t dropped_ = 0;    // bytes dropped from the front of tailText_
};

// The failure text of failed or unfinished test `t` of package `p`: its
// output, and for an unfinished test the package's output after the test's
// last event (the panic or the timeout's goroutine dump), capped as `cap`.
void AppendFailureText(const TestAnalysis& a, const CiPackage& p, const CiTest& t, CappedText& cap);
// The reason a skipped test gave: its output without the "=== " and
// "--- SKIP" lines, each line without its indentation; at most `max` bytes.
std::string SkipReason(const TestAnalysis& a, TestId id, size_t max);
// The lines of a test's output that say what went wrong: without the
// "=== RUN"-style and "--- FAIL:" lines, without indentation.
std::vector<std::string_view> MessageLines(std::string_view text);

// `s` cut to at most `max` bytes at a UTF-8 character boundary.
std::string_view CutUTF8(std::string_view s, size_t max);

// Appends the entity of a markup character (`&`, `<` or `>`), as both the
// XML report and the HTML in the Markdown summary write them; false for any
// other byte.
bool AppendMarkupEntity(std::string& out, char c);

}  // namespace plumet
