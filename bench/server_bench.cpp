// SPDX-License-Identifier: MIT
// The results server's storage and answers, timed on each backend: ingest
// of one large summary document (first and repeated upload) and of a
// 5,000-test one, the peak memory of the large one, a project of RUNS runs,
// the bytes stored per result, and every page and JSON answer over that
// project, asked of a real server on 127.0.0.1. PostgreSQL runs on a private
// cluster made for the run (default settings: fsync on).
// Usage: server_bench DIR [BIG_TESTS [RUNS [TESTS_PER_RUN [BACKENDS]]]]
// BACKENDS: sqlite,postgres (the default), sqlite or postgres.
// PLUMET_BENCH_PG=URI measures PostgreSQL on that (empty) database instead.
// PLUMET_BENCH_ANSWERS_ONLY=1 times only the answers, over the project
// "scale" that an earlier run left in DIR/bench.db (or in PLUMET_BENCH_PG).
#include <libpq-fe.h>
#include <malloc.h>
#include <sys/stat.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/io.h"
#include "base/log.h"
#include "server/document.h"
#include "server/service.h"
#include "server/store.h"
#include "support/server_pg_cluster.h"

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

// The peak resident size since the last resetPeak.
int64_t peakRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// Hands freed memory back first, so that a backend measured second does
// not grow into what the first one left.
void resetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The date `day` days after 2000-01-01, as yyyy-mm-dd.
std::string dayText(int day) {
  // Civil from days (H. Hinnant's algorithm), days counted from 1970-01-01.
  int64_t z = 10957 + day + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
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
      "\"start\":\"{}T10:00:00Z\",\"finish\":\"{}T10:05:00Z\"}}\n",
      commit, dayText(day), dayText(day));
  return out;
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "server_bench: %s failed\n", what.c_str());
    std::exit(1);
  }
}

ParsedDocument parse(std::string text) {
  auto p = ParseSummaryDocument(std::move(text));
  check(p.has_value(), "parse");
  return std::move(*p);
}

class NullWriter final : public Writer {
 public:
  Status Write(std::string_view) override { return {}; }
};

// One backend under test: how to open its store and how big its data is.
struct Backend {
  std::string name;
  std::function<std::unique_ptr<Store>()> open;
  std::function<int64_t()> bytes;  // with every store closed
};

// Times every page and JSON answer of project `proj` through a real server.
void timeAnswers(Store& st, int64_t proj, const std::string& project) {
  NullWriter sink;
  Logger log({Level::Warn, false, Logger::Format::Text}, sink);
  ServerOptions opts;
  opts.listen = "127.0.0.1:0";
  ResultsServer srv(st, opts, log);
  check(srv.Bind().has_value(), "bind");
  std::thread serving([&] { (void)srv.Run(); });
  httplib::Client cli("127.0.0.1", srv.Port());
  cli.set_read_timeout(60);

  auto runs = st.Runs(proj, {});
  check(runs.has_value() && runs->size() > 6, "runs (need more than 6)");
  const int64_t run = runs->front().id;
  auto tests = st.Tests(proj);
  check(tests.has_value() && !tests->empty(), "tests");
  const int64_t test = (*tests)[tests->size() / 2].id;
  const std::string a = (*runs)[5].commit, b = (*runs)[0].commit;
  const std::string api = "/api/v1/projects/" + project, page = "/p/" + project;
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"projects page", "/"},
      {"projects JSON", "/api/v1/projects"},
      {"project page (100 commits)", page},
      {"project JSON", api},
      {"run page (all results, logs)", fmt::format("{}/run/{}", page, run)},
      {"run JSON", fmt::format("{}/runs/{}", api, run)},
      {"test history page (200 commits)", fmt::format("{}/test/{}", page, test)},
      {"test history JSON", fmt::format("{}/tests/{}", api, test)},
      {"flaky page (30 commits)", page + "/flaky"},
      {"flaky JSON", api + "/flaky"},
      {"slow page (10 runs)", page + "/slow"},
      {"slow JSON", api + "/slow"},
      {"compare page", fmt::format("{}/compare?a={}&b={}", page, a, b)},
      {"compare JSON", fmt::format("{}/compare?a={}&b={}", api, a, b)},
      {"times.json (10 runs)", api + "/times.json"},
      {"package page (100 tests, 100 commits)", page + "/package?path=example.com/mod/pkg00025"},
      {"package JSON", api + "/package?path=example.com/mod/pkg00025"},
  };
  for (const auto& [what, path] : answers) {
    std::vector<double> t;
    for (int i = 0; i < 6; ++i) {
      const double t0 = nowMs();
      auto res = cli.Get(path);
      const double ms = nowMs() - t0;
      check(res && res->status == 200, fmt::format("GET {}", path));
      if (i > 0) t.push_back(ms);  // the first warms the caches
    }
    std::sort(t.begin(), t.end());
    fmt::print("  {}: {:.1f} ms (median of 5, max {:.1f})\n", what, t[t.size() / 2], t.back());
  }
  srv.Stop();
  serving.join();
}

