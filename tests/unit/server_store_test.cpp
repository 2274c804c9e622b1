// SPDX-License-Identifier: MIT
// The storage suite: the same cases for every backend of the results server.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "server/document.h"
#include "server/store.h"
#include "support/server_backends.h"
#include "support/testutil.h"

namespace plumet::server {
namespace {

using plumet::testing::TempDir;

// Fixture for cases that run once per StoreBackend. Each case gets its own directory and a freshly
// migrated store, fills it through project(), token() and doc(), and reads it back through the
// Store interface, so an expectation here binds every backend alike.
class StoreSuite : public ::testing::TestWithParam<StoreBackend> {
 protected:
  // A backend that cannot be opened skips the case, while one that opens but cannot migrate fails
  // it. Either way gtest does not run the test body, so the bodies may use store_ without a null
  // check.
  void SetUp() override {
    auto st = GetParam().open(dir_.path());
    if (!st) GTEST_SKIP() << GetParam().name << ": " << st.error().message();
    store_ = std::move(*st);
    ASSERT_TRUE(store_->Migrate()) << "migrate";
  }

  // A document from JSON text, kept alive for the test.
  const IngestDoc& doc(std::string json) {
    auto p = ParseSummaryDocument(std::move(json));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    // Each document sits behind its own unique_ptr, so the returned reference stays valid when a
    // later call makes docs_ grow and move its elements.
    docs_.push_back(std::make_unique<ParsedDocument>(std::move(*p)));
    return docs_.back()->doc;
  }

  int64_t project(const std::string& name = "p") {
    auto id = store_->AddProject(name);
    EXPECT_TRUE(id);
    return *id;
  }

  // The store is given the Sha256 of the secret and not the secret itself. Two different secrets
  // therefore stand for two different uploaders within one project.
  int64_t token(int64_t projectId, const std::string& secret) {
    auto id = store_->AddToken(projectId, Sha256(secret), "t");
    EXPECT_TRUE(id);
    return *id;
  }

  std::vector<ResultRow> results(int64_t run) {
    std::vector<ResultRow> out;
    const int64_t ids[] = {run};
    EXPECT_TRUE(store_->ForEachResult(ids, [&](const ResultRow& r) { out.push_back(r); }));
    // The cases do not rely on the order in which ForEachResult delivers rows, so they are put in
    // test id order here.
    std::sort(out.begin(), out.end(),
              [](const ResultRow& a, const ResultRow& b) { return a.testId < b.testId; });
    return out;
  }

  // Members are destroyed in reverse order: the store goes before dir_, whose directory it was
  // opened in.
  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::vector<std::unique_ptr<ParsedDocument>> docs_;
};

// Builds a summary document with one package, m/a, and the same instant for start and finish. The
// arguments are pasted in unescaped, so they must already be valid inside JSON; `tests` is the
// inside of the array, and an empty string gives a package without tests.
std::string docText(const std::string& commit, const std::string& start,
                    const std::string& tests = R"({"name":"TestA","result":"pass","elapsed":0.25})",
                    const std::string& branch = "main") {
  return R"({"packages":{"m/a":{"tests":[)" + tests +
         R"(]}},"git_clean":true,"git_commit_hash":")" + commit + R"(","git_branch":")" + branch +
         R"(","tags":null,"start":")" + start + R"(","finish":")" + start + "\"}\n";
}

TEST_P(StoreSuite, MigrateTwiceKeepsData) {
  const int64_t p = project();
  // SetUp has already migrated once, so this is the second pass, now over a store that holds a
  // row.
  ASSERT_TRUE(store_->Migrate());
  auto ps = store_->Projects();
  ASSERT_TRUE(ps);
  ASSERT_EQ(ps->size(), 1u);
  EXPECT_EQ((*ps)[0].id, p);
  EXPECT_TRUE(store_->Ping());
}

TEST_P(StoreSuite, ProjectsAndTokens) {
  const int64_t a = project("alpha");
  project("beta");
  // Adding a taken name must be an error; handing back the existing id would hide the clash from
  // the caller.
  EXPECT_FALSE(store_->AddProject("alpha")) << "a name is taken once";
  auto found = store_->FindProject("alpha");
  // The outer value tells whether the query worked, the inner one whether there was a row. An
  // unknown name, as with gamma below, is a successful query with nothing inside, not an error.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, a);
  auto none = store_->FindProject("gamma");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const int64_t t = token(a, "secret-1");
  const std::string hash = Sha256("secret-1");
  // The lookup key is just the first 8 characters of the hash, so the row has to carry the whole
  // hash for the caller to compare.
  auto rows = store_->TokensByLookup(hash.substr(0, 8));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, t);
  EXPECT_EQ((*rows)[0].projectId, a);
  EXPECT_EQ((*rows)[0].hash, hash);

