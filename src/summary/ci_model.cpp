// SPDX-License-Identifier: MIT
#include "summary/ci_model.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "run/build_output.h"

namespace plumet {

namespace {

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The length a UTF-8 lead byte announces; 1 for anything else.
size_t sequenceLength(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0xF0 && u < 0xF8) return 4;
  if (u >= 0xE0) return u < 0xF0 ? 3 : 1;
  if (u >= 0xC0) return 2;
  return 1;
}

// The packages of a run, found by the analysis's package id or by name.
// They stay in one array (no allocation each) and are sorted in place.
class Packages {
 public:
  explicit Packages(const TestAnalysis& a) : a_(a) {}
  CiPackage& Get(TestAnalysis::PackageId id) {
    if (byId_.size() <= id) byId_.resize(id + 1, kNone);
    if (byId_[id] == kNone) byId_[id] = add(a_.PackageName(id));
    return list_[byId_[id]];
  }
  // `name` must live as long as the analysis.
  CiPackage& Get(std::string_view name) {
    if (auto id = a_.FindPackage(name)) return Get(*id);
    auto it = byName_.find(name);
    if (it == byName_.end()) it = byName_.emplace(name, add(name)).first;
    return list_[it->second];
  }
  bool Has(std::string_view name) const {
    if (auto id = a_.FindPackage(name); id && *id < byId_.size() && byId_[*id] != kNone) {
      return true;
    }
    return byName_.contains(name);
  }
  std::vector<CiPackage>& List() { return list_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t add(std::string_view name) {
    list_.emplace_back().name = name;
    return static_cast<uint32_t>(list_.size() - 1);
  }
  const TestAnalysis& a_;
  std::vector<CiPackage> list_;
  std::vector<uint32_t> byId_;
  std::unordered_map<std::string_view, uint32_t> byName_;  // names no event gave
};

void noteStart(CiPackage& p, const std::optional<Instant>& t) {
  if (!t || t->IsZero()) return;
  if (!p.start || t->Before(*p.start)) p.start = *t;
}

void setProblem(CiPackage& p, std::string_view reason) {
  if (p.problem == CiProblem::BuildFailed) return;
  p.problem = reason == "build failed" ? CiProblem::BuildFailed : CiProblem::SetupFailed;
  p.problemReason = std::string(reason);
}

// Keeps the slowest tests seen, slowest first.
class Slowest {
 public:
  void Offer(const CiTest& t) {
    if (top_.size() == kCiSlowest && t.seconds <= top_.back().seconds) return;
    top_.insert(
        std::upper_bound(top_.begin(), top_.end(), t,
                         [](const CiTest& x, const CiTest& y) { return x.seconds > y.seconds; }),
        t);
    if (top_.size() > kCiSlowest) top_.pop_back();
  }
  std::vector<CiTest> Take() { return std::move(top_); }

