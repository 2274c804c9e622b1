// SPDX-License-Identifier: MIT
#include "app/run_mode.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "app/backtest.h"
#include "app/recorded_times.h"
#include "app/single_run.h"
#include "base/exit.h"
#include "base/instant.h"
#include "base/log.h"
#include "base/signals.h"
#include "git/gitstatus.h"

namespace plumet {

namespace {

ModeEnd chooseAndRun(const testOb& ob, const RunModeChoice& choice) {
  if (choice.shard.planCount > 0) return shardPlanMode(ob, choice.shard);
  // A shard reads the times files itself, with its plan. Other runs read
  // them here, before any checkout, for the live view alone.
  std::optional<TestMedians> recorded;
  if (!choice.shard.shard) recorded = MediansForView(ob.log(), choice.shard.timesPaths, ob.term);
  const TestMedians* medians = recorded ? &*recorded : nullptr;
  if (!choice.backtestOne.empty()) return backtestOne(ob, choice.backtestOne, medians);
  if (!choice.since.empty() || choice.count > 0 || !choice.afterCommit.empty()) {
    Instant sinceT;
    if (!choice.since.empty()) {
      Result<Instant> t = ParseDate(choice.since);
      if (!t) {
        return ModeEnd::Fatal(
            fmt::format("backtest-since must be a yyyy-mm-dd date, {}", t.error().message()));
      }
      sinceT = *t;
    }
    Result<std::vector<GitBacktest>> points =
        GetGitBacktests(sinceT, choice.count, choice.afterCommit);
    if (!points) {
      return ModeEnd::Fatal(fmt::format("error getting git history, {}", points.error().message()));
    }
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
    return backtestLoop(ob, std::move(*points), medians);
  }
  // Without git state the run still goes on; the summaries then carry none.
  std::optional<GitStatus> git;
  if (Result<GitStatus> gs = GetGitStatus(); gs) git = std::move(*gs);
  if (choice.shard.shard) return shardRun(ob, choice.shard, std::move(git));
  RunInput in{sourceOf(ob), std::move(git), Instant{}, {}};
  in.recorded = medians;
  return endOfRun(testDoOne(ob, in));
}

}  // namespace

int runMode(const testOb& ob, const RunModeChoice& choice) {
  // Before any thread starts, so that every thread leaves interrupts to it.
  InterruptWatch interrupts;
  const ModeEnd end = chooseAndRun(ob, choice);
  // A step that failed because an interrupt stopped its child (`go list`
  // ended by the signal) ends by that signal, not as a failure of its own.
  if (!end.fatal.empty() && InterruptedBy() != 0) ExitProcessBySignal(InterruptedBy());
  if (!end.fatal.empty()) Fatal(end.fatal);
  if (end.signal != 0) ExitProcessBySignal(end.signal);
  return end.status;
}

}  // namespace plumet
