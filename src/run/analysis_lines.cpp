// SPDX-License-Identifier: MIT
// What the analysis prints as events arrive besides the failure blocks: the
// package lines as `go test` prints them (held back where `go test` orders
// them differently), every line under -verbose-output, and the benchmarks
// of a newer Go, whose result line is their pass.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "run/analysis.h"
#include "run/event_store.h"

namespace plumet {

namespace {

// Whether `out` starts the result line of benchmark `name`: its name, the
// "-N" of GOMAXPROCS when that is not 1, then the padding before the
// figures ("BenchmarkX-2   \t      10\t  82.10 ns/op"). The line may arrive
// in two pieces, split after the padding. The bare name, printed when the
// benchmark starts, is no result.
bool isBenchmarkResult(std::string_view out, std::string_view name) {
  if (!out.starts_with(name)) return false;
  out.remove_prefix(name.size());
  if (out.starts_with('-')) {
    size_t digits = out.find_first_not_of("0123456789", 1);
    if (digits == 1 || digits == std::string_view::npos) return false;
    out.remove_prefix(digits);
  }
  return out.starts_with(' ') || out.starts_with('\t');
}

// One console line, in the colour its text calls for when colours are on.
Status paintedLine(Writer& w, const Palette& colors, std::string_view out) {
  if (colors.On()) return w.Write(colors.Paint(colors.ColorOfLine(out), out));
  return w.Write(out);
}

}  // namespace

Status TestAnalysis::benchmarkEvent(TestId id, uint32_t act, const EventView& ev) {
  const uint32_t pkg = store_->TestPackage(id);
  if (benchPackages_.size() <= pkg) benchPackages_.resize(pkg + 1);
  benchPackages_[pkg] = true;
  if (ev.Output.empty() || act == EventStore::kPass || act == EventStore::kFail ||
      act == EventStore::kSkip) {
    return {};
  }
  if (store_->TestResult(id) == EventStore::kNone && isBenchmarkResult(ev.Output, ev.Test)) {
    passBenchmark(id, ev.Package);
  }
  // What `go test` prints of a benchmark without -v: its result lines, its
  // logs and its failure, not the "=== RUN" lines test2json is given.
  if (ShowPackageLines && !ShowAllOutput && !ev.Output.starts_with("=== ")) {
    return packageLine(pkg, ev.Output);
  }
  return {};
}

void TestAnalysis::passBenchmark(TestId id, std::string_view package) {
  store_->SetResult(id, EventStore::kPass);
  Passed.push_back(id);
  if (Live != nullptr) Live->TestEnded(id, Outcome::Pass);
  if (ShowProgress) Logger->Info("pass", {{"package", package}, {"test", store_->TestName(id)}});
}

void TestAnalysis::passParentBenchmarks(uint32_t pkg) {
  EventStore& st = *store_;
  std::vector<TestId> open;
  for (TestId id : st.PackageTests(pkg)) {
    if (st.TestResult(id) == EventStore::kNone && IsBenchmarkName(st.TestName(id))) {
      open.push_back(id);
    }
  }
  if (open.empty()) return;
  // The deepest first, so that a parent sees its children's results.
  std::sort(open.begin(), open.end(),
            [&](TestId x, TestId y) { return st.TestName(x).size() > st.TestName(y).size(); });
  for (TestId parent : open) {
    const std::string_view name = st.TestName(parent);
    for (TestId id : st.PackageTests(pkg)) {
      const std::string_view sub = st.TestName(id);
      if (sub.size() > name.size() && sub[name.size()] == '/' && sub.starts_with(name) &&
          st.TestResult(id) == EventStore::kPass) {
        passBenchmark(parent, st.Text(pkg));
        break;
      }
    }
  }
}

Status TestAnalysis::packageLine(uint32_t pkg, std::string_view out) {
  // `go test` without -v leaves out the bare PASS line and the benchmark
  // names printed before their results.
  if (out == "PASS\n") return {};
  if (out.starts_with("Benchmark") && out.ends_with('\n') &&
      out.find_first_of(" \t") == std::string_view::npos) {
    return {};
  }
  if (held_.size() <= pkg) held_.resize(pkg + 1);
  HeldLines& h = held_[pkg];
  // The test binary's own coverage line comes just before the package's
  // "ok" line, which repeats it.
  if (out.starts_with("coverage: ")) {
    if (!h.coverage.empty()) {
      if (auto s = paintedLine(*TextOut, Colors, std::exchange(h.coverage, {})); !s) return s;
    }
    h.coverage = std::string(out);
    return {};
  }
  if (!h.coverage.empty()) {
    const bool repeated = out.starts_with("ok  \t") && out.find("\tcoverage: ") != out.npos;
    std::string coverage = std::exchange(h.coverage, {});
    if (!repeated) {
      if (auto s = paintedLine(*TextOut, Colors, coverage); !s) return s;
    }
  }
  // The package's "FAIL" line waits for its result: an unfinished test's
  // block may show it first.
  if (out.starts_with("FAIL\t")) {
    if (!h.fail.empty()) {
      if (auto s = paintedLine(*TextOut, Colors, std::exchange(h.fail, {})); !s) return s;
    }
    h.fail = std::string(out);
    h.failSeq = store_->OtherEvent(store_->NumOtherEvents() - 1);
    return {};
  }
  return paintedLine(*TextOut, Colors, out);
}

Status TestAnalysis::flushHeld(uint32_t pkg) {
  if (pkg >= held_.size()) return {};
  HeldLines& h = held_[pkg];
  if (!h.coverage.empty()) {
    if (auto s = paintedLine(*TextOut, Colors, std::exchange(h.coverage, {})); !s) return s;
  }
  if (!h.fail.empty()) {
    std::string fail = std::exchange(h.fail, {});
    if (unfinishedShownAfter_ == UINT32_MAX || h.failSeq < unfinishedShownAfter_) {
      if (auto s = paintedLine(*TextOut, Colors, fail); !s) return s;
    }
  }
  return {};
}

Status TestAnalysis::outputLine(std::string_view out) {
  return paintedLine(*TextOut, Colors, out);
}

}  // namespace plumet