  auto revoked = store_->RevokeToken(t);
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(*revoked);
  rows = store_->TokensByLookup(hash.substr(0, 8));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty()) << "a revoked token is not found";
  // No token has this id, which is reported as a successful call that revoked nothing.
  auto again = store_->RevokeToken(9999);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // Revoking hides a token from TokensByLookup but does not delete it: the project's list still
  // has it, with the flag set.
  auto listed = store_->Tokens(a);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].revoked);
}

TEST_P(StoreSuite, IngestStoresOneRunAndNamesTestsOnce) {
  const int64_t p = project();
  const int64_t t = token(p, "s");
  // One test for each way a result is counted: pass, fail, skip, and an empty result, which is
  // counted as other and read back as TestResult::none. Elapsed times are in seconds, so 0.000001
  // is stored as 1 microsecond.
  const std::string tests = R"({"name":"TestA","result":"pass","elapsed":0.25},)"
                            R"({"name":"TestB","result":"fail","elapsed":1.5,"log":"boom\n"},)"
                            R"({"name":"TestC","result":"skip","elapsed":0},)"
                            R"({"name":"TestD","result":"","elapsed":0.000001})";
  auto first = store_->Ingest(p, t, doc(docText("c1", "2024-01-02T10:00:00+01:00", tests)));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->duplicate);
  auto second = store_->Ingest(p, t, doc(docText("c2", "2024-01-03T10:00:00Z", tests)));
  ASSERT_TRUE(second);
  EXPECT_NE(first->runId, second->runId);

  auto names = store_->Tests(p);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 4u) << "four tests named once for two runs";

  auto run = store_->Run(first->runId);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->commit, "c1");
  EXPECT_EQ((*run)->branch, "main");
  EXPECT_TRUE((*run)->clean);
  EXPECT_EQ((*run)->pass, 1);
  EXPECT_EQ((*run)->fail, 1);
  EXPECT_EQ((*run)->skip, 1);
  EXPECT_EQ((*run)->other, 1);
  // The offset of the uploaded start is kept beside the instant: 10:00 at +01:00 has an offset of
  // 3600 seconds and equals 09:00 UTC.
  EXPECT_EQ((*run)->start.offsetSec, 3600);
  EXPECT_TRUE((*run)->start.Equal(*ParseRFC3339("2024-01-02T09:00:00Z")));

  auto rows = results(first->runId);
  ASSERT_EQ(rows.size(), 4u);
  auto b = store_->FindTest(p, "m/a", "TestB");
  ASSERT_TRUE(b && *b);
  // Rows carry test ids and no names, so TestB's row is found through the id that FindTest gave.
  auto it = std::find_if(rows.begin(), rows.end(),
                         [&](const ResultRow& r) { return r.testId == (*b)->id; });
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->result, TestResult::fail);
  EXPECT_EQ(it->elapsedUs, 1500000);
  auto lg = store_->Log(first->runId, (*b)->id);
  ASSERT_TRUE(lg);
  EXPECT_EQ(*lg, "boom\n");
  // TestB is the one test with a log in the document; the others must not show up as empty
  // entries.
  auto logs = store_->Logs(first->runId);
  ASSERT_TRUE(logs);
  EXPECT_EQ(*logs, (std::vector<std::pair<int64_t, std::string>>{{(*b)->id, "boom\n"}}));
  auto d = store_->FindTest(p, "m/a", "TestD");
  ASSERT_TRUE(d && *d);
  // The last id belongs to no run. It adds no row and no error, so three ids give two rows.
  const int64_t runs[] = {first->runId, second->runId, 424242};
  auto hist = store_->TestResults((*d)->id, runs);
  ASSERT_TRUE(hist);
  ASSERT_EQ(hist->size(), 2u);
  EXPECT_EQ((*hist)[0].elapsedUs, 1);
  EXPECT_EQ((*hist)[0].result, TestResult::none);
}

