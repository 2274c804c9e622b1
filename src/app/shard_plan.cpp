// SPDX-License-Identifier: MIT
#include "app/shard_plan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <queue>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/json_out.h"
#include "base/quote.h"

namespace plumet {

namespace {

// The whole of `s` must be consumed, so "4x" and " 4" fail, and a number too large for int is
// reported through `ec`. The empty check comes before `s[0]` is read; "0" and "-1" parse but fall
// to the range test.
Result<int> parseCount(std::string_view s, std::string_view what) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || s[0] == '+' || v < 1 ||
      v > kMaxShards) {
    return Fail(ErrorKind::parse, fmt::format("{} must be a whole number from 1 to {}, got {}",
                                              what, kMaxShards, Quote(s)));
  }
  return v;
}

// Seconds as the plan shows them: rounded to milliseconds.
double millis(double s) {
  // Halves round away from zero: 1.23456 becomes 1235 / 1000 = 1.235.
  return std::round(s * 1000) / 1000;
}

}  // namespace

Result<ShardSlot> ParseShardSlot(std::string_view s) {
  auto bad = [&] {
    return Fail(ErrorKind::parse, fmt::format("shard must be I/N with 1 <= I <= N <= {}, got {}",
                                              kMaxShards, Quote(s)));
  };
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return bad();
  // The split is at the first slash, so "1/2/3" leaves "2/3" as N, which parseCount rejects. The
  // errors of the two halves are dropped for the one message that shows the whole argument.
  auto i = parseCount(s.substr(0, slash), "I");
  auto n = parseCount(s.substr(slash + 1), "N");
  if (!i || !n || *i > *n) return bad();
  return ShardSlot{*i, *n};
}

Result<int> ParseShardCount(std::string_view s) {
  return parseCount(s, "the shard count");
}

std::vector<WeightedPackage> WeighPackages(const std::vector<std::string>& listed,
                                           const std::map<std::string, double>& recorded,
                                           size_t& estimated) {
  std::vector<WeightedPackage> out;
  out.reserve(listed.size());
  std::vector<double> known;
  // The first of two passes: the median must be known before any package without a time can be
  // weighed. Only listed packages count, so times of packages outside this run do not shift it.
  for (const std::string& p : listed) {
    auto it = recorded.find(p);
    if (it != recorded.end()) known.push_back(it->second);
  }
  double fill = 1;
  if (!known.empty()) {
    std::sort(known.begin(), known.end());
    const size_t m = known.size() / 2;
    // Recorded times 2, 4 and 10 give 4; 2 and 4 alone give 3.
    fill = known.size() % 2 == 1 ? known[m] : (known[m - 1] + known[m]) / 2;
  }
  estimated = 0;
  for (const std::string& p : listed) {
    auto it = recorded.find(p);
    if (known.empty() || it == recorded.end()) {
      estimated++;
      out.push_back({p, fill});
    } else {
      out.push_back({p, it->second});
    }
  }
  return out;
}

double ShardPlan::LowerBound() const {
  if (shards.empty()) return 0;
  // With total 20 over 4 shards and a heaviest package of 8, this is max(5, 8) = 8, since a
  // package is never divided between shards.
  return std::max(total / static_cast<double>(shards.size()), heaviest);
}

double ShardPlan::Makespan() const {
  double m = 0;
  for (const PlannedShard& s : shards) m = std::max(m, s.seconds);
  return m;
}

ShardPlan PlanShards(std::vector<WeightedPackage> packages, int count) {
  std::sort(packages.begin(), packages.end(),
            [](const WeightedPackage& a, const WeightedPackage& b) {
              // std::sort is not stable, so equal weights need the path to settle their order;
              // without it the same inputs could give different plans.
              if (a.seconds != b.seconds) return a.seconds > b.seconds;
              return a.path < b.path;
            });
  ShardPlan plan;
  // A count below 1 still makes one shard, so the queue below is never empty when its top is read.
  plan.shards.resize(static_cast<size_t>(std::max(count, 1)));
  // The least loaded shard on top: load, then number of packages, then number.
  using Slot = std::tuple<double, size_t, size_t>;
  // std::greater puts the smallest tuple on top. The package count matters when loads are equal:
  // packages of weight 0 spread over the shards instead of all going to the first.
  std::priority_queue<Slot, std::vector<Slot>, std::greater<>> slots;
  for (size_t i = 0; i < plan.shards.size(); i++) slots.emplace(0.0, 0, i);
  for (WeightedPackage& p : packages) {
    // The binding copies the tuple, so its values outlive the pop. Weights 5, 4, 3, 3 on two
    // shards: 5 goes to shard 1, 4 to shard 2, 3 to shard 2 (load 7), 3 to shard 1 (load 8).
    auto [load, n, i] = slots.top();
    slots.pop();
    PlannedShard& s = plan.shards[i];
    s.seconds = load + p.seconds;
    // The path is moved out here; only the weight of `p` may be read after this.
    s.packages.push_back(std::move(p.path));
    slots.emplace(s.seconds, n + 1, i);
    plan.total += p.seconds;
    plan.heaviest = std::max(plan.heaviest, p.seconds);
  }
  // Packages were appended by falling weight; sorting waits until all are placed.
  for (PlannedShard& s : plan.shards) std::sort(s.packages.begin(), s.packages.end());
  return plan;
}

std::string PlanMatrixJSON(const ShardPlan& plan) {
  std::string out = "{\"include\":[";
  const size_t n = plan.shards.size();
  for (size_t i = 0; i < n; i++) {
    // A shard without packages still gets its entry, with an empty array, so the matrix has one
    // entry for each shard of the plan.
    const PlannedShard& s = plan.shards[i];
    if (i > 0) out += ',';
    out += "{\"shard\":";
    AppendJSONString(out, fmt::format("{}/{}", i + 1, n));
    out += ",\"packages\":[";
    for (size_t k = 0; k < s.packages.size(); k++) {
      if (k > 0) out += ',';
      AppendJSONString(out, s.packages[k]);
    }
    out += "],\"seconds\":";
    AppendJSONNumber(out, millis(s.seconds));
    out += '}';
  }
  out += "]}\n";
  return out;
}

std::string PlanTableLine(const ShardPlan& plan) {
  std::string out = "predicted seconds per shard:";
  const size_t n = plan.shards.size();
  for (size_t i = 0; i < n; i++) {
    out += fmt::format(" {}/{}={:.3f}", i + 1, n, plan.shards[i].seconds);
  }
  // A default-made plan has no shards, so the average is guarded against division by zero, as in
  // LowerBound.
  out += fmt::format("; lower bound {:.3f} (total/{} {:.3f}, heaviest {:.3f})\n", plan.LowerBound(),
                     n, n == 0 ? 0.0 : plan.total / static_cast<double>(n), plan.heaviest);
  return out;
}

}  // namespace plumet
