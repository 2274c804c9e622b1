// SPDX-License-Identifier: MIT
// The results server's storage and views, timed: ingest of one large summary
// document and of a 5,000-test one, a project of many runs, every view over
// it, the bytes stored per result and the peak memory.
// Usage: server_bench DIR [BIG_TESTS [RUNS [TESTS_PER_RUN]]]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/document.h"
#include "server/store.h"
#include "server/views.h"

using namespace plumet;
using namespace plumet::server;

namespace {

double nowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

int64_t peakRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// A document of `tests` tests in packages of 100, one in 50 failing with a
// short log, times varying with `seed`.
std::string makeDoc(int tests, int seed, const std::string& commit, int day) {
  std::string out = "{\"packages\":{";
  for (int i = 0; i < tests; ++i) {
    if (i % 100 == 0) {
      if (i > 0) out += "]},";
      out += fmt::format("\"example.com/mod/pkg{:05}\":{{\"tests\":[", i / 100);
    } else {
      out += ',';
    }
    const bool fail = (i + seed) % 50 == 0;
    out +=
        fmt::format(R"({{"name":"Test{}/case_{}","result":"{}","elapsed":{}{}}})", i / 7, i % 7,
                    fail ? "fail" : "pass", 0.001 * ((i * 7 + seed) % 997),
                    fail ? R"(,"log":"=== RUN\n    x_test.go:12: want 1, got 2\n--- FAIL\n")" : "");
  }
  if (tests > 0) out += "]}";
  out += fmt::format(
      "}},\"git_clean\":true,\"git_commit_hash\":\"{}\",\"git_branch\":\"main\",\"tags\":null,"
      "\"start\":\"2024-{:02}-{:02}T10:00:00Z\",\"finish\":\"2024-{:02}-{:02}T10:05:00Z\"}}\n",
      commit, 1 + day / 28 % 12, 1 + day % 28, 1 + day / 28 % 12, 1 + day % 28);
  return out;
}

template <typename F>
double timeMs(F&& f, int reps = 3) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    const double t0 = nowMs();
    f();
    t.push_back(nowMs() - t0);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "server_bench: %s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: server_bench DIR [BIG_TESTS [RUNS [TESTS_PER_RUN]]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int bigTests = argc > 2 ? std::atoi(argv[2]) : 441000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int perRun = argc > 4 ? std::atoi(argv[4]) : 5000;
  const std::string db = dir + "/bench.db";
  std::remove(db.c_str());
  std::remove((db + "-wal").c_str());
  std::remove((db + "-shm").c_str());
  auto opened = OpenSqliteStore(db);
  check(opened.has_value(), "open");
  std::unique_ptr<Store> st = std::move(*opened);
  check(st->Migrate().has_value(), "migrate");
  const int64_t big = *st->AddProject("big");
  const int64_t bigTok = *st->AddToken(big, Sha256("big"), "");

  // 1. One large document, parsed and stored. Memory: the peak while parsing
  // and storing it, over the peak before (the document text already made).
  {
    std::string doc = makeDoc(bigTests, 0, "b1", 1);
    const int64_t baseKiB = peakRssKiB();
    const double mb = static_cast<double>(doc.size()) / 1e6;
    const double t0 = nowMs();
    auto p = ParseSummaryDocument(std::move(doc));
    check(p.has_value(), "parse");
    const double t1 = nowMs();
    auto r = st->Ingest(big, bigTok, p->doc);
    check(r.has_value(), "ingest");
    const double t2 = nowMs();
    const int64_t grewKiB = peakRssKiB() - baseKiB;
    // The second upload of the project names no new tests.
    auto p2 = ParseSummaryDocument(makeDoc(bigTests, 1, "b2", 2));
    const double t3 = nowMs();
    check(st->Ingest(big, bigTok, p2->doc).has_value(), "ingest 2");
    const double t4 = nowMs();
    fmt::print(
        "big document: {} tests, {:.1f} MB; parse {:.0f} ms, first ingest {:.0f} ms "
        "({:.0f} results/s), next ingest {:.0f} ms ({:.0f} results/s)\n",
        bigTests, mb, t1 - t0, t2 - t1, bigTests / ((t2 - t0) / 1000), t4 - t3,
        bigTests / ((t4 - t3 + (t1 - t0)) / 1000));
    fmt::print("memory to parse and store it: {} MiB more at the peak ({:.1f}x the document)\n",
               grewKiB / 1024, grewKiB / 1024.0 / (mb / 1.048576));
  }