TEST_P(StoreSuite, ALargeRunReadsWholeAndTestByTest) {
  const int64_t p = project();
  const int64_t t = token(p, "s");
  // Three packages of 1,000 tests: many packed chunks; the second run lacks
  // the last package.
  auto text = [](int packages, int seed) {
    std::string pk;
    for (int k = 0; k < packages; ++k) {
      pk += fmt::format("{}\"m/p{}\":{{\"tests\":[", k > 0 ? "," : "", k);
      for (int i = 0; i < 1000; ++i) {
        pk += fmt::format(R"({}{{"name":"T{}","result":"{}","elapsed":{}}})", i > 0 ? "," : "", i,
                          (i + seed) % 7 == 0 ? "fail" : "pass", 0.000001 * (i * 977 + seed));
      }
      pk += "]}";
    }
    return fmt::format(R"({{"packages":{{{}}},"git_commit_hash":"c{}","tags":null,)"
                       R"("start":"2024-01-0{}T00:00:00Z","finish":"2024-01-0{}T00:00:01Z"}})",
                       pk, seed, seed, seed);
  };
  auto r1 = store_->Ingest(p, t, doc(text(3, 1)));
  auto r2 = store_->Ingest(p, t, doc(text(2, 2)));
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(results(r1->runId).size(), 3000u);
  EXPECT_EQ(results(r2->runId).size(), 2000u);
  // The later run is asked for first, so the order of the answer cannot be mistaken for the order
  // of ids or of upload.
  const int64_t runs[] = {r2->runId, r1->runId};
  for (auto [pkg, i] : {std::pair{0, 0}, {1, 500}, {2, 999}}) {
    auto test = store_->FindTest(p, fmt::format("m/p{}", pkg), fmt::format("T{}", i));
    ASSERT_TRUE(test && *test);
    auto hist = store_->TestResults((*test)->id, runs);
    ASSERT_TRUE(hist);
    // Package 2 exists in the first run alone. Its history has one row, which is both front and
    // back, so the checks on back() hold for all three packages.
    ASSERT_EQ(hist->size(), pkg == 2 ? 1u : 2u) << pkg << " " << i;
    const ResultRow& last = hist->back();
    EXPECT_EQ(last.runId, r1->runId) << "in the order asked for";
    EXPECT_EQ(last.elapsedUs, i * 977 + 1);
    EXPECT_EQ(last.result, (i + 1) % 7 == 0 ? TestResult::fail : TestResult::pass);
    if (pkg < 2) {
      EXPECT_EQ(hist->front().elapsedUs, i * 977 + 2);
    }
  }
}

TEST_P(StoreSuite, SameDocumentSameTokenIsStoredOnce) {
  const int64_t p = project();
  const int64_t t1 = token(p, "one");
  const int64_t t2 = token(p, "two");
  const std::string text = docText("c1", "2024-01-02T10:00:00Z");
  // Three uploads of identical text leave two runs. The repeat with the same token is no error: it
  // returns the earlier run's id with `duplicate` set, so a client may send an upload again.
  auto a = store_->Ingest(p, t1, doc(text));
  auto b = store_->Ingest(p, t1, doc(text));
  auto c = store_->Ingest(p, t2, doc(text));
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(b->duplicate);
  EXPECT_EQ(b->runId, a->runId);
  EXPECT_FALSE(c->duplicate) << "another token's upload is a run of its own";
  auto runs = store_->Runs(p, {});
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->size(), 2u);
}

