// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/store.h"

// What the server computes from the stored runs. Each view is plain data
// that the JSON API and the pages render; nothing here knows HTTP or HTML.
namespace plumet::server {

// The runs of one commit on one branch, merged (CI shards, reruns, repeated
// uploads). Runs without a commit hash stand alone.
struct CommitPoint {
  std::string branch;
  std::string commit;
  Instant start;             // the earliest start of its runs
  bool clean = true;         // every run on a clean tree
  bool backtest = false;     // every run backdated
  std::vector<RunRow> runs;  // newest first
  int64_t pass = 0, fail = 0, skip = 0, other = 0;
  int64_t durationUs = 0;  // the longest of its runs
};

// The newest `limit` commit points of a project, newest first, from its
// newest `limit * 4` runs; `branch` empty: all branches.
Result<std::vector<CommitPoint>> CommitPoints(Store& st, int64_t projectId,
                                              const std::optional<std::string>& branch, int limit);

// A test's outcome on one commit point.
enum class Outcome { pass, fail, skip, mixed, none };
const char* OutcomeText(Outcome o);

struct HistoryEntry {
  const CommitPoint* point;
  Outcome outcome = Outcome::none;
  int64_t medianUs = 0;
  int runs = 0;  // runs at this point that had the test
};

struct ChangePoint {
  size_t index = 0;  // into the history, oldest first: the first commit at the new level
  int64_t beforeUs = 0;
  int64_t afterUs = 0;
};

struct TestHistory {
  TestRow test;
  std::vector<CommitPoint> points;    // oldest first
  std::vector<HistoryEntry> entries;  // one per point with the test, oldest first
  // The current failure streak: its first failing commit and the last pass
  // before it (entries indexes); nullopt when the newest outcome is not a failure.
  std::optional<size_t> firstFail;
  std::optional<size_t> lastPass;
  std::vector<ChangePoint> slowdowns;
};

// Judging duration change points: the median of `window` commits after a
// point against the `window` before; a rise counts when it is at least
// `share` of the earlier median and at least `minUs`.
struct ChangeRule {
  int window = 5;
  double share = 0.25;
  int64_t minUs = 10000;
};

Result<TestHistory> BuildTestHistory(Store& st, int64_t projectId, const TestRow& test,
                                     const std::optional<std::string>& branch, int limit,
                                     const ChangeRule& rule = {});
std::vector<ChangePoint> FindChangePoints(const std::vector<int64_t>& mediansUs,
                                          const ChangeRule& rule);

struct FlakyTest {
  TestRow test;
  int sameCommit = 0;  // commits of a clean tree where it passed and failed
  int flips = 0;       // changes between pass and fail over consecutive commits
  int observed = 0;    // commits with a pass or fail of it
  double flipRate = 0;
  std::vector<std::string> commits;  // evidence: commits with both outcomes
  std::vector<int64_t> runs;         // evidence: runs where it failed on those commits
};

Result<std::vector<FlakyTest>> FindFlaky(Store& st, int64_t projectId,
                                         const std::optional<std::string>& branch, int commits);

struct SlowTest {
  TestRow test;
  int64_t medianUs = 0;
  int samples = 0;
};
struct Slowdown {
  TestRow test;
  int64_t beforeUs = 0;
  int64_t afterUs = 0;
};
struct SlowReport {
  std::vector<SlowTest> tests;      // slowest first
  std::vector<SlowTest> packages;   // slowest first; test holds the package name
  std::vector<Slowdown> slowdowns;  // largest rise first
  int runs = 0;
};

Result<SlowReport> FindSlow(Store& st, int64_t projectId, const std::optional<std::string>& branch,
                            int recent, int top);

struct CompareSide {
  std::string label;
  std::vector<int64_t> runIds;
};
struct CompareRow {
  TestRow test;
  Outcome a = Outcome::none, b = Outcome::none;
  int64_t aUs = 0, bUs = 0;
};
struct Comparison {
  CompareSide a, b;
  std::vector<CompareRow> newlyFailing, fixed, slower, faster, added, removed;
};

// Resolves "run:ID" or a commit hash (or its prefix, 4+ hex digits) to the
// runs it names; nullopt when nothing matches.
Result<std::optional<CompareSide>> ResolveSide(Store& st, int64_t projectId,
                                               const std::string& sideText);
Result<Comparison> Compare(Store& st, int64_t projectId, CompareSide a, CompareSide b);

// The summary document of every test's median time over the newest
// `recent` runs, for plumet -shard-times.
Result<std::string> TimesDocument(Store& st, int64_t projectId,
                                  const std::optional<std::string>& branch, int recent);

int64_t MedianUs(std::vector<int64_t>& v);

}  // namespace plumet::server
