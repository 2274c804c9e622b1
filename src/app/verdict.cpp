// SPDX-License-Identifier: MIT
#include "app/verdict.h"

#include <fmt/format.h>

#include <vector>

#include "app/status_line.h"
#include "summary/ci_model.h"

namespace plumet {

namespace {

// Boils a finished analysis down to one closing line: CountVerdict gathers the totals and
// VerdictLine words them, with VerdictCounts as the only link between the two. Each count in the
// text passes through this helper, which groups the digits and takes the singular for exactly 1,
// so 0 reads as plural.
std::string counted(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", GroupDigits(n), n == 1 ? one : many);
}

}  // namespace

std::string GroupDigits(size_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    // A comma goes in where a multiple of three digits is left: "6000" gets one at i = 1, as 4 - 1
    // = 3. Without the i != 0 test, "600" would become ",600".
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

VerdictCounts CountVerdict(const TestAnalysis& a, bool goTestFailed, int64_t elapsedNs) {
  const CiRun run = BuildCiRun(a);
  VerdictCounts c;
  c.failed = run.failed;
  c.unfinished = run.unfinished;
  for (const CiPackage& p : run.packages) {
    // A package has a single problem value, so it adds to notBuilt or crashed, never both.
    if (p.problem == CiProblem::BuildFailed || p.problem == CiProblem::SetupFailed) c.notBuilt++;
    if (p.problem == CiProblem::PackageFailed) c.crashed++;
  }
  c.tests = run.passed + run.failed + run.skipped + run.unfinished;
  c.packages = run.packages.size();
  c.goTestFailed = goTestFailed;
  c.elapsedNs = elapsedNs;
  return c;
}

std::string VerdictLine(const VerdictCounts& c, const Palette& colors) {
  const std::string ran =
      fmt::format("{} in {} · {}", counted(c.tests, "test", "tests"),
                  counted(c.packages, "package", "packages"), ShortDuration(c.elapsedNs));
  std::vector<std::string> parts;
  if (c.failed != 0) parts.push_back(counted(c.failed, "failed", "failed"));
  if (c.unfinished != 0) parts.push_back(counted(c.unfinished, "unfinished", "unfinished"));
  if (c.notBuilt != 0) {
    parts.push_back(counted(c.notBuilt, "package did not build", "packages did not build"));
  }
  if (c.crashed != 0) parts.push_back(counted(c.crashed, "package crashed", "packages crashed"));
  // Any non-zero count gives FAIL even when goTestFailed is false.
  if (parts.empty() && !c.goTestFailed) return colors.Paint(colors.pass, "ok") + "  " + ran + "\n";
  if (parts.empty()) parts.push_back("go test failed");
  std::string what;
  for (size_t i = 0; i < parts.size(); i++) what += (i == 0 ? "" : ", ") + parts[i];
  return colors.Paint(colors.fail, "FAIL") + "  " + what + " · " + ran + "\n";
}

}  // namespace plumet