TEST_P(StoreSuite, RepeatedNameInAPackageKeepsTheFirst) {
  const int64_t p = project();
  const int64_t t = token(p, "s");
  // T appears twice in m/a, first as fail and then as pass. The second is dropped and does not
  // overwrite the first.
  auto r = store_->Ingest(
      p, t,
      doc(docText(
          "c", "2024-01-02T10:00:00Z",
          R"({"name":"T","result":"fail","elapsed":1},{"name":"T","result":"pass","elapsed":2})")));
  ASSERT_TRUE(r);
  auto rows = results(r->runId);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, TestResult::fail);
  auto run = store_->Run(r->runId);
  // The run's counts must agree with the rows stored, so the dropped repeat is not counted either.
  EXPECT_EQ((*run)->fail + (*run)->pass, 1);
}

TEST_P(StoreSuite, RunsInStartOrderWithFilters) {
  const int64_t p = project();
  const int64_t other = project("other");
  const int64_t t = token(p, "s");
  const int64_t to = token(other, "o");
  // The upload order c2, c1, c3 differs from the start order, so a listing by id or by upload time
  // would not give the c3, c2, c1 expected below.
  ASSERT_TRUE(store_->Ingest(p, t, doc(docText("c2", "2024-01-02T00:00:00Z"))));
  ASSERT_TRUE(store_->Ingest(p, t, doc(docText("c1", "2024-01-01T00:00:00Z"))));
  ASSERT_TRUE(store_->Ingest(p, t,
                             doc(docText("c3", "2024-01-03T00:00:00Z",
                                         R"({"name":"X","result":"pass","elapsed":1})", "dev"))));
  // This run starts later than all the others, so it would head the list if runs of another
  // project leaked in.
  ASSERT_TRUE(store_->Ingest(other, to, doc(docText("z", "2030-01-01T00:00:00Z"))));

  auto all = store_->Runs(p, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].commit, "c3");
  EXPECT_EQ((*all)[1].commit, "c2");
  EXPECT_EQ((*all)[2].commit, "c1");

  RunQuery q;
  q.branch = "main";
  auto main = store_->Runs(p, q);
  ASSERT_TRUE(main);
  ASSERT_EQ(main->size(), 2u);
  EXPECT_EQ((*main)[0].commit, "c2");

  q = {};
  q.commit = "c1";
  auto one = store_->Runs(p, q);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);

  q = {};
  q.limit = 1;
  // The bound is exactly c3's start and c3 must not come back, so it is exclusive. That lets a
  // caller page by passing the last start it saw. With limit 1 the nearest earlier run, c2, is
  // returned and not c1.
  q.beforeStartUs = ToUnixMicros(*ParseRFC3339("2024-01-03T00:00:00Z"));
  auto before = store_->Runs(p, q);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0].commit, "c2");

  auto branches = store_->Branches(p);
  ASSERT_TRUE(branches);
  // The names come sorted and without repeats, though two runs are on main.
  EXPECT_EQ(*branches, (std::vector<std::string>{"dev", "main"}));
}

