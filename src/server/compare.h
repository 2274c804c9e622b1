// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/points.h"
#include "server/store.h"

// Two commits or runs side by side: what broke, what was fixed, what got
// slower or faster, what came and went.
namespace plumet::server {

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

}  // namespace plumet::server