void runBackend(const Backend& be, int bigTests, int runs, int perRun) {
  fmt::print("== {}\n", be.name);
  std::unique_ptr<Store> st = be.open();
  if (std::getenv("PLUMET_BENCH_ANSWERS_ONLY") != nullptr) {
    check(st->Migrate().has_value(), "migrate");
    auto p = st->FindProject("scale");
    check(p.has_value() && p->has_value(), "a stored project \"scale\"");
    fmt::print("answers over {} runs:\n", (*p)->runs);
    timeAnswers(*st, (*p)->id, "scale");
    return;
  }
  check(st->Migrate().has_value(), "migrate");
  const int64_t big = *st->AddProject("big");
  const int64_t bigTok = *st->AddToken(big, Sha256("big"), "");

  // 1. One large document, parsed and stored, twice. Memory: the peak while
  // parsing and storing the first, over the resident size before (the
  // document text already made).
  {
    std::string doc = makeDoc(bigTests, 0, "b1", 1);
    const double mb = static_cast<double>(doc.size()) / 1e6;
    resetPeak();
    const int64_t baseKiB = peakRssKiB();
    const double t0 = nowMs();
    ParsedDocument p = parse(std::move(doc));
    const double t1 = nowMs();
    check(st->Ingest(big, bigTok, p.doc).has_value(), "ingest");
    const double t2 = nowMs();
    const int64_t grewKiB = peakRssKiB() - baseKiB;
    // The second upload of the project names no new tests.
    std::string doc2 = makeDoc(bigTests, 1, "b2", 2);
    const double t3 = nowMs();
    ParsedDocument p2 = parse(std::move(doc2));
    check(st->Ingest(big, bigTok, p2.doc).has_value(), "ingest 2");
    const double t4 = nowMs();
    fmt::print(
        "big document: {} tests, {:.1f} MB; parse {:.0f} ms; first upload {:.0f} ms "
        "({:.0f} results/s); repeat upload {:.0f} ms ({:.0f} results/s), parse included\n",
        bigTests, mb, t1 - t0, t2 - t0, bigTests / ((t2 - t0) / 1000), t4 - t3,
        bigTests / ((t4 - t3) / 1000));
    fmt::print("memory to parse and store it: {} MiB more at the peak ({:.1f}x the document)\n",
               grewKiB / 1024, grewKiB / 1024.0 / (mb / 1.048576));
  }

  // 2. A 5,000-test document into a project that knows its tests.
  const int64_t proj = *st->AddProject("scale");
  const int64_t tok = *st->AddToken(proj, Sha256("scale"), "");
  check(st->Ingest(proj, tok, parse(makeDoc(perRun, 0, "s0", 0)).doc).has_value(), "warm");
  {
    std::vector<double> t;
    for (int seq = 1; seq <= 5; ++seq) {
      std::string text = makeDoc(5000, seq, fmt::format("{:040x}", 1u << 31 | seq), seq);
      const double t0 = nowMs();
      check(st->Ingest(proj, tok, parse(std::move(text)).doc).has_value(), "ingest 5000");
      t.push_back(nowMs() - t0);
    }
    std::sort(t.begin(), t.end());
    fmt::print("5,000-test document: {:.1f} ms to parse and store (median of 5)\n", t[2]);
  }

  // 3. Many runs of one project, then the bytes each result takes.
  st.reset();
  const int64_t before = be.bytes();
  st = be.open();
  double storing = 0;
  for (int i = 0; i < runs; ++i) {
    std::string text = makeDoc(perRun, i, fmt::format("{:040x}", i), i);
    const double t0 = nowMs();
    check(st->Ingest(proj, tok, parse(std::move(text)).doc).has_value(), "ingest run");
    storing += nowMs() - t0;
    if ((i + 1) % 1000 == 0) std::fprintf(stderr, "  %d runs stored\n", i + 1);
  }
  st.reset();
  const int64_t after = be.bytes();
  const double results = static_cast<double>(runs) * perRun;
  fmt::print(
      "{} runs x {} tests: parsed and stored in {:.1f} s ({:.0f} results/s); {:.1f} bytes per "
      "result (growth of the database over results, indexes, names and logs included)\n",
      runs, perRun, storing / 1000, results / (storing / 1000),
      static_cast<double>(after - before) / results);

  // 4. Every answer over that project.
  st = be.open();
  fmt::print("answers over {} runs ({:.1f} M results):\n", runs + 6, (runs + 6) * perRun / 1e6);
  timeAnswers(*st, proj, "scale");
}