TEST_P(StoreSuite, RunsOfOneKind) {
  const int64_t p = project();
  const int64_t t = token(p, "s");
  std::string backdated = docText("c1", "2024-01-01T00:00:00Z");
  // The 11 characters replaced are the whole text "tags":null, quotes included. The tag backtest
  // set to "true" is what makes the run a backtest for RunQuery.
  backdated.replace(backdated.find("\"tags\":null"), 11, R"("tags":{"backtest":"true"})");
  ASSERT_TRUE(store_->Ingest(p, t, doc(backdated)));
  ASSERT_TRUE(store_->Ingest(p, t, doc(docText("c2", "2024-01-02T00:00:00Z"))));
  // The empty tests argument gives a package with no tests; such a run is still stored and listed.
  ASSERT_TRUE(store_->Ingest(p, t, doc(docText("c3", "2024-01-03T00:00:00Z", "", "dev"))));
  // Here backtest has three states: unset takes both kinds, true takes backtests, false takes the
  // rest. Filters narrow each other, so false with commit c1 finds nothing, because c1 is a
  // backtest. The expected commits are newest first.
  const struct {
    std::optional<bool> backtest;
    std::optional<std::string> branch, commit;
    std::vector<std::string> commits;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {"c3", "c2", "c1"}},
      {true, std::nullopt, std::nullopt, {"c1"}},
      {false, std::nullopt, std::nullopt, {"c3", "c2"}},
      {false, "main", std::nullopt, {"c2"}},
      {true, "main", "c1", {"c1"}},
      {false, std::nullopt, "c1", {}},
      {true, "dev", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    RunQuery q;
    q.backtest = c.backtest;
    q.branch = c.branch;
    q.commit = c.commit;
    auto runs = store_->Runs(p, q);
    ASSERT_TRUE(runs) << runs.error().message();
    std::vector<std::string> got;
    for (const RunRow& r : *runs) got.push_back(r.commit);
    EXPECT_EQ(got, c.commits) << "backtest " << ::testing::PrintToString(c.backtest) << " branch "
                              << c.branch.value_or("*") << " commit " << c.commit.value_or("*");
  }
}

