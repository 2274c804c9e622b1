// SPDX-License-Identifier: MIT
// The console reports (slowest tests and packages, failed tests with the
// build output) and the failure block printed live while the tests run.
#include "run/reports.h"

#include <algorithm>
#include <source_location>
#include <utility>

#include <fmt/format.h>

namespace plumet {

namespace {

// Applied to every write of a report: on failure it logs "output error"
// with the location of the failed write and tells the report to stop.
class OutputCheck {
 public:
  explicit OutputCheck(const TestAnalysis& a) : a_(a) {}
  bool operator()(const Status& s,
                  std::source_location loc = std::source_location::current()) const {
    if (s) return true;
    a_.Logger->Error("output error", {{"file", loc.file_name()},
                                      {"line", static_cast<int64_t>(loc.line())},
                                      {"err", s.error()}});
    return false;
  }

 private:
  const TestAnalysis& a_;
};

bool slower(const TestTime& x, const TestTime& y) {
  return x.Seconds > y.Seconds;
}

// Seconds and id of every timed test; benchmarks are not timed as tests.
std::vector<std::pair<double, TestId>> testSeconds(const TestAnalysis& a) {
  std::vector<std::pair<double, TestId>> v;
  if (!a.HasTestTimes()) return v;
  v.reserve(a.NumTests());
  for (TestId id = 0; id < a.NumTests(); id++) {
    if (a.IsBenchmark(id)) continue;
    if (auto s = a.TestTime(id)) v.push_back({*s, id});
  }
  return v;
}

bool slowerPair(const std::pair<double, TestId>& x, const std::pair<double, TestId>& y) {
  return x.first > y.first;
}

// A name as the console shows it: as it is, or under EscapeNames with its
// control characters written as \xNN, so that none can start a line of
// its own in a CI log.
std::string shownName(const TestAnalysis& a, std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (a.EscapeNames && (u < 0x20 || u == 0x7f)) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<TestTime> SlowTests(const TestAnalysis& a) {
  auto v = testSeconds(a);
  std::sort(v.begin(), v.end(), slowerPair);
  std::vector<TestTime> out;
  out.reserve(v.size());
  for (const auto& [secs, id] : v) out.push_back({a.TestKey(id), secs});
  return out;
}

std::vector<TestTime> SlowPackages(const TestAnalysis& a) {
  std::vector<TestTime> out;
  for (const auto& [pkg, secs] : a.PackageTestTimes()) out.push_back({pkg, secs});
  std::sort(out.begin(), out.end(), slower);
  return out;
}

void PrintSlows(const TestAnalysis& a) {
  OutputCheck check(a);
  // Only the slowest 20 are needed: a partial sort of the ids alone (their
  // seconds are looked up), and no test keys built.
  std::vector<TestId> tests;
  if (a.HasTestTimes()) {
    tests.reserve(a.NumTests());
    for (TestId id = 0; id < a.NumTests(); id++) {
      if (a.TestTime(id) && !a.IsBenchmark(id)) tests.push_back(id);
    }
  }
  size_t n = std::min<size_t>(tests.size(), 20);
  std::partial_sort(tests.begin(), tests.begin() + static_cast<std::ptrdiff_t>(n), tests.end(),
                    [&](TestId x, TestId y) { return *a.TestTime(x) > *a.TestTime(y); });
  if (n != 0) {
    if (!check(a.TextOut->Write("# slow tests\n"))) return;
    for (size_t i = 0; i < n; i++) {
      TestId id = tests[i];
      std::string line = fmt::format("{:4.2f}s\t{} {}\n", *a.TestTime(id),
                                     shownName(a, a.TestPackage(id)), shownName(a, a.TestName(id)));
      if (!check(a.TextOut->Write(line))) return;
    }
  }
  auto packages = SlowPackages(a);
  if (!packages.empty()) {
    if (!check(a.TextOut->Write("# slow packages\n"))) return;
    for (size_t i = 0; i < packages.size() && i < 10; i++) {
      std::string line =
          fmt::format("{:4.2f}s\t{}\n", packages[i].Seconds, shownName(a, packages[i].TestKey));
      if (!check(a.TextOut->Write(line))) return;
    }
  }
}

void PrintFailuresShort(const TestAnalysis& a) {
  OutputCheck check(a);
  for (TestId id : a.Failed) {
    std::string line = a.Colors.Paint(
        a.Colors.fail, fmt::format("--- FAIL {} {}\n", shownName(a, a.TestPackage(id)),
                                   shownName(a, a.TestName(id))));
    if (!check(a.TextOut->Write(line))) return;
  }
  for (TestId id : a.Unfinished) {
    std::string line = a.Colors.Paint(
        a.Colors.fail, fmt::format("--- FAIL {} {} (unfinished)\n", shownName(a, a.TestPackage(id)),
                                   shownName(a, a.TestName(id))));
    if (!check(a.TextOut->Write(line))) return;
  }
  if (!a.BuildFailed) return;
  if (!check(a.TextOut->Write(a.Colors.Paint(a.Colors.fail, "BUILD FAILED\n")))) return;
  for (size_t i = 0; i < a.NumOtherEvents(); i++) {
    EventView ev = a.OtherEvent(i);
    if ((ev.Action == "build-fail" || ev.Action == "build-output") && !ev.Output.empty()) {
      if (!check(a.TextOut->Write(ev.Output))) return;
    }
  }
}

Status PrintFailureBlock(const TestAnalysis& a, TestId id) {
  // The colon in the header sets the live block apart from the failure
  // report's "--- FAIL" lines. The header only introduces the outputs, which
  // matter more: they still go out when it cannot be written.
  (void)a.TextOut->Write(a.Colors.Paint(
      a.Colors.fail, fmt::format("--- FAIL: {} {}\n", shownName(a, a.TestPackage(id)),
                                 shownName(a, a.TestName(id)))));
  // One write per output, nothing added: each carries its own line end, and
  // a whole write never interleaves with log records on the same stream.
  for (std::string_view out : a.TestOutputs(id)) {
    Status s = a.Colors.On() ? a.TextOut->Write(a.Colors.Paint(a.Colors.ColorOfLine(out), out))
                             : a.TextOut->Write(out);
    if (!s) return s;
  }
  return {};
}

Status PrintUnfinishedBlock(const TestAnalysis& a, TestId id) {
  if (auto s = PrintFailureBlock(a, id); !s) return s;
  for (std::string_view out : a.PackageOutputsAfter(id)) {
    if (auto s = a.TextOut->Write(out); !s) return s;
  }
  return {};
}

}  // namespace plumet
