// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/instant.h"

namespace plumet {

// The working tree's git state. Passed and stored by copy.
struct GitStatus {
  std::string GitBinaryPath;  // path of the git executable; empty until found
  std::string BranchName;     // short branch name; empty when HEAD is detached
  bool Clean = false;         // last cleanliness query found no change entry
  bool Dirty = false;         // last cleanliness query found a change entry
  std::string CommitHash;     // full hash of HEAD
};

// All queries run git in the working directory under one process-wide,
// non-re-entrant lock; they return ErrNoGit when git is not on PATH (searched
// once per process).
Result<std::string> GitBranchName();
Result<bool> GitClean();
Result<std::string> GitCommitHash();
// A copy of the process-wide state after all three queries.
Result<GitStatus> GetGitStatus();
// Whether the repository is a shallow clone (git rev-parse
// --is-shallow-repository): its history ends early.
Result<bool> GitIsShallow();

// One commit to backtest.
struct GitBacktest {
  std::string Hash;
  Instant AuthorTime;  // local zone
  Instant CommitTime;  // local zone
};

// Lists commits reachable from HEAD, newest first: git log [--since=YYYY-MM-DD]
// [-n N] --format=%H %at %ct, stopping before `afterCommit`: the full hash, or
// an abbreviation of at least 7 hexadecimal digits; other names never match.
// A non-empty `afterCommit` that git cannot resolve to a commit, or that
// starts with "-", is an error.
Result<std::vector<GitBacktest>> GetGitBacktests(const Instant& since, int64_t maxEntries,
                                                 const std::string& afterCommit);
// git checkout `hash` --; returns the last queried status with CommitHash =
// `hash`. A name starting with "-" is refused without running git.
Result<GitStatus> GitCheckout(const std::string& hash);
// Sorts oldest commit time first (not stable).
void backtestSortOldestFirst(std::vector<GitBacktest>& points);

// Readers of git's output, used by the queries above. `porcelainDirty` reads
// `git status --porcelain=2`: true at the first changed, renamed or unmerged
// tracked entry; an error for a line over 65,535 bytes before any such entry.
Result<bool> porcelainDirty(std::string_view out);
// Reads "<hash> <author secs> <committer secs>" lines, stopping before
// `afterCommit` as GetGitBacktests does; a line over 65,535 bytes ends the list.
Result<std::vector<GitBacktest>> parseGitBacktests(std::string_view out,
                                                   const std::string& afterCommit);

}  // namespace plumet