TEST_P(StoreSuite, ResultsOfSomeTestsInSomeRuns) {
  const int64_t p = project();
  const int64_t t = token(p, "s");
  const std::string tests = R"({"name":"A","result":"pass","elapsed":1},)"
                            R"({"name":"B","result":"fail","elapsed":2},)"
                            R"({"name":"C","result":"","elapsed":3})";
  auto r1 = store_->Ingest(p, t, doc(docText("c1", "2024-01-01T00:00:00Z", tests)));
  auto r2 = store_->Ingest(
      p, t,
      doc(docText("c2", "2024-01-02T00:00:00Z", R"({"name":"A","result":"skip","elapsed":0})")));
  ASSERT_TRUE(r1 && r2);
  const int64_t a = (*store_->FindTest(p, "m/a", "A"))->id;
  const int64_t c = (*store_->FindTest(p, "m/a", "C"))->id;
  // The last test id and the last run id match nothing stored, and must be passed over without an
  // error.
  const int64_t testIds[] = {a, c, 999999};
  const int64_t runIds[] = {r1->runId, r2->runId, 888888};
  auto rows = store_->ResultsOfTests(testIds, runIds);
  ASSERT_TRUE(rows) << rows.error().message();
  // After this sort the expected rows are A and C of the first run, then A of the second. The
  // checks below therefore also need ids to rise in the order in which runs and tests were first
  // stored.
  std::sort(rows->begin(), rows->end(), [](const ResultRow& x, const ResultRow& y) {
    return std::tie(x.runId, x.testId) < std::tie(y.runId, y.testId);
  });
  ASSERT_EQ(rows->size(), 3u) << "B is not asked for; C is not in the second run";
  EXPECT_EQ((*rows)[0].testId, a);
  EXPECT_EQ((*rows)[0].elapsedUs, 1000000);
  EXPECT_EQ((*rows)[1].testId, c);
  EXPECT_EQ((*rows)[1].result, TestResult::none);
  EXPECT_EQ((*rows)[2].runId, r2->runId);
  EXPECT_EQ((*rows)[2].result, TestResult::skip);
  // An empty list of tests means no results; it must not be taken as a missing filter that lets
  // every test through.
  auto none = store_->ResultsOfTests({}, runIds);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A package's tests over many chunks, in two stretches of ids with another
// package's tests between them: read by ranges, the same results as test by
// test, and nothing of the other package.
TEST_P(StoreSuite, ResultsOfAPackageAcrossChunksAndStretches) {
  const int64_t p = project();
  const int64_t t = token(p, "s");
  // The seed shifts results and times, so the same test differs from run to run and a mixed-up run
  // shows. For example, A3 has an empty result and 0.021 s with seed 0, but pass and 0.022 s with
  // seed 1.
  auto tests = [](const char* prefix, int from, int to, int seed) {
    std::string out;
    static const char* const kResults[] = {"pass", "fail", "skip", ""};
    for (int i = from; i < to; ++i) {
      if (!out.empty()) out += ',';
      out += fmt::format(R"({{"name":"{}{}","result":"{}","elapsed":{}}})", prefix, i,
                         kResults[(i + seed) % 4], (i * 7 + seed) % 1000 / 1000.0);
    }
    return out;
  };
  auto text = [](const std::string& commit, const std::string& a, const std::string& b) {
    std::string pkgs = R"("m/a":{"tests":[)" + a + "]}";
    if (!b.empty()) pkgs += R"(,"m/b":{"tests":[)" + b + "]}";
    return R"({"packages":{)" + pkgs + R"(},"git_clean":true,"git_commit_hash":")" + commit +
           R"(","git_branch":"main","tags":null,"start":"2024-01-01T00:00:00Z",)"
           R"("finish":"2024-01-01T00:00:00Z"})"
           "\n";
  };
  std::vector<int64_t> runs;
  // The order of these uploads makes the two stretches. The first run brings A0 to A1999, the
  // second adds 1500 tests of m/b, and the third adds A2000 to A2009, which are new to the store
  // and get their ids after those of m/b.
  for (auto [commit, a, b] : {std::tuple{"c1", tests("A", 0, 2000, 0), std::string()},
                              std::tuple{"c2", tests("A", 0, 2000, 1), tests("B", 0, 1500, 0)},
                              std::tuple{"c3", tests("A", 0, 2010, 2), std::string()}}) {
    auto r = store_->Ingest(p, t, doc(text(commit, a, b)));
    ASSERT_TRUE(r) << r.error().message();
    runs.push_back(r->runId);
  }
  auto pkg = store_->PackageTests(p, "m/a");
  ASSERT_TRUE(pkg) << pkg.error().message();
  ASSERT_EQ(pkg->size(), 2010u);
  EXPECT_TRUE(
      std::all_of(pkg->begin(), pkg->end(), [](const TestRow& r) { return r.package == "m/a"; }));
  auto none = store_->PackageTests(p, "m/none");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  std::vector<int64_t> ids;
  for (size_t i = 0; i < pkg->size(); ++i) {
    // Every seventh test leaves holes inside the first stretch, and the names from A2000 on make
    // sure that the second is asked for too. The substr drops the prefix letter before the number
    // is read.
    if (i % 7 == 0 || std::stoi((*pkg)[i].name.substr(1)) >= 2000) ids.push_back((*pkg)[i].id);
  }
  // The 2010 tests of m/a could not span this much if their ids were consecutive, so this shows
  // that m/b's ids really lie between them. Without it the comparison below could pass on an
  // easier layout.
  ASSERT_GT(std::ranges::max(ids) - std::ranges::min(ids), 3000) << "two stretches of ids";
  auto key = [](const ResultRow& r) {
    return std::tuple(r.runId, r.testId, r.result, r.elapsedUs);
  };
  std::vector<ResultRow> want;
  // The expected rows come from TestResults, one test at a time. A run that lacks a test adds no
  // row, so A2000 to A2009 bring one row each and the others three.
  for (int64_t id : ids) {
    auto one = store_->TestResults(id, runs);
    ASSERT_TRUE(one);
    want.insert(want.end(), one->begin(), one->end());
  }
  auto got = store_->ResultsOfTests(ids, runs);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), want.size());
  // Both lists are sorted by the same four fields, so the two calls may answer in different
  // orders.
  std::ranges::sort(want, {}, key);
  std::ranges::sort(*got, {}, key);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(key((*got)[i]), key(want[i])) << i;
}

