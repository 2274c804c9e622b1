// SPDX-License-Identifier: MIT
#include "server/store.h"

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
  if (runIds.empty()) return out;
  for (int64_t test : testIds) {
    auto rows = TestResults(test, runIds);
    if (!rows) return Fail(rows.error());
    out.insert(out.end(), rows->begin(), rows->end());
  }
  return out;
}

}  // namespace plumet::server
