// SPDX-License-Identifier: MIT
#include "summary/stats.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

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

std::string statsTestLog(const TestAnalysis& a, TestId id, std::string_view result) {
  // The events themselves are gathered only when their output is sent.
  if (a.LogMode == SendLogAlways || (a.LogMode == SendLogError && result == "fail")) {
    return getLogStringFromEvents(a.TestEvents(id));
  }
  return {};
}

data::TestStatsRecord statsRecordWithoutTests(const TestAnalysis& a) {
  data::TestStatsRecord r;
  if (a.GitStatus.has_value()) {
    r.GitClean = a.GitStatus->Clean;
    r.GitDirty = a.GitStatus->Dirty;
    r.GitBranch = a.GitStatus->BranchName;
    r.GitCommitHash = a.GitStatus->CommitHash;
  }
  r.Start = a.FirstTime;
  r.Finish = a.LastTime;
  return r;
}

data::TestStatsRecord GetStatsRecord(const TestAnalysis& a) {
  data::TestStatsRecord r = statsRecordWithoutTests(a);
  // Tests of one package mostly arrive together: look the package up only
  // when it changes.
  std::string_view lastPkg;
  data::TestPackageStat* pkg = nullptr;
  for (TestId id = 0; id < a.NumTests(); ++id) {
    data::TestStat st;
    st.Name = std::string(a.TestName(id));
    st.Elapsed = a.TestTime(id).value_or(0.0);
    st.Result = std::string(a.TestResult(id));
    st.Log = statsTestLog(a, id, st.Result);
    std::string_view p = a.TestPackage(id);
    if (pkg == nullptr || p != lastPkg) {
      pkg = &r.Packages[std::string(p)];
      lastPkg = p;
    }
    pkg->Tests.push_back(std::move(st));
  }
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
  unsigned char b[8] = {};
  if (off < s.size()) std::memcpy(b, s.data() + off, std::min<size_t>(s.size() - off, 8));
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

}  // namespace

std::vector<TestId> sortedTestIds(const TestAnalysis& a) {
  const size_t n = a.NumTests();
  // Packages in order of first appearance, and each test's package, told
  // apart by where their bytes are: packages are interned, so that is cheap
  // and nearly always tells them apart; equal packages stored twice are
  // joined below.
  struct Where {
    const char* data;
    size_t size;
    bool operator==(const Where&) const = default;
  };
  struct WhereHash {
    size_t operator()(const Where& w) const {
      return std::hash<const void*>()(w.data) ^ (w.size * 0x9e3779b97f4a7c15ULL);
    }
  };
  std::vector<std::string_view> pkgs;
  std::vector<uint32_t> pkgOf(n);
  std::unordered_map<Where, uint32_t, WhereHash> index;
  std::string_view last;
  uint32_t lastIdx = 0;
  for (TestId id = 0; id < n; ++id) {
    std::string_view p = a.TestPackage(id);
    if (pkgs.empty() || p.data() != last.data() || p.size() != last.size()) {
      auto [it, added] =
          index.try_emplace(Where{p.data(), p.size()}, static_cast<uint32_t>(pkgs.size()));
      if (added) {
        // A separator byte inside a package name lets the names decide
        // between packages; that rare case takes the general sort.
        if (p.find('\x1e') != std::string_view::npos) return sortedTestIdsGeneral(a);
        pkgs.push_back(p);
      }
      lastIdx = it->second;
      last = p;
    }
    pkgOf[id] = lastIdx;
  }
  // Without a separator in any package, packages order as pkg + '\x1e' alone:
  // where one is a prefix of the other, the longer one's next byte is not the
  // separator and decides against it.
  std::vector<uint32_t> order(pkgs.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&pkgs](uint32_t x, uint32_t y) {
    std::string_view p = pkgs[x];
    std::string_view q = pkgs[y];
    size_t m = std::min(p.size(), q.size());
    if (int c = p.substr(0, m).compare(q.substr(0, m)); c != 0) return c < 0;
    if (p.size() == q.size()) return false;
    if (p.size() < q.size()) return 0x1e < static_cast<unsigned char>(q[m]);
    return static_cast<unsigned char>(p[m]) < 0x1e;
  });
  // Each package's rank; equal packages share one. Tests are bucketed by it,
  // then sorted by name per bucket.
  std::vector<uint32_t> rank(pkgs.size());
  uint32_t ranks = 0;
  for (size_t r = 0; r < order.size(); ++r) {
    if (r > 0 && pkgs[order[r]] == pkgs[order[r - 1]]) {
      rank[order[r]] = rank[order[r - 1]];
    } else {
      rank[order[r]] = ranks++;
    }
  }
  // From here on a test's package is its rank.
  for (TestId id = 0; id < n; ++id) pkgOf[id] = rank[pkgOf[id]];
  std::vector<uint32_t> start(ranks + 1, 0);
  for (TestId id = 0; id < n; ++id) ++start[pkgOf[id] + 1];
  for (size_t r = 0; r < ranks; ++r) start[r + 1] += start[r];
  // Within a package the names share their first `lcp` bytes; the next 16
  // as two big-endian numbers order nearly every pair (smaller numbers mean
  // a smaller name; zero padding can only tie), the full names the rest.
  struct Entry {
    uint64_t hi;
    uint64_t lo;
    std::string_view name;
    TestId id;
  };
  // Both passes over the names go in id order, which is the order they are
  // stored in: bucket order would jump across memory for every test.
  std::vector<size_t> lcp(ranks, SIZE_MAX);
  std::vector<std::string_view> firstName(ranks);
  for (TestId id = 0; id < n; ++id) {
    const uint32_t p = pkgOf[id];
    std::string_view x = a.TestName(id);
    if (lcp[p] == SIZE_MAX) {
      firstName[p] = x;
      lcp[p] = x.size();
      continue;
    }
    std::string_view f = firstName[p];
    const size_t m = std::min(lcp[p], x.size());
    size_t k = 0;
    while (k < m && x[k] == f[k]) ++k;
    lcp[p] = k;
  }
  std::vector<Entry> es(n);
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (TestId id = 0; id < n; ++id) {
      const uint32_t p = pkgOf[id];
      std::string_view x = a.TestName(id);
      es[fill[p]++] = {bytesAt(x, lcp[p]), bytesAt(x, lcp[p] + 8), x, id};
    }
  }
  for (size_t r = 0; r < ranks; ++r) {
    const auto first = es.begin() + start[r];
    const auto last = es.begin() + start[r + 1];
    std::sort(first, last, [](const Entry& x, const Entry& y) {
      if (x.hi != y.hi) return x.hi < y.hi;
      if (x.lo != y.lo) return x.lo < y.lo;
      return x.name < y.name;
    });
  }
  std::vector<TestId> ids;
  ids.reserve(n);
  for (const Entry& e : es) ids.push_back(e.id);
  return ids;
}

std::vector<SortedTestKey> sortedTestKeys(const TestAnalysis& a) {
  std::vector<SortedTestKey> keys;
  keys.reserve(a.NumTests());
  for (TestId id : sortedTestIds(a)) keys.push_back({a.TestKey(id), id});
  return keys;
}

}  // namespace plumet