// The size of the database `uri` names, in bytes; 0 when it cannot be read.
int64_t pgDatabaseBytes(const std::string& uri) {
  PGconn* c = PQconnectdb(uri.c_str());
  int64_t n = 0;
  if (PQstatus(c) == CONNECTION_OK) {
    PGresult* r = PQexec(c, "SELECT pg_database_size(current_database());");
    if (PQresultStatus(r) == PGRES_TUPLES_OK) n = std::atoll(PQgetvalue(r, 0, 0));
    PQclear(r);
  }
  PQfinish(c);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: server_bench DIR [BIG_TESTS [RUNS [TESTS_PER_RUN [BACKENDS]]]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int bigTests = argc > 2 ? std::atoi(argv[2]) : 441000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int perRun = argc > 4 ? std::atoi(argv[4]) : 5000;
  const std::string backends = argc > 5 ? argv[5] : "sqlite,postgres";

  if (backends.find("sqlite") != std::string::npos) {
    const std::string db = dir + "/bench.db";
    if (std::getenv("PLUMET_BENCH_ANSWERS_ONLY") == nullptr) {
      for (const char* suffix : {"", "-wal", "-shm"}) std::remove((db + suffix).c_str());
    }
    // The size with the log written back into the file: the last
    // connection's close does that.
    runBackend({"SQLite (synchronous=FULL, WAL)",
                [&] {
                  auto s = OpenSqliteStore(db);
                  check(s.has_value(), "open SQLite");
                  return std::move(*s);
                },
                [&] { return fileSize(db) + fileSize(db + "-wal"); }},
               bigTests, runs, perRun);
  }
  if (backends.find("postgres") != std::string::npos) {
    // PLUMET_BENCH_PG names an empty database to use instead of a private cluster.
    const char* given = std::getenv("PLUMET_BENCH_PG");
    Result<std::unique_ptr<plumet::testing::PgCluster>> cluster;
    Result<std::string> uri;
    if (given != nullptr && *given != '\0') {
      uri = std::string(given);
    } else {
      cluster = plumet::testing::PgCluster::Make();
      if (!cluster) {
        fmt::print("== PostgreSQL: not measured ({})\n", cluster.error().message());
        return 0;
      }
      uri = (*cluster)->NewDatabase();
      check(uri.has_value(), "create database");
    }
    runBackend({"PostgreSQL (private cluster, default settings)",
                [&] {
                  auto s = OpenPostgresStore(*uri);
                  check(s.has_value(), "open PostgreSQL");
                  return std::move(*s);
                },
                [&] { return pgDatabaseBytes(*uri); }},
               bigTests, runs, perRun);
  }
  return 0;
}
