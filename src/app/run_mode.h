// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

#include "app/shard.h"
#include "app/test_ob.h"

namespace plumet {

// The options that choose the run mode.
struct RunModeChoice {
  std::string backtestOne;  // one commit to test
  std::string since;        // yyyy-mm-dd: commits since that date
  int32_t count = -1;       // positive: the last N commits
  std::string afterCommit;  // commits after this one
  ShardChoice shard;        // sharding; never set together with a backtest option
};

// Runs the mode `choice` selects: the shard plan, the one-commit backtest,
// the backtest of a list of commits from the history, or one single run of
// the working tree (or of one shard of it) with its git state. Returns the
// exit status; ends the process itself on a fatal error (status 1, e.g. a
// bad date or a history that cannot be read) and by the signal that
// interrupted the run.
[[nodiscard]] int runMode(testOb& ob, const RunModeChoice& choice);

}  // namespace plumet
