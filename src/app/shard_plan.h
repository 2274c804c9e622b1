// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Splitting a run's packages over N shards by their recorded times, the same
// way on every machine that has the same inputs.
namespace plumet {

// Shard `index` of `count`, 1-based: "2/4".
struct ShardSlot {
  int index = 1;
  int count = 1;
};

// The most shards a plan is made for.
inline constexpr int kMaxShards = 10000;

// Reads "I/N" (decimal, 1 <= I <= N <= kMaxShards).
Result<ShardSlot> ParseShardSlot(std::string_view s);
// Reads a shard count N (decimal, 1 <= N <= kMaxShards).
Result<int> ParseShardCount(std::string_view s);

// A package and the seconds it is expected to take.
struct WeightedPackage {
  std::string path;
  double seconds = 0;
};

// The weights of `listed` from `recorded`: a package without a recorded time
// gets the median of the listed packages that have one, and all get 1 when
// none has. `estimated` counts the packages that got the median or 1.
std::vector<WeightedPackage> WeighPackages(const std::vector<std::string>& listed,
                                           const std::map<std::string, double>& recorded,
                                           size_t& estimated);

struct PlannedShard {
  std::vector<std::string> packages;  // in byte order
  double seconds = 0;                 // the sum of their weights
};

struct ShardPlan {
  std::vector<PlannedShard> shards;  // count of them, shard 1 first
  double total = 0;                  // the sum of all weights
  double heaviest = 0;               // the largest weight
  // No split can finish sooner: the larger of total/N and the heaviest.
  double LowerBound() const;
  // The largest predicted time of a shard.
  double Makespan() const;
};

// Longest processing time first: the packages by weight, heaviest first and
// ties by import path, each to the shard with the least load so far (ties:
// fewer packages, then the lower number).
ShardPlan PlanShards(std::vector<WeightedPackage> packages, int count);

// The plan as a GitHub Actions matrix, one line:
// {"include":[{"shard":"1/4","packages":[...],"seconds":12.5},...]}
std::string PlanMatrixJSON(const ShardPlan& plan);

// One line for people: the predicted seconds of each shard and the lower
// bound.
std::string PlanTableLine(const ShardPlan& plan);

}  // namespace plumet
