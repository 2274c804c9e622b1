// SPDX-License-Identifier: MIT
#include "summary/stats.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

namespace plumet {

std::string getResultFromEvents(const std::vector<EventView>& events) {
  for (const EventView& ev : events) {
    if (ev.Action == "pass" || ev.Action == "fail" || ev.Action == "skip") {
      return std::string(ev.Action);
    }
  }
  return {};
}

std::string getLogStringFromEvents(const std::vector<EventView>& events) {
  size_t n = 0;
  for (const EventView& ev : events) n += ev.Output.size();
  std::string out;
  out.reserve(n);
  for (const EventView& ev : events) out.append(ev.Output);
  return out;
}

std::string statsTestLog(const TestAnalysis& a, SendLogMode mode, TestId id, Outcome result) {
  // The events themselves are gathered only when their output is sent.
  if (mode == SendLogAlways || (mode == SendLogError && result == Outcome::Fail)) {
    return getLogStringFromEvents(a.TestEvents(id));
  }
  return {};
}

data::TestStatsRecord statsRecordWithoutTests(const TestAnalysis& a, const RecordContext& ctx) {
  data::TestStatsRecord r;
  r.GitClean = ctx.GitClean;
  r.GitDirty = ctx.GitDirty;
  r.GitBranch = ctx.GitBranch;
  r.GitCommitHash = ctx.GitCommitHash;
  r.Tags = ctx.Tags;
  r.Start = a.FirstTime;
  r.Finish = a.LastTime;
  return r;
}

data::TestStatsRecord GetStatsRecord(const TestAnalysis& a, const RecordContext& ctx) {
  data::TestStatsRecord r = statsRecordWithoutTests(a, ctx);
  data::TestPackageStat* pkg = nullptr;
  VisitRecordTests(
      a, ctx, [&](std::string_view p) { pkg = &r.Packages[std::string(p)]; },
      [&](RecordTest&& t) {
        pkg->Tests.push_back(data::TestStat{std::string(t.name), std::string(ResultText(t.result)),
                                            t.elapsed, std::move(t.log)});
      });
  return r;
}

namespace {

// Byte-order comparison of the concatenations x[0]+x[1]+x[2] and
// y[0]+y[1]+y[2], without building them.
int compareJoined(std::array<std::string_view, 3> x, std::array<std::string_view, 3> y) {
  size_t i = 0;
  size_t j = 0;
  std::string_view a = x[0];
  std::string_view b = y[0];
  for (;;) {
    while (a.empty() && i < 2) a = x[++i];
    while (b.empty() && j < 2) b = y[++j];
    if (a.empty() || b.empty()) return a.empty() ? (b.empty() ? 0 : -1) : 1;
    size_t n = std::min(a.size(), b.size());
    if (int c = a.substr(0, n).compare(b.substr(0, n)); c != 0) return c;
    a.remove_prefix(n);
    b.remove_prefix(n);
  }
}

// The general order of makeTestKey(pkg, name), i.e. of pkg + '\x1e' + name,
// for any package bytes.
std::vector<TestId> sortedTestIdsGeneral(const TestAnalysis& a) {
  struct Entry {
    std::string_view pkg;
    std::string_view name;
    TestId id;
  };
  std::vector<Entry> es;
  es.reserve(a.NumTests());
  for (TestId id = 0; id < a.NumTests(); ++id)
    es.push_back({a.TestPackage(id), a.TestName(id), id});
  const std::string_view sep("\x1e", 1);
  std::sort(es.begin(), es.end(), [sep](const Entry& x, const Entry& y) {
    if ((x.pkg.data() == y.pkg.data() && x.pkg.size() == y.pkg.size()) || x.pkg == y.pkg) {
      return x.name < y.name;
    }
    size_t n = std::min(x.pkg.size(), y.pkg.size());
    if (int c = x.pkg.substr(0, n).compare(y.pkg.substr(0, n)); c != 0) return c < 0;
    // One package is a prefix of the other: the separator takes part.
    return compareJoined({x.pkg, sep, x.name}, {y.pkg, sep, y.name}) < 0;
  });
  std::vector<TestId> ids;
  ids.reserve(es.size());
  for (const Entry& e : es) ids.push_back(e.id);
  return ids;
}

// `n` bytes of `s` from `off` on as a big-endian number, zero-padded.
uint64_t bytesAt(std::string_view s, size_t off) {
  uint64_t v = 0;
  if (off < s.size()) std::memcpy(&v, s.data() + off, std::min<size_t>(s.size() - off, 8));
  // The first byte is the most significant; missing bytes stay zero.
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

void SortByName(std::span<NameKey> es) {
  if (es.size() < 2) return;
  // The names share their first `lcp` bytes; the next 16 as two big-endian
  // numbers order nearly every pair (smaller numbers mean a smaller name;
  // zero padding can only tie), the full names the rest.
  std::string_view first = es[0].name;
  size_t lcp = first.size();
  for (const NameKey& e : es) {
    const size_t m = std::min(lcp, e.name.size());
    size_t k = 0;
    for (; k + 8 <= m; k += 8) {
      uint64_t x, y;
      std::memcpy(&x, e.name.data() + k, 8);
      std::memcpy(&y, first.data() + k, 8);
      if (x != y) break;
    }
    while (k < m && e.name[k] == first[k]) ++k;
    lcp = k;
  }
  for (NameKey& e : es) {
    e.hi = bytesAt(e.name, lcp);
    e.lo = bytesAt(e.name, lcp + 8);
  }
  std::sort(es.begin(), es.end(), [](const NameKey& x, const NameKey& y) {
    if (x.hi != y.hi) return x.hi < y.hi;
    if (x.lo != y.lo) return x.lo < y.lo;
    return x.name < y.name;
  });
}

std::optional<std::vector<TestAnalysis::PackageId>> PackagesInKeyOrder(const TestAnalysis& a) {
  std::vector<TestAnalysis::PackageId> pkgs = a.PackagesWithTests();
  // A separator byte inside a package path lets the names decide between
  // packages.
  for (TestAnalysis::PackageId p : pkgs) {
    if (a.PackageName(p).find('\x1e') != std::string_view::npos) return std::nullopt;
  }
  // Without one, packages order as pkg + '\x1e' alone: where one is a prefix
  // of the other, the longer one's next byte is not the separator and
  // decides against it. Packages are interned, so no two are equal.
  std::sort(pkgs.begin(), pkgs.end(), [&a](auto x, auto y) {
    std::string_view p = a.PackageName(x);
    std::string_view q = a.PackageName(y);
    size_t m = std::min(p.size(), q.size());
    if (int c = p.substr(0, m).compare(q.substr(0, m)); c != 0) return c < 0;
    if (p.size() == q.size()) return false;
    if (p.size() < q.size()) return 0x1e < static_cast<unsigned char>(q[m]);
    return static_cast<unsigned char>(p[m]) < 0x1e;
  });
  return pkgs;
}

std::vector<TestId> sortedTestIds(const TestAnalysis& a) {
  auto order = PackagesInKeyOrder(a);
  if (!order) return sortedTestIdsGeneral(a);
  std::vector<TestId> ids;
  ids.reserve(a.NumTests());
  std::vector<NameKey> es;
  for (TestAnalysis::PackageId p : *order) {
    es.clear();
    for (TestId id : a.PackageTests(p)) es.push_back({0, 0, a.TestName(id), id});
    SortByName(es);
    for (const NameKey& e : es) ids.push_back(e.index);
  }
  return ids;
}

}  // namespace plumet
