// SPDX-License-Identifier: MIT
// Times the shard planning over many packages with heavy-tailed times and
// reports, for each shard count, how far the plan's longest shard is from
// the lower bound (the larger of total/N and the heaviest package).
//
// Usage: shard_plan_bench [PACKAGES [ROUNDS [SHAPE]]]   (defaults: 10000, 20, 1.5)
//
// The times follow a Pareto distribution (scale 0.05 s), whose variance is
// infinite for a shape of 2 or less: a few packages take far longer than
// the rest. With a small shape the heaviest package alone sets the lower
// bound for the larger shard counts.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/shard_plan.h"
#include "summary/package_times.h"

namespace {

// A fixed xorshift sequence, so that every run plans the same packages.
struct Rand {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  uint64_t Next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  // Uniform in (0, 1].
  double Unit() { return static_cast<double>((Next() >> 11) + 1) * 0x1.0p-53; }
};

constexpr double kMinSeconds = 0.05;  // Pareto scale: the fastest package

}  // namespace

int main(int argc, char** argv) {
  const int packages = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const double shape = argc > 3 ? std::atof(argv[3]) : 1.5;
  if (packages < 1 || rounds < 1 || !(shape > 0)) {
    std::fprintf(stderr, "usage: shard_plan_bench [PACKAGES [ROUNDS [SHAPE]]]\n");
    return 2;
  }
  Rand r;
  std::vector<std::string> listed;
  std::map<std::string, double> recorded;
  char name[96];
  for (int i = 0; i < packages; i++) {
    std::snprintf(name, sizeof name, "example.com/org/monorepo/service%03d/internal/pkg%05d",
                  i % 300, i);
    listed.emplace_back(name);
    // One package in twenty has no history and gets the median.
    if (i % 20 != 7) recorded[name] = kMinSeconds / std::pow(r.Unit(), 1 / shape);
  }
  std::sort(listed.begin(), listed.end());

  size_t estimated = 0;
  const plumet::ShardPlan one =
      plumet::PlanShards(plumet::WeighPackages(listed, recorded, estimated), 1);
  std::printf(
      "%d packages (%zu without history), times Pareto(scale %.2fs, shape %.2f): total %.1fs, "
      "heaviest %.1fs; %d rounds\n",
      packages, estimated, kMinSeconds, shape, one.total, one.heaviest, rounds);
  std::printf("%6s %12s %12s %12s %12s %10s %8s\n", "shards", "best ms", "median ms", "makespan s",
              "lower bd s", "over bd", "empty");
  for (int n : {4, 16, 64}) {
    std::vector<double> ms;
    plumet::ShardPlan plan;
    for (int k = 0; k < rounds; k++) {
      auto t0 = std::chrono::steady_clock::now();
      plan = plumet::PlanShards(plumet::WeighPackages(listed, recorded, estimated), n);
      auto t1 = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    int empty = 0;
    for (const auto& s : plan.shards) empty += s.packages.empty() ? 1 : 0;
    const double over = plan.Makespan() / plan.LowerBound() - 1;
    std::printf("%6d %12.3f %12.3f %12.3f %12.3f %9.3f%% %8d\n", n, ms.front(), ms[ms.size() / 2],
                plan.Makespan(), plan.LowerBound(), over * 100, empty);
  }

  // Reading the times back: a CSV summary with ten tests per package.
  std::string csv = "TestPackage,TestName,Result,Seconds\n";
  for (const auto& [pkg, secs] : recorded) {
    for (int t = 0; t < 10; t++) {
      char row[160];
      std::snprintf(row, sizeof row, "%s,TestCase%d,pass,%.3f\n", pkg.c_str(), t, secs / 10);
      csv += row;
    }
  }
  std::vector<double> ms;
  for (int k = 0; k < rounds; k++) {
    auto t0 = std::chrono::steady_clock::now();
    auto times = plumet::ParsePackageTimes(csv);
    auto t1 = std::chrono::steady_clock::now();
    if (!times || times->size() != recorded.size()) {
      std::fprintf(stderr, "reading the CSV summary back failed\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("reading a CSV summary of %zu rows (%.1f MB): best %.3f ms, median %.3f ms\n",
              recorded.size() * 10, static_cast<double>(csv.size()) / 1e6, ms.front(),
              ms[ms.size() / 2]);
  return 0;
}
