// SPDX-License-Identifier: MIT
#include "app/run_mode.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "app/backtest.h"
#include "app/single_run.h"
#include "base/exit.h"
#include "base/instant.h"
#include "base/log.h"
#include "base/signals.h"
#include "git/gitstatus.h"

namespace plumet {

void runMode(testOb& ob, const RunModeChoice& choice) {
  // Before any thread starts, so that every thread leaves interrupts to it.
  InterruptWatch interrupts;
  if (choice.shard.planCount > 0) {
    shardPlanMode(ob, choice.shard);
    return;
  }
  if (!choice.backtestOne.empty()) {
    backtestOne(ob, choice.backtestOne);
    return;
  }
  if (!choice.since.empty() || choice.count > 0 || !choice.afterCommit.empty()) {
    Instant sinceT;
    if (!choice.since.empty()) {
      Result<Instant> t = ParseDate(choice.since);
      if (!t) {
        Fatal(fmt::format("backtest-since must be a yyyy-mm-dd date, {}", t.error().message()));
      }
      sinceT = *t;
    }
    Result<std::vector<GitBacktest>> points =
        GetGitBacktests(sinceT, choice.count, choice.afterCommit);
    if (!points) Fatal(fmt::format("error getting git history, {}", points.error().message()));
    // A shallow clone (CI checkouts fetch one commit by default) ends its
    // history early: say so rather than test fewer commits without a word.
    if (choice.count > 0 && points->size() < static_cast<size_t>(choice.count)) {
      if (Result<bool> shallow = GitIsShallow(); shallow && *shallow) {
        Logger& log = ob.logger ? *ob.logger : DefaultLogger();
        log.Warn(
            "the history holds fewer commits than asked for: this is a shallow clone; fetch the "
            "whole history (with actions/checkout: fetch-depth: 0)",
            {{"asked", static_cast<int64_t>(choice.count)}, {"found", points->size()}});
      }
    }
    ob.backtestPoints = std::move(*points);
    backtestLoop(ob);
    return;
  }
  // Without git state the run still goes on; the summaries then carry none.
  if (Result<GitStatus> gs = GetGitStatus(); gs) ob.gitStatus = *gs;
  if (choice.shard.shard) {
    shardRun(ob, choice.shard);
    return;
  }
  testDoOne(ob);
}

}  // namespace plumet
