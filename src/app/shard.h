// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "app/shard_plan.h"
#include "app/single_run.h"
#include "app/test_ob.h"
#include "git/gitstatus.h"
#include "run/go_args.h"
#include "summary/package_times.h"

namespace plumet {

// The sharding options of one invocation.
struct ShardChoice {
  std::optional<ShardSlot> shard;  // run only this shard
  int planCount = 0;               // print the plan for this many shards; 0: none
  std::string timesPaths;          // earlier summaries: comma-separated paths or globs
};

// The plan for `count` shards of the packages `go test` would test with the
// pass-through arguments `split`, weighed by the package times of the summaries `timesPaths` names.
// `timed` gets the number of packages with a recorded time, and `tests`
// (when given) each test's median time from the same summaries. Fails when
// the packages cannot be listed or a summary cannot be read, with the
// message the process ends with; a summary that is not there is logged and
// skipped.
Result<ShardPlan> planForArgs(const testOb& ob, const GoTestArgSplit& split, int count,
                              const std::string& timesPaths, size_t& timed,
                              std::optional<TestMedians>* tests = nullptr);

// Writes the plan for choice.planCount shards: the matrix to standard output,
// the line of predicted times to standard error.
ModeEnd shardPlanMode(const testOb& ob, const ShardChoice& choice);

// One single run of the packages of shard choice.shard (in several `go test`
// runs into one analysis when they do not fit on one command line), in the
// tree whose git state is `git`. A shard without packages runs nothing.
ModeEnd shardRun(const testOb& ob, const ShardChoice& choice, std::optional<GitStatus> git);

}  // namespace plumet