TEST_P(StoreSuite, LongLogsAreCutOnACharacterBoundary) {
  const int64_t p = project();
  const int64_t t = token(p, "s");
  // doc() returns a const reference, so the document is copied before its log limit is changed.
  IngestDoc d = doc(docText("c", "2024-01-02T00:00:00Z",
                            R"({"name":"T","result":"fail","elapsed":1,"log":"ab\u00e9cd"})"));
  d.logBytesLimit = 3;  // would split the two bytes of é
  auto r = store_->Ingest(p, t, d);
  ASSERT_TRUE(r);
  auto tests = store_->Tests(p);
  auto lg = store_->Log(r->runId, (*tests)[0].id);
  ASSERT_TRUE(lg);
  // The log is six bytes long, with é in the third and fourth. The cut falls back to two bytes: a
  // log may end up shorter than the limit but never with half a character.
  EXPECT_EQ(*lg, "ab");
}

TEST_P(StoreSuite, PruneKeepsTheNewestRunsAndRecentLogs) {
  const int64_t p = project();
  const int64_t t = token(p, "s");
  std::vector<int64_t> ids;
  // Run i starts on day i and has one failing test with a log, so ids rise with the start time and
  // every run has exactly one log to prune.
  for (int i = 1; i <= 5; ++i) {
    auto r = store_->Ingest(
        p, t,
        doc(docText("c" + std::to_string(i), "2024-01-0" + std::to_string(i) + "T00:00:00Z",
                    R"({"name":"T","result":"fail","elapsed":1,"log":"x"})")));
    ASSERT_TRUE(r);
    ids.push_back(r->runId);
  }
  Retention keep;
  keep.keepRuns = 2;
  int64_t removed = 0;
  // A call handles at most two runs, so the three surplus runs need more than one call. The loop
  // ends when a batch removes neither runs nor logs; stopping on runs alone could leave logs
  // behind.
  for (;;) {
    auto n = store_->Prune(keep, ToUnixMicros(Now()), 2);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_LE(n->runs, 2) << "one batch at a time";
    removed += n->runs;
    if (n->runs == 0 && n->logs == 0) break;
  }
  EXPECT_EQ(removed, 3);
  auto left = store_->Runs(p, {});
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].id, ids[4]);
  EXPECT_EQ((*left)[1].id, ids[3]);
  // The results of a pruned run go with it, and asking for them gives nothing.
  EXPECT_TRUE(results(ids[0]).empty());

  // Logs of runs uploaded more than a day ago go, the runs stay.
  Retention logs;
  logs.keepLogDays = 1;
  // The clock handed in is two days ahead, so runs uploaded a moment ago already count as older
  // than one day. The LL suffix is needed because two days in microseconds, 172800000000, does not
  // fit in 32 bits.
  auto n = store_->Prune(logs, ToUnixMicros(Now()) + 2 * 86400LL * 1000000, 100);
  ASSERT_TRUE(n);
  // Two runs survived the first pruning with one log each.
  EXPECT_EQ(n->logs, 2);
  EXPECT_EQ(n->runs, 0);
  auto kept = store_->Logs(ids[4]);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());

  // With an age limit alone nothing spares the newest runs, so both remaining ones are removed and
  // the project is left without runs.
  Retention days;
  days.keepDays = 1;
  n = store_->Prune(days, ToUnixMicros(Now()) + 2 * 86400LL * 1000000, 100);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->runs, 2);
}

// The backend's name becomes the suffix of each test name. gtest wants such suffixes unique and
// made of letters, digits and underscores, which a new backend's name has to respect.
INSTANTIATE_TEST_SUITE_P(Backends, StoreSuite, ::testing::ValuesIn(StoreBackends()),
                         [](const ::testing::TestParamInfo<StoreBackend>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace plumet::server
