// SPDX-License-Identifier: MIT
// Splitting packages over shards by their times: the options' values, the
// weights of packages without history and the longest-first plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/shard_plan.h"

namespace plumet {
namespace {

using Strings = std::vector<std::string>;

TEST(ShardPlan, ParsesShardAndCount) {
  struct Case {
    std::string in;
    bool ok;
    int index, count;
  };
  const Case cases[] = {
      {"1/1", true, 1, 1},      {"2/4", true, 2, 4},   {"10000/10000", true, 10000, 10000},
      {"0/4", false, 0, 0},     {"5/4", false, 0, 0},  {"1/0", false, 0, 0},
      {"1/10001", false, 0, 0}, {"-1/4", false, 0, 0}, {"+1/4", false, 0, 0},
      {"1 /4", false, 0, 0},    {"1/4/", false, 0, 0}, {"1", false, 0, 0},
      {"", false, 0, 0},        {"a/b", false, 0, 0},  {"99999999999/1", false, 0, 0},
  };
  for (const Case& c : cases) {
    auto got = ParseShardSlot(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got->index, c.index);
      EXPECT_EQ(got->count, c.count);
    } else {
      EXPECT_EQ(got.error().message(),
                "shard must be I/N with 1 <= I <= N <= 10000, got \"" + c.in + "\"");
    }
  }
  EXPECT_EQ(ParseShardCount("16").value(), 16);
  EXPECT_EQ(ParseShardCount("0").error().message(),
            "the shard count must be a whole number from 1 to 10000, got \"0\"");
  EXPECT_FALSE(ParseShardCount("4x").has_value());
}

TEST(ShardPlan, WeightsFillGapsWithTheMedian) {
  size_t estimated = 0;
  // Recorded times of packages no longer listed do not count.
  auto w = WeighPackages({"a", "b", "c", "d"}, {{"a", 1}, {"b", 4}, {"c", 10}, {"gone", 100}},
                         estimated);
  EXPECT_EQ(estimated, 1u);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[3].path, "d");
  EXPECT_EQ(w[3].seconds, 4);  // median of 1, 4, 10
  w = WeighPackages({"a", "b", "c"}, {{"a", 1}, {"b", 4}}, estimated);
  EXPECT_EQ(w[2].seconds, 2.5);  // median of an even count: the mean of the middle two
  // No history at all: every package weighs the same.
  w = WeighPackages({"a", "b"}, {{"gone", 7}}, estimated);
  EXPECT_EQ(estimated, 2u);
  EXPECT_EQ(w[0].seconds, 1);
  EXPECT_EQ(w[1].seconds, 1);
}

TEST(ShardPlan, LongestFirstToTheLeastLoaded) {
  // 7, 5, 4, 3, 3 over two shards: 7 -> 1, 5 -> 2, 4 -> 2 (9), the first 3
  // (by path: "d" before "e") -> 1 (10), the second -> 2 (12); the best split
  // would be 11.
  ShardPlan p = PlanShards({{"e", 3}, {"a", 7}, {"d", 3}, {"c", 4}, {"b", 5}}, 2);
  ASSERT_EQ(p.shards.size(), 2u);
  EXPECT_EQ(p.shards[0].packages, (Strings{"a", "d"}));
  EXPECT_EQ(p.shards[0].seconds, 10);
  EXPECT_EQ(p.shards[1].packages, (Strings{"b", "c", "e"}));
  EXPECT_EQ(p.shards[1].seconds, 12);
  EXPECT_EQ(p.total, 22);
  EXPECT_EQ(p.heaviest, 7);
  EXPECT_EQ(p.LowerBound(), 11);
  EXPECT_EQ(p.Makespan(), 12);

  // Equal weights: spread by count, in path order; more shards than packages
  // leaves the last ones empty.
  p = PlanShards({{"c", 0}, {"a", 0}, {"b", 0}, {"d", 0}}, 3);
  EXPECT_EQ(p.shards[0].packages, (Strings{"a", "d"}));
  EXPECT_EQ(p.shards[1].packages, (Strings{"b"}));
  EXPECT_EQ(p.shards[2].packages, (Strings{"c"}));
  p = PlanShards({{"a", 2}}, 3);
  EXPECT_TRUE(p.shards[1].packages.empty());
  EXPECT_EQ(p.LowerBound(), 2);
}

TEST(ShardPlan, SameInputsSamePlanAndWithinTheBound) {
  // Many packages with weights from a fixed sequence, given in two orders:
  // the plans are equal, every package is in exactly one shard, and the
  // longest shard is within the guarantee of placing each package on the
  // least loaded shard: total/N plus (1 - 1/N) of the heaviest.
  std::vector<WeightedPackage> pkgs;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 500; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    pkgs.push_back({"p" + std::to_string(i), static_cast<double>(x % 1000) / 10});
  }
  std::vector<WeightedPackage> reversed(pkgs.rbegin(), pkgs.rend());
  for (int n : {1, 3, 7, 16, 600}) {
    ShardPlan a = PlanShards(pkgs, n);
    ShardPlan b = PlanShards(reversed, n);
    EXPECT_EQ(PlanMatrixJSON(a), PlanMatrixJSON(b));
    std::set<std::string> seen;
    for (const PlannedShard& s : a.shards) {
      for (const std::string& p : s.packages) EXPECT_TRUE(seen.insert(p).second) << p;
    }
    EXPECT_EQ(seen.size(), pkgs.size());
    EXPECT_LE(a.Makespan(), a.total / n + (1 - 1.0 / n) * a.heaviest + 1e-9) << n;
    EXPECT_GE(a.Makespan(), a.LowerBound());
  }
}

TEST(ShardPlan, MatrixAndTable) {
  ShardPlan p = PlanShards({{"m/a", 1.23456}, {"m/<b>", 0.5}, {"m/c", 0.25}}, 3);
  EXPECT_EQ(PlanMatrixJSON(p),
            "{\"include\":["
            "{\"shard\":\"1/3\",\"packages\":[\"m/a\"],\"seconds\":1.235},"
            "{\"shard\":\"2/3\",\"packages\":[\"m/\\u003cb\\u003e\"],\"seconds\":0.5},"
            "{\"shard\":\"3/3\",\"packages\":[\"m/c\"],\"seconds\":0.25}]}\n");
  EXPECT_EQ(PlanTableLine(p),
            "predicted seconds per shard: 1/3=1.235 2/3=0.500 3/3=0.250; lower bound 1.235 "
            "(total/3 0.662, heaviest 1.235)\n");
}

}  // namespace
}  // namespace plumet