 private:
  std::vector<CiTest> top_;
};

// Counts the package's tests by outcome.
void addTests(const TestAnalysis& a, TestAnalysis::PackageId id, CiPackage& p, Slowest& slowest) {
  p.tests = a.PackageTests(id);
  for (TestId t : p.tests) {
    const CiTest ct = CiTestOf(a, t);
    // Benchmarks are not timed as tests (Go 1.21 and later send their events).
    if (!a.IsBenchmark(t)) slowest.Offer(ct);
    switch (ct.outcome) {
      case Outcome::Fail:
        p.failed++;
        break;
      case Outcome::Skip:
        p.skipped++;
        break;
      case Outcome::Unfinished:
        p.unfinished++;
        break;
      case Outcome::Pass:
      case Outcome::Running:
      case Outcome::Flaky:
        p.passed++;
    }
  }
  if (!p.tests.empty()) noteStart(p, a.TestStart(p.tests.front()));
}

// Gives each package that did not build or set up its build output: the
// blocks of the build its own result names, else the blocks of its test
// build, else the blocks no package claims (a dependency that failed), else
// its own output.
void attachBuildOutput(const TestAnalysis& a, Packages& pkgs, const std::vector<BuildBlock>& blocks,
                       const std::unordered_map<std::string_view, std::string_view>& failedBuild) {
  std::vector<bool> claimed(blocks.size());
  for (CiPackage& p : pkgs.List()) {
    if (p.problem != CiProblem::BuildFailed && p.problem != CiProblem::SetupFailed) continue;
    if (!p.problemText.empty()) continue;  // given its block already
    auto fb = failedBuild.find(p.name);
    for (size_t i = 0; i < blocks.size(); i++) {
      const bool named = fb != failedBuild.end() && blocks[i].importPath == fb->second;
      if (named || BuildPackage(blocks[i].importPath) == p.name) {
        p.problemText += blocks[i].text;
        claimed[i] = true;
      }
    }
  }
  for (size_t i = 0; i < blocks.size(); i++) {
    if (!claimed[i] && pkgs.Has(BuildPackage(blocks[i].importPath))) claimed[i] = true;
  }
  for (CiPackage& p : pkgs.List()) {
    if (p.problem != CiProblem::BuildFailed && p.problem != CiProblem::SetupFailed) continue;
    if (!p.problemText.empty()) continue;
    for (size_t i = 0; i < blocks.size(); i++) {
      if (!claimed[i]) p.problemText += blocks[i].text;
    }
    if (!p.problemText.empty()) continue;
    for (uint32_t i : p.outputs) p.problemText += a.OtherEventOutput(i);
  }
}

}  // namespace

CiTest CiTestOf(const TestAnalysis& a, TestId id) {
  const Outcome o = a.TestOutcome(id);
  const std::optional<double> elapsed = a.TestElapsed(id);
  const double secs = elapsed ? *elapsed : a.TestTime(id).value_or(0.0);
  return {id, o, std::max(secs, 0.0)};
}

CiRun BuildCiRun(const TestAnalysis& a) {
  Packages pkgs(a);
  const std::vector<TestAnalysis::PackageId> withTests = a.PackagesWithTests();
  pkgs.List().reserve(withTests.size() + 64);
  Slowest slowest;
  for (TestAnalysis::PackageId id : withTests) addTests(a, id, pkgs.Get(id), slowest);

  // The packages' own events, and the build output sent as events. Only
  // their results and first events need the whole view.
  BuildBlockCollector eventBlocks;
  // The package each build-output block is about (a view of its header in
  // the analysis), and whether a build-fail event followed the block.
  std::vector<std::pair<std::string_view, bool>> eventBuilds;
  std::unordered_map<std::string_view, std::string_view> failedBuild;
  std::vector<bool> seen;
  for (size_t i = 0; i < a.NumOtherEvents(); i++) {
    const TestAnalysis::PackageId id = a.OtherEventPackage(i);
    const std::string_view action = a.OtherEventAction(i);
    const std::string_view output = a.OtherEventOutput(i);
    if (id == 0) {
      if (action == "build-output") {
        eventBlocks.Feed(output);
        if (output.starts_with("# ")) {
          std::string_view header = output.substr(2, output.find_first_of("\r\n") - 2);
          eventBuilds.emplace_back(BuildPackage(header), false);
        }
      } else if (action == "build-fail" && !eventBuilds.empty()) {
        eventBuilds.back().second = true;
      }
      continue;
    }
    CiPackage& p = pkgs.Get(id);
    if (seen.size() <= id) seen.resize(id + 1);
    if (!seen[id]) {
      seen[id] = true;
      noteStart(p, a.OtherEvent(i).Time);
    }
    if (!output.empty()) {
      p.outputs.push_back(static_cast<uint32_t>(i));
      if (output.starts_with("FAIL\t")) {
        auto line = ParsePackageFailLine(output.substr(0, output.find('\n')));
        if (line && line->package == p.name) setProblem(p, line->reason);
      }
    }
    if (action == "pass" || action == "fail" || action == "skip") {
      const EventView ev = a.OtherEvent(i);
      p.result = ev.Action;
      p.elapsed = ev.Elapsed;
      if (!ev.FailedBuild.empty()) {
        setProblem(p, "build failed");
        failedBuild[p.name] = ev.FailedBuild;
      }
    }
  }
  for (const PackageFailLine& line : a.PackageFailLines) {
    setProblem(pkgs.Get(line.package), line.reason);
  }

  // A build that failed for a package no other event names still shows.
  std::vector<BuildBlock> fromEvents = eventBlocks.Take();
  for (size_t i = 0; i < eventBuilds.size() && i < fromEvents.size(); i++) {
    const auto [name, failed] = eventBuilds[i];
    if (!failed || name.empty() || pkgs.Has(name)) continue;
    CiPackage& p = pkgs.Get(name);
    setProblem(p, "build failed");
    p.problemText = fromEvents[i].text;
  }
  std::vector<BuildBlock> blocks = a.StderrBuildBlocks;
  for (BuildBlock& b : fromEvents) blocks.push_back(std::move(b));
  attachBuildOutput(a, pkgs, blocks, failedBuild);

  // A package that failed on its own, with none of its tests failing:
  // TestMain, os.Exit outside a test, a panic in another goroutine.
  for (CiPackage& p : pkgs.List()) {
    if (p.problem != CiProblem::None || p.result != "fail" || p.failed + p.unfinished != 0) {
      continue;
    }
    p.problem = CiProblem::PackageFailed;
    p.problemReason = "package failed";
    for (uint32_t i : p.outputs) p.problemText += a.OtherEventOutput(i);
  }

  CiRun run;
  run.packages = std::move(pkgs.List());
  std::sort(run.packages.begin(), run.packages.end(),
            [](const CiPackage& x, const CiPackage& y) { return x.name < y.name; });
  for (const CiPackage& p : run.packages) {
    run.passed += p.passed;
    run.failed += p.failed;
    run.skipped += p.skipped;
    run.unfinished += p.unfinished;
    run.cases += p.Cases();
    run.failures += p.Failures();
    run.errors += p.Errors();
    run.problems += p.problem != CiProblem::None ? 1 : 0;
  }
  run.wallNs = a.LastTime.Sub(a.FirstTime);
  run.slowest = slowest.Take();
  return run;
}

std::string ProblemCaseName(const CiPackage& p) {
  std::string_view name = p.name;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  return fmt::format("{} [{}]", name, p.problemReason);
}

void CappedText::Append(std::string_view s) {
  if (headText_.size() < head_) {
    const size_t n = std::min(s.size(), head_ - headText_.size());
    headText_.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  tailText_.append(s);
  // Trimmed in steps, so that each byte is moved a few times at most.
  if (tailText_.size() > 2 * tail_ + 4096) {
    const size_t drop = tailText_.size() - tail_;
    tailText_.erase(0, drop);
    dropped_ += drop;
  }
}

std::string CappedText::Finish() {
  if (tailText_.size() > tail_) {
    dropped_ += tailText_.size() - tail_;
    tailText_.erase(0, tailText_.size() - tail_);
  }
  if (dropped_ == 0) return headText_ + tailText_;
  // A character cut in two loses both halves.
  size_t lead = headText_.size();
  for (size_t back = 1; back <= 3 && back <= headText_.size(); back++) {
    const char c = headText_[headText_.size() - back];
    if (isContinuation(c)) continue;
    if (sequenceLength(c) > back) lead = headText_.size() - back;
    break;
  }
  dropped_ += headText_.size() - lead;
  headText_.resize(lead);
  size_t skip = 0;
  while (skip < 3 && skip < tailText_.size() && isContinuation(tailText_[skip])) skip++;
  dropped_ += skip;
  std::string out = std::move(headText_);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += fmt::format("[... {} bytes left out ...]\n", dropped_);
  out.append(tailText_, skip);
  return out;
}

void AppendFailureText(const TestAnalysis& a, const CiPackage& p, const CiTest& t,
                       CappedText& cap) {
  for (std::string_view out : a.TestOutputs(t.id)) cap.Append(out);
  if (t.outcome != Outcome::Unfinished) return;
  // The package's output events are in arrival order: those after the
  // test's last event are a tail of them.
  const uint32_t last = a.TestLastSeq(t.id);
  auto from = std::partition_point(p.outputs.begin(), p.outputs.end(),
                                   [&](uint32_t i) { return a.OtherEventSeq(i) < last; });
  for (auto it = from; it != p.outputs.end(); ++it) cap.Append(a.OtherEventOutput(*it));
}

std::vector<std::string_view> MessageLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    size_t indent = line.find_first_not_of(" \t");
    if (indent == std::string_view::npos) continue;
    line.remove_prefix(indent);
    if (line.starts_with("=== ") || line.starts_with("--- FAIL: ") ||
        line.starts_with("--- SKIP: ") || line.starts_with("--- PASS: ")) {
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

std::string SkipReason(const TestAnalysis& a, TestId id, size_t max) {
  std::string text;
  for (std::string_view out : a.TestOutputs(id)) {
    text.append(out);
    if (text.size() > 4 * max) break;  // enough to fill `max`
  }
  std::string reason;
  for (std::string_view line : MessageLines(text)) {
    if (!reason.empty()) reason += '\n';
    reason.append(line);
    if (reason.size() >= max) break;
  }
  return std::string(CutUTF8(reason, max));
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && isContinuation(s[n])) n--;
  return s.substr(0, n);
}

bool AppendMarkupEntity(std::string& out, char c) {
  switch (c) {
    case '&':
      out += "&amp;";
      return true;
    case '<':
      out += "&lt;";
      return true;
    case '>':
      out += "&gt;";
      return true;
    default:
      return false;
  }
}

}  // namespace plumet
