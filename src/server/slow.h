// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/points.h"
#include "server/store.h"

// Times over the recent runs: the slowest tests and packages now, the
// largest slowdowns against the runs before, and every test's median time
// for plumet -shard-times.
namespace plumet::server {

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
  RunKind kind = RunKind::any;  // the runs the medians are over
};

// Medians over the newest `recent` runs `f` lets through against the
// `recent` runs before them; the `top` slowest of each list.
Result<SlowReport> FindSlow(Store& st, int64_t projectId, const RunFilter& f, int recent, int top);

// The summary document of every test's median time over the newest
// `recent` runs `f` lets through, for plumet -shard-times.
Result<std::string> TimesDocument(Store& st, int64_t projectId, const RunFilter& f, int recent);

}  // namespace plumet::server
