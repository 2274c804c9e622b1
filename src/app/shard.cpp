// SPDX-License-Identifier: MIT
#include "app/shard.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/recorded_times.h"
#include "app/single_run.h"
#include "base/io.h"
#include "base/log.h"
#include "run/go_args.h"
#include "run/go_list.h"
#include "run/sources.h"

namespace plumet {

namespace {

bool namesGoFiles(const GoTestArgSplit& split) {
  return std::any_of(split.patterns.begin(), split.patterns.end(),
                     [](const std::string& p) { return p.ends_with(".go"); });
}

// Seconds as a duration, to the millisecond.
LogValue seconds(double s) {
  return LogValue::Duration(std::llround(s * 1e3) * int64_t{1000000});
}

}  // namespace

Result<ShardPlan> planForArgs(const testOb& ob, const GoTestArgSplit& split, int count,
                              const std::string& timesPaths, size_t& timed,
                              std::optional<TestMedians>* tests) {
  Logger& log = ob.log();
  auto listed = ListTestPackages(log, split);
  if (!listed) {
    return Fail(
        Error(listed.error().kind(),
              fmt::format("shard: could not list the packages, {}", listed.error().message()),
              listed.error()));
  }
  // One read gives both the package times and, when asked for, the tests'.
  Result<RecordedTimes> recorded = ReadRecordedTimes(
      log, timesPaths, tests != nullptr ? KeepTestTimes::yes : KeepTestTimes::no, TimesFault::fail);
  if (!recorded) return Fail(recorded.error());
  if (tests != nullptr) *tests = std::move(recorded->tests);
  size_t estimated = 0;
  std::vector<WeightedPackage> weighed = WeighPackages(*listed, recorded->packages, estimated);
  timed = listed->size() - estimated;
  log.Info(
      "shard plan",
      {{"packages", listed->size()}, {"timed", timed}, {"untimed", estimated}, {"shards", count}});
  return PlanShards(std::move(weighed), count);
}

ModeEnd shardPlanMode(const testOb& ob, const ShardChoice& choice) {
  size_t timed = 0;
  const Result<ShardPlan> plan =
      planForArgs(ob, SplitGoTestArgs(ob.args), choice.planCount, choice.timesPaths, timed);
  if (!plan) return ModeEnd::Fatal(plan.error().message());
  if (Status s = Stdout().Write(PlanMatrixJSON(*plan)); !s) {
    return ModeEnd::Fatal(
        fmt::format("shard-plan: could not write the plan, {}", s.error().message()));
  }
  (void)Stderr().Write(PlanTableLine(*plan));
  return {};
}

ModeEnd shardRun(const testOb& ob, const ShardChoice& choice, std::optional<GitStatus> git) {
  Logger& log = ob.log();
  const ShardSlot slot = *choice.shard;
  const GoTestArgSplit split = SplitGoTestArgs(ob.args);
  // Named .go files make one package, which `go test` builds only from the
  // files themselves: the first shard runs them as given, the others have
  // nothing to run.
  if (namesGoFiles(split)) {
    const std::string name = fmt::format("{}/{}", slot.index, slot.count);
    if (slot.index != 1) {
      log.Info("shard has no packages, nothing to run", {{"shard", name}, {"of", 1}});
      return {};
    }
    log.Info("shard runs the named .go files as one package", {{"shard", name}});
    const std::optional<TestMedians> recorded = MediansForView(log, choice.timesPaths, ob.term);
    RunInput in{sourceOf(ob), std::move(git), Instant{}, "shard " + name};
    if (recorded) in.recorded = &*recorded;
    return endOfRun(testDoOne(ob, in));
  }
  size_t timed = 0;
  // The live view marks tests that run far longer than they did before.
  std::optional<TestMedians> recorded;
  const Result<ShardPlan> planned = planForArgs(ob, split, slot.count, choice.timesPaths, timed,
                                                ob.term.Live() ? &recorded : nullptr);
  if (!planned) return ModeEnd::Fatal(planned.error().message());
  const ShardPlan& plan = *planned;
  const PlannedShard& mine = plan.shards[static_cast<size_t>(slot.index - 1)];
  const std::string name = fmt::format("{}/{}", slot.index, slot.count);
  size_t all = 0;
  for (const PlannedShard& s : plan.shards) all += s.packages.size();
  if (mine.packages.empty()) {
    log.Info("shard has no packages, nothing to run", {{"shard", name}, {"of", all}});
    return {};
  }
  if (timed > 0) {
    log.Info("shard", {{"shard", name},
                       {"packages", mine.packages.size()},
                       {"of", all},
                       {"predicted", seconds(mine.seconds)},
                       {"lowerBound", seconds(plan.LowerBound())}});
  } else {
    // Without history the weights are no times.
    log.Info("shard", {{"shard", name}, {"packages", mine.packages.size()}, {"of", all}});
  }
  log.Debug("shard packages", {{"packages", mine.packages}});

  // The packages in place of the patterns, in as many `go test` runs as it
  // takes to stay well inside the limit on a command line.
  std::vector<std::string> fixed = goTestArgs(WithPackages(split, {}));
  fixed.insert(fixed.begin(), "go");
  RunInput in{RunSource{}, std::move(git), Instant{}, "shard " + name};
  if (recorded) in.recorded = &*recorded;
  for (const std::vector<std::string>& chunk : ChunkArgs(mine.packages, PackageArgBudget(fixed))) {
    in.source.goTest.push_back(goTestArgs(WithPackages(split, chunk)));
  }
  if (in.source.goTest.size() > 1) {
    log.Info("shard runs go test in parts", {{"parts", in.source.goTest.size()}});
  }
  return endOfRun(testDoOne(ob, in));
}

}  // namespace plumet