  // 2. A 5,000-test document into a project that knows its tests.
  const int64_t proj = *st->AddProject("scale");
  const int64_t tok = *st->AddToken(proj, Sha256("scale"), "");
  {
    check(st->Ingest(proj, tok, ParseSummaryDocument(makeDoc(perRun, 0, "s0", 0))->doc).has_value(),
          "warm");
    int seq = 1;
    const double ms = timeMs(
        [&] {
          auto p = ParseSummaryDocument(makeDoc(5000, seq, fmt::format("w{}", seq), seq));
          check(st->Ingest(proj, tok, p->doc).has_value(), "ingest 5000");
          ++seq;
        },
        5);
    fmt::print("5,000-test document: {:.1f} ms to parse and store (median of 5)\n", ms);
  }

  // 3. Many runs of one project, then the bytes each result takes (sizes
  // taken with the log written back into the file, by closing the store).
  st.reset();
  st = std::move(*OpenSqliteStore(db));
  const int64_t before = fileSize(db) + fileSize(db + "-wal");
  const double t0 = nowMs();
  for (int i = 0; i < runs; ++i) {
    auto p = ParseSummaryDocument(makeDoc(perRun, i, fmt::format("{:040x}", i), i));
    check(st->Ingest(proj, tok, p->doc).has_value(), "ingest run");
  }
  const double t1 = nowMs();
  st.reset();  // the last connection's close writes the log back into the file
  const int64_t after = fileSize(db) + fileSize(db + "-wal");
  const double results = static_cast<double>(runs) * perRun;
  fmt::print(
      "{} runs x {} tests: stored in {:.1f} s ({:.0f} results/s); {:.1f} bytes per result "
      "(file growth over results, indexes and names included)\n",
      runs, perRun, (t1 - t0) / 1000, results / ((t1 - t0) / 1000),
      static_cast<double>(after - before) / results);

  // 4. Every view over that project.
  st = std::move(*OpenSqliteStore(db));
  auto tests = st->Tests(proj);
  check(tests.has_value() && !tests->empty(), "tests");
  const TestRow one = (*tests)[tests->size() / 2];
  auto recent = st->Runs(proj, {});
  const int64_t newest = recent->front().id;
  struct View {
    const char* name;
    std::function<void()> f;
  };
  const std::vector<View> views = {
      {"project runs (100 commits)",
       [&] { check(CommitPoints(*st, proj, std::nullopt, 100).has_value(), "points"); }},
      {"test history (200 commits)",
       [&] { check(BuildTestHistory(*st, proj, one, std::nullopt, 200).has_value(), "history"); }},
      {"run (all results)",
       [&] {
         const int64_t ids[] = {newest};
         int64_t n = 0;
         check(st->ForEachResult(ids, [&](const ResultRow&) { ++n; }).has_value(), "run");
         check(st->Tests(proj).has_value(), "names");
       }},
      {"flaky (30 commits)",
       [&] { check(FindFlaky(*st, proj, std::nullopt, 30).has_value(), "flaky"); }},
      {"slow (10 runs)",
       [&] { check(FindSlow(*st, proj, std::nullopt, 10, 50).has_value(), "slow"); }},
      {"compare two commits",
       [&] {
         auto a = ResolveSide(*st, proj, (*recent)[5].commit);
         auto b = ResolveSide(*st, proj, (*recent)[0].commit);
         check(Compare(*st, proj, **a, **b).has_value(), "compare");
       }},
      {"times.json (10 runs)",
       [&] { check(TimesDocument(*st, proj, std::nullopt, 10).has_value(), "times"); }},
  };
  for (const View& v : views) fmt::print("{}: {:.1f} ms\n", v.name, timeMs(v.f));
  return 0;
}
