// SPDX-License-Identifier: MIT
#include "server/store.h"

#include <algorithm>

namespace plumet::server {

std::string_view ResultText(TestResult r) {
  switch (r) {
    case TestResult::pass:
      return "pass";
    case TestResult::fail:
      return "fail";
    case TestResult::skip:
      return "skip";
    case TestResult::none:
      break;
  }
  return "";
}

std::optional<TestResult> ParseResult(std::string_view s) {
  if (s == "pass") return TestResult::pass;
  if (s == "fail") return TestResult::fail;
  if (s == "skip") return TestResult::skip;
  if (s.empty()) return TestResult::none;
  return std::nullopt;
}

int64_t ToUnixMicros(const Instant& t) {
  return t.unixSec * 1000000 + t.nsec / 1000;
}

Instant FromUnixMicros(int64_t us, int32_t offsetSec) {
  Instant t;
  t.unixSec = FloorDiv(us, 1000000);
  t.nsec = static_cast<int32_t>((us - t.unixSec * 1000000) * 1000);
  t.offsetSec = offsetSec;
  return t;
}

Result<std::unique_ptr<Store>> OpenStore(std::string_view dsn) {
  if (dsn.starts_with("postgres://") || dsn.starts_with("postgresql://")) {
    return OpenPostgresStore(std::string(dsn));
  }
  if (dsn.starts_with("sqlite:")) dsn.remove_prefix(7);
  if (dsn.empty()) return Fail(ErrorKind::parse, "empty database path");
  return OpenSqliteStore(std::string(dsn));
}

Result<std::vector<ResultRow>> Store::ResultsOfTests(std::span<const int64_t> testIds,
                                                     std::span<const int64_t> runIds) {
  std::vector<ResultRow> out;
  if (runIds.empty() || testIds.empty()) return out;
  std::vector<int64_t> ids(testIds.begin(), testIds.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Tests near each other in id share chunks: each stretch of ids is read as
  // one range of every run, and the results not asked for are dropped. A gap
  // of more than a few chunks' worth of ids starts a new stretch, so that no
  // read decodes much more than it keeps.
  constexpr int64_t kGap = 1024;
  for (size_t from = 0; from < ids.size();) {
    size_t to = from + 1;
    while (to < ids.size() && ids[to] - ids[to - 1] <= kGap) ++to;
    const auto first = ids.begin() + static_cast<ptrdiff_t>(from);
    const auto last = ids.begin() + static_cast<ptrdiff_t>(to);
    auto s = ForEachResultInRange(runIds, *first, *(last - 1), [&](const ResultRow& r) {
      if (std::binary_search(first, last, r.testId)) out.push_back(r);
    });
    if (!s) return Fail(s.error());
    from = to;
  }
  return out;
}

}  // namespace plumet::server
