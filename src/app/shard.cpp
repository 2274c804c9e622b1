// SPDX-License-Identifier: MIT
#include "app/shard.h"

#include <glob.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/single_run.h"
#include "base/io.h"
#include "base/log.h"
#include "run/go_args.h"
#include "run/go_list.h"
#include "run/sources.h"
#include "summary/package_times.h"

namespace plumet {

namespace {

// The files a -shard-times value names: its comma-separated items, each a
// path or, when it holds a glob character, the files it matches in order.
std::vector<std::string> timesFiles(Logger& log, const std::string& list) {
  std::vector<std::string> out;
  std::string_view rest = list;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    if (item.empty()) continue;
    if (item.find_first_of("*?[") == std::string::npos) {
      out.push_back(std::move(item));
      continue;
    }
    glob_t g{};
    int rc = ::glob(item.c_str(), 0, nullptr, &g);
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(g.gl_pathv[i]);
    } else {
      log.Warn("shard-times pattern matched no files", {{"pattern", item}});
    }
    ::globfree(&g);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Each package's mean time over the summaries that record it.
Result<PackageSeconds> readTimes(Logger& log, const std::string& list) {
  std::map<std::string, std::pair<double, int>> sums;
  for (const std::string& path : timesFiles(log, list)) {
    std::string skipped;
    auto times = ReadPackageTimes(path, &skipped);
    if (!times) {
      return Fail(Error(times.error().kind(),
                        fmt::format("shard-times: {}", times.error().message()), times.error()));
    }
    if (!times->has_value()) {
      if (skipped.empty()) {
        log.Warn("shard-times file not found", {{"path", path}});
      } else {
        log.Warn("shard-times file skipped", {{"path", path}, {"reason", skipped}});
      }
      continue;
    }
    for (const auto& [pkg, secs] : **times) {
      auto& [sum, n] = sums[pkg];
      sum += secs;
      n++;
    }
  }
  PackageSeconds out;
  for (const auto& [pkg, s] : sums) out.emplace(pkg, s.first / s.second);
  return out;
}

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
                              const std::string& timesPaths, size_t& timed) {
  Logger& log = ob.log();
  auto listed = ListTestPackages(log, split);
  if (!listed) {
    return Fail(
        Error(listed.error().kind(),
              fmt::format("shard: could not list the packages, {}", listed.error().message()),
              listed.error()));
  }
  const Result<PackageSeconds> recorded = readTimes(log, timesPaths);
  if (!recorded) return Fail(recorded.error());
  size_t estimated = 0;
  std::vector<WeightedPackage> weighed = WeighPackages(*listed, *recorded, estimated);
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
    return endOfRun(
        testDoOne(ob, RunInput{sourceOf(ob), std::move(git), Instant{}, "shard " + name}));
  }
  size_t timed = 0;
  const Result<ShardPlan> planned = planForArgs(ob, split, slot.count, choice.timesPaths, timed);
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
  for (const std::vector<std::string>& chunk : ChunkArgs(mine.packages, PackageArgBudget(fixed))) {
    in.source.goTest.push_back(goTestArgs(WithPackages(split, chunk)));
  }
  if (in.source.goTest.size() > 1) {
    log.Info("shard runs go test in parts", {{"parts", in.source.goTest.size()}});
  }
  return endOfRun(testDoOne(ob, in));
}

}  // namespace plumet
