// SPDX-License-Identifier: MIT
// The results server's views on a real SQLite store.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/document.h"
#include "server/store.h"
#include "server/views.h"
#include "support/testutil.h"

namespace plumet::server {
namespace {

// Each case lists run times in milliseconds and the indexes at which a rise must be reported, an
// index being that of the first slow run. In the third case 10 to 12 is +20 % and +2 ms, under
// both thresholds of the rule. In the last one 10 to 40 and 40 to 90 are separate rises, so the
// second is judged against the level reached after the first.
TEST(ServerViews, ChangePointsNeedASustainedRise) {
  const ChangeRule rule;  // window 5, +25 % and +10 ms
  const struct {
    std::vector<int64_t> ms;
    std::vector<size_t> at;
  } cases[] = {
      {{10, 10, 11, 10, 9, 10, 50, 52, 49, 50, 51, 50}, {6}},
      {{10, 10, 11, 10, 9, 900, 10, 10, 10, 11, 10, 10}, {}},  // one outlier
      {{10, 10, 10, 10, 10, 12, 12, 12, 12, 12}, {}},          // below the share and amount
      {{10, 50, 50}, {}},                                      // too short to judge
      {{10, 10, 10, 10, 10, 40, 40, 40, 40, 40, 90, 90, 90, 90, 90}, {5, 10}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> us;
    // FindChangePoints takes microseconds, so the rule's 10 ms corresponds to a difference of
    // 10000 here.
    for (int64_t m : c.ms) us.push_back(m * 1000);
    std::vector<size_t> got;
    for (const ChangePoint& p : FindChangePoints(us, rule)) got.push_back(p.index);
    EXPECT_EQ(got, c.at) << ::testing::PrintToString(c.ms);
  }
}

// A store with runs made from compact descriptions.
class ViewsTest : public ::testing::Test {
 protected:
  // The store is new for each test, so run ids start afresh; a test that names a run by number,
  // such as run:2, depends on this.
  void SetUp() override {
    auto st = OpenSqliteStore(dir_.Path("r.db"));
    ASSERT_TRUE(st);
    store_ = std::move(*st);
    ASSERT_TRUE(store_->Migrate());
    project_ = *store_->AddProject("p");
    token_ = *store_->AddToken(project_, Sha256("t"), "");
  }

  // One run at `commit` on `day`; tests as [package|]name:result:milliseconds
  // (package m/a when none is given); `tags` the document's "tags" member.
  int64_t run(const std::string& commit, int day, const std::vector<std::string>& tests,
              bool clean = true, const std::string& branch = "main",
              const std::string& tags = "null") {
    // Tests are grouped by package first, because a package must be a single key in the document
    // however the descriptions are mixed. The map also writes the packages in name order.
    std::map<std::string, std::string> lists;
    for (const std::string& t : tests) {
      const size_t bar = t.find('|');
      const std::string pkg = bar == std::string::npos ? "m/a" : t.substr(0, bar);
      const size_t from = bar == std::string::npos ? 0 : bar + 1;
      // The name ends at the first colon after the bar and the time starts after the last one. In
      // "m/b|T::5" the colons are at 5 and 6, which leaves an empty result, the mark of a test
      // that never finished, and 0.005 s.
      const size_t a = t.find(':', from), b = t.rfind(':');
      std::string& list = lists[pkg];
      if (!list.empty()) list += ',';
      list += fmt::format(R"({{"name":"{}","result":"{}","elapsed":{}}})", t.substr(from, a - from),
                          t.substr(a + 1, b - a - 1), std::stod(t.substr(b + 1)) / 1000);
    }
    std::string packages;
    for (const auto& [pkg, list] : lists) {
      if (!packages.empty()) packages += ',';
      packages += fmt::format(R"("{}":{{"tests":[{}]}})", pkg, list);
    }
    // The hour comes from a counter, so runs on the same day still start in the order of the
    // calls: the fifth call, made with day 4, starts at 2024-01-04T04:00:00Z. The remainder keeps
    // the hour valid, but after 24 runs it begins again at 0, so order within a day holds only
    // below that.
    const std::string start = fmt::format("2024-01-{:02}T{:02}:00:00Z", day, seq_++ % 24);
    // The tags argument is pasted in as JSON, not as a string, so it has to be null or a complete
    // object. A run that is not clean gets git_dirty in place of git_clean.
    const std::string text = fmt::format(
        R"({{"packages":{{{}}},{}"git_commit_hash":"{}","git_branch":"{}","tags":{},"start":"{}","finish":"{}"}})",
        packages, clean ? "\"git_clean\":true," : "\"git_dirty\":true,", commit, branch, tags,
        start, start);
    auto p = ParseSummaryDocument(text);
    EXPECT_TRUE(p) << text;
    auto r = store_->Ingest(project_, token_, p->doc);
    EXPECT_TRUE(r);
    return r->runId;
  }

  // Looks in package m/a alone and dereferences twice, once for the call's success and once for
  // the row, so the test must already have been in an ingested run.
  TestRow test(const std::string& name) { return **store_->FindTest(project_, "m/a", name); }

  testing::TempDir dir_;
  std::unique_ptr<Store> store_;
  int64_t project_ = 0, token_ = 0;
  int seq_ = 0;
};

TEST_F(ViewsTest, ShardsOfOneCommitMergeIntoOnePoint) {
  run("aaaa1", 1, {"A:pass:10"});
  run("aaaa2", 2, {"A:pass:10"});
  run("aaaa2", 2, {"B:fail:10"});  // a second shard of the same commit
  // Three runs make two points, newest commit first. The counts of the shards are added up, so the
  // point of aaaa2 has A's pass and B's fail.
  auto pts = CommitPoints(*store_, project_, std::nullopt, 10);
  ASSERT_TRUE(pts);
  ASSERT_EQ(pts->size(), 2u);
  EXPECT_EQ((*pts)[0].commit, "aaaa2");
  EXPECT_EQ((*pts)[0].runs.size(), 2u);
  EXPECT_EQ((*pts)[0].pass, 1);
  EXPECT_EQ((*pts)[0].fail, 1);
}

TEST_F(ViewsTest, HistoryNamesWhereTheStreakBegan) {
  run("c1", 1, {"A:pass:10"});
  run("c2", 2, {"A:pass:10"});
  run("c3", 3, {"A:fail:10"});
  run("c4", 4, {"A:fail:10"});
  auto h = BuildTestHistory(*store_, project_, test("A"), std::nullopt, 50);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->entries.size(), 4u);
  ASSERT_TRUE(h->firstFail && h->lastPass);
  // Both values are indexes into `entries`, not run ids. The streak starts at its oldest failure,
  // c3, and not at the latest one, c4.
  EXPECT_EQ(h->entries[*h->firstFail].point->commit, "c3");
  EXPECT_EQ(h->entries[*h->lastPass].point->commit, "c2");

  // One newer pass ends the streak, although the failures of c3 and c4 are still among the
  // entries.
  run("c5", 5, {"A:pass:10"});
  h = BuildTestHistory(*store_, project_, test("A"), std::nullopt, 50);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->firstFail) << "fixed again: no current streak";
}

TEST_F(ViewsTest, FlakyNeedsBothResultsOnOneCleanCommit) {
  // F both passes and fails on c1. S passes twice there, and D has one result on c1, so neither
  // has conflicting results on that commit.
  run("c1", 1, {"F:pass:1", "D:pass:1", "S:pass:1"});
  run("c1", 1, {"F:fail:1", "S:pass:1"});
  run("c2", 2, {"D:pass:1"}, false);
  run("c2", 2, {"D:fail:1"}, false);  // a dirty tree is no evidence
  auto f = FindFlaky(*store_, project_, std::nullopt, 30);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].test.name, "F");
  EXPECT_EQ((*f)[0].sameCommit, 1);
  EXPECT_EQ((*f)[0].commits, std::vector<std::string>{"c1"});
  // Of the two runs of c1, the one in which F failed is listed.
  EXPECT_EQ((*f)[0].runs.size(), 1u);
}

TEST_F(ViewsTest, CompareSortsTestsIntoTheirKinds) {
  run("aaaa01", 1,
      {"Fails:pass:10", "Fixed:fail:10", "Slower:pass:10", "Faster:pass:500", "Gone:pass:1",
       "Same:pass:10"});
  run("bbbb02", 2,
      {"Fails:fail:10", "Fixed:pass:10", "Slower:pass:500", "Faster:pass:10", "New:pass:1",
       "Same:pass:11"});
  auto a = ResolveSide(*store_, project_, "aaaa");
  // The second run made in this new store has id 2. The other side is given as the first
  // characters of a commit, which resolve to the full aaaa01.
  auto b = ResolveSide(*store_, project_, "run:2");
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->label, "aaaa01");
  // Same goes from 10 to 11 ms, too small a change to be reported, so it is in none of the lists;
  // Slower and Faster change fiftyfold.
  auto c = Compare(*store_, project_, **a, **b);
  ASSERT_TRUE(c);
  auto names = [](const std::vector<CompareRow>& rows) {
    std::vector<std::string> n;
    for (const CompareRow& r : rows) n.push_back(r.test.name);
    return n;
  };
  EXPECT_EQ(names(c->newlyFailing), std::vector<std::string>{"Fails"});
  EXPECT_EQ(names(c->fixed), std::vector<std::string>{"Fixed"});
  EXPECT_EQ(names(c->slower), std::vector<std::string>{"Slower"});
  EXPECT_EQ(names(c->faster), std::vector<std::string>{"Faster"});
  EXPECT_EQ(names(c->added), std::vector<std::string>{"New"});
  EXPECT_EQ(names(c->removed), std::vector<std::string>{"Gone"});
  // A side that does not exist is an empty answer from a successful call, which callers must tell
  // apart from a failing store.
  auto none = ResolveSide(*store_, project_, "run:99");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Quotes and SQL words are treated as text that matches no run.
  auto bad = ResolveSide(*store_, project_, "'; DROP TABLE runs; --");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
}

TEST_F(ViewsTest, SlowAndTimesUseMediansOfRecentRuns) {
  run("c1", 1, {"A:pass:100", "B:pass:10", "A/sub:pass:90"});
  run("c2", 2, {"A:pass:300", "B:pass:10"});
  run("c3", 3, {"A:pass:200", "B:pass:10"});
  auto r = FindSlow(*store_, project_, std::nullopt, 10, 10);
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->tests.empty());
  EXPECT_EQ(r->tests[0].test.name, "A");
  EXPECT_EQ(r->tests[0].medianUs, 200000);
  ASSERT_EQ(r->packages.size(), 1u);
  // The top-level times are summed within each run, giving 110, 310 and 210 ms, and the median is
  // taken over those sums. It is not the sum of the tests' medians.
  EXPECT_EQ(r->packages[0].medianUs, 210000) << "top-level tests only";
  auto doc = TimesDocument(*store_, project_, std::nullopt, 10);
  ASSERT_TRUE(doc);
  // The document has elapsed in seconds, so A's median of 200000 microseconds is written as 0.2.
  EXPECT_NE(doc->find(R"({"name":"A","result":"pass","elapsed":0.2})"), std::string::npos) << *doc;
  EXPECT_TRUE(doc->ends_with("\n"));
}

// A document with these tags makes its run a backtest; runs without the tag count as live.
constexpr const char* kBacktest = R"({"backtest":"true"})";

TEST_F(ViewsTest, PackageHistoryShowsABuildBreakAtItsCommit) {
  run("c1", 1, {"A:pass:10", "A/sub:pass:4", "B:pass:20", "m/b|T:pass:5"});
  run("c2", 2, {"A:pass:10", "B:fail:30", "m/b|T:pass:5"});
  // m/b stops building: it has no tests in the document, only its tag.
  run("c3", 3, {"A:pass:10", "B:pass:20"}, true, "main",
      R"({"package_failure:m/b":"build failed","go_version":"go1.22"})");
  run("c4", 4, {"A:pass:10", "B:pass:20"}, true, "main",
      R"({"package_failure:m/b":"build failed"})");

  auto b = BuildPackageHistory(*store_, project_, "m/b", std::nullopt, 50);
  ASSERT_TRUE(b) << b.error().message();
  // m/b has results in two of the runs, but its failure tags in c3 and c4 give those runs an entry
  // as well.
  ASSERT_EQ(b->entries.size(), 4u);
  std::vector<std::string> outcomes;
  for (const PackageEntry& e : b->entries) outcomes.push_back(PackageOutcomeText(e));
  // Entries run from the oldest commit to the newest, the reverse of what CommitPoints returns.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"pass", "pass", "broken", "broken"}));
  EXPECT_EQ(b->entries[2].sum.failure, "build failed");
  EXPECT_TRUE(b->entries[2].brokeHere);
  EXPECT_FALSE(b->entries[3].brokeHere) << "still broken, not broken again";
  ASSERT_TRUE(b->firstBroken && b->lastWhole);
  EXPECT_EQ(b->entries[*b->firstBroken].point->commit, "c3");
  EXPECT_EQ(b->entries[*b->lastWhole].point->commit, "c2");
  // T is still listed for the package, although the two newest runs have no result for it.
  ASSERT_EQ(b->tests.size(), 1u);
  EXPECT_EQ(b->tests[0].name, "T");

  auto t = BuildTestHistory(*store_, project_, **store_->FindTest(project_, "m/b", "T"),
                            std::nullopt, 50);
  ASSERT_TRUE(t);
  // A test's history has entries just for the runs with a result of that test, so c3 and c4 are
  // absent and packageFailure has to account for the gap.
  EXPECT_EQ(t->entries.size(), 2u);
  EXPECT_EQ(t->packageFailure, "build failed") << "its test page says why it has no result";

  auto a = BuildPackageHistory(*store_, project_, "m/a", std::nullopt, 50);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->entries.size(), 4u);
  // A/sub is counted among the passes, but its 4 ms are left out of the duration: 10 + 20 = 30 ms.
  EXPECT_EQ(a->entries[0].sum.pass, 3);
  EXPECT_EQ(a->entries[0].sum.durationUs, 30000) << "top-level tests only";
  EXPECT_STREQ(PackageOutcomeText(a->entries[1]), "fail") << "a failed test is no break";
  EXPECT_FALSE(a->firstBroken);

  // Fixed again, then a crash that only the results show (no tags).
  run("c5", 5, {"A:pass:10", "m/b|T:pass:5"});
  // The empty result of T is the only sign of the crash. Because c5 was whole in between, this is
  // a new break, so brokeHere is set again and lastWhole moves on from c2 to c5.
  run("c6", 6, {"A:pass:10", "m/b|T::5"});
  b = BuildPackageHistory(*store_, project_, "m/b", std::nullopt, 50);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->entries.size(), 6u);
  EXPECT_EQ(b->entries[5].sum.failure, "test unfinished");
  EXPECT_TRUE(b->entries[5].brokeHere);
  EXPECT_EQ(b->entries[*b->lastWhole].point->commit, "c5");

  auto none = BuildPackageHistory(*store_, project_, "m/none", std::nullopt, 50);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->entries.empty() && none->tests.empty());
}

TEST(ServerPackages, ARunsPackagesWithTheirFailures) {
  // Results carry test ids, and this map supplies the package and name for each.
  const std::unordered_map<int64_t, TestRow> names = {
      {1, {1, "m/ok", "TestA"}},    {2, {2, "m/ok", "TestA/sub"}}, {3, {3, "m/crash", "TestC"}},
      {4, {4, "m/fails", "TestF"}}, {5, {5, "m/fails", "TestU"}},
  };
  // In m/crash the unfinished test is the sole result, so it is taken as the package's failure. In
  // m/fails an unfinished test stands beside a failed one, so `failure` stays empty and the test
  // is merely counted as other.
  const std::vector<ResultRow> results = {
      {9, 1, TestResult::pass, 100}, {9, 2, TestResult::pass, 60}, {9, 3, TestResult::none, 7},
      {9, 4, TestResult::fail, 5},   {9, 5, TestResult::none, 1},
  };
  // Besides the results, the run's tags are a second source of packages: m/setup has no test at
  // all and appears through its failure tag alone. The merged list is in order of package name.
  RunRow run;
  run.tagsJSON = R"({"go_version":"go1.22","package_failure:m/setup":"setup failed"})";
  const std::vector<PackageRun> got = PackagesOfRun(run, results, names);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].package, "m/crash");
  EXPECT_EQ(got[0].failure, "test unfinished");
  EXPECT_EQ(got[1].package, "m/fails");
  EXPECT_EQ(got[1].failure, "") << "a failed test explains the package's failure";
  EXPECT_EQ(got[1].other, 1);
  EXPECT_EQ(got[2].package, "m/ok");
  EXPECT_EQ(got[2].pass, 2);
  // The subtest's 60 microseconds are not added to its parent's 100.
  EXPECT_EQ(got[2].durationUs, 100);
  EXPECT_EQ(got[3].package, "m/setup");
  EXPECT_EQ(got[3].failure, "setup failed");
}

TEST_F(ViewsTest, KindsOfRunsAreKeptApartOnRequest) {
  run("c1", 1, {"A:pass:10"}, true, "main", kBacktest);
  run("c2", 2, {"A:pass:10"}, true, "main", kBacktest);
  // c2 now has both a backtest and a live run, so its kind depends on the filter: "live +
  // backtest" when both are let in, otherwise just the kind asked for.
  run("c2", 3, {"A:pass:10"});
  run("c3", 4, {"A:pass:10"});
  const struct {
    RunKind kind;
    std::vector<std::string> commits, kinds;
  } cases[] = {
      {RunKind::any, {"c3", "c2", "c1"}, {"live", "live + backtest", "backtest"}},
      {RunKind::live, {"c3", "c2"}, {"live", "live"}},
      {RunKind::backtest, {"c2", "c1"}, {"backtest", "backtest"}},
  };
  for (const auto& c : cases) {
    // The filter picks runs before they are merged into points. A commit with no run of the wanted
    // kind drops out, as c1 does for live, instead of leaving an empty point.
    auto pts = CommitPoints(*store_, project_, RunFilter(std::nullopt, c.kind), 10);
    ASSERT_TRUE(pts);
    std::vector<std::string> commits, kinds;
    for (const CommitPoint& p : *pts) {
      commits.push_back(p.commit);
      kinds.emplace_back(p.KindText());
    }
    EXPECT_EQ(commits, c.commits) << RunKindText(c.kind);
    EXPECT_EQ(kinds, c.kinds) << RunKindText(c.kind);
  }
  EXPECT_EQ(ParseRunKind("backtest"), RunKind::backtest);
  EXPECT_EQ(ParseRunKind("all"), RunKind::any);
  // Words are matched with their case, and an unknown one gives no kind instead of falling back to
  // one.
  EXPECT_EQ(ParseRunKind("Live"), std::nullopt);
}

TEST_F(ViewsTest, FlakyComparesOnlyRunsThatRanAlike) {
  // Tags such as the Go version and the system are the conditions of a run, and results are
  // compared between runs whose conditions agree. The rerun tag is not such a condition, so a
  // rerun still counts as the same setting as the run it repeats.
  const std::string go21 = R"({"go_version":"go1.21","goos":"linux"})";
  const std::string go22 = R"({"go_version":"go1.22","goos":"linux"})";
  const std::string go22Rerun = R"({"go_version":"go1.22","goos":"linux","rerun":"1"})";
  // A live run passed, a later backtest of the same commit failed.
  run("c1", 1, {"F:pass:1"});
  run("c1", 1, {"F:fail:1"}, true, "main", kBacktest);
  // A CI matrix: it fails on one Go version only.
  run("c2", 2, {"F:fail:1"}, true, "main", go21);
  run("c2", 2, {"F:pass:1"}, true, "main", go22);
  auto f = FindFlaky(*store_, project_, std::nullopt, 30);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->empty()) << (*f)[0].test.name << " differs only by its conditions";

  // A rerun under the same conditions passes where the run failed.
  run("c3", 3, {"F:fail:1"}, true, "main", go22);
  run("c3", 3, {"F:pass:1"}, true, "main", go22Rerun);
  f = FindFlaky(*store_, project_, std::nullopt, 30);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].sameCommit, 1);
  EXPECT_EQ((*f)[0].commits, std::vector<std::string>{"c3"});
  EXPECT_EQ((*f)[0].runs.size(), 1u) << "the failed run of c3 only";
}

TEST_F(ViewsTest, RecentTimesPreferLiveRuns) {
  // All three runs are backtests, so there is no live run yet to prefer.
  for (int d = 1; d <= 3; ++d)
    run(fmt::format("b{}", d), d, {"A:pass:500"}, true, "main", kBacktest);
  auto none = PreferLive(*store_, project_, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, RunKind::any) << "only backtests: they are what there is";

  for (int d = 4; d <= 5; ++d) run(fmt::format("l{}", d), d, {"A:pass:100"});
  auto f = PreferLive(*store_, project_, std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, RunKind::live);
  auto live = FindSlow(*store_, project_, *f, 10, 10);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->runs, 2);
  ASSERT_EQ(live->tests.size(), 1u);
  EXPECT_EQ(live->tests[0].medianUs, 100000);
  auto all = FindSlow(*store_, project_, std::nullopt, 10, 10);
  ASSERT_TRUE(all);
  // With both kinds together the times are three of 500 ms and two of 100 ms, so the backtests
  // decide the median. This is the distortion that the live filter above avoids.
  EXPECT_EQ(all->tests[0].medianUs, 500000);
  // Live runs exist by now, yet the explicit request for backtests is not replaced.
  auto asked = PreferLive(*store_, project_, RunFilter(std::nullopt, RunKind::backtest));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->kind, RunKind::backtest) << "a kind asked for stands";
}

TEST_F(ViewsTest, SlowdownsAreFoundAmongOneKindOfRuns) {
  // Backtests on a fast machine at 10 ms, then live runs at 50 ms that rise
  // to 100 ms: the step between the kinds is no slowdown, the later one is.
  int day = 1;
  // Days 1 to 6 become the backtests c01 to c06. The live runs follow as c07 to c16, five at 50 ms
  // and five at 100 ms, so the first slow live run is c12.
  for (int i = 0; i < 6; ++i) {
    run(fmt::format("c{:02}", day), day, {"A:pass:10"}, true, "main", kBacktest);
    ++day;
  }
  for (int i = 0; i < 10; ++i) {
    run(fmt::format("c{:02}", day), day, {fmt::format("A:pass:{}", i < 5 ? 50 : 100)});
    ++day;
  }
  auto h = BuildTestHistory(*store_, project_, test("A"), std::nullopt, 50);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->slowdowns.size(), 1u);
  // A slowdown's index refers to the full list of entries, with both kinds in it, even though the
  // search keeps the kinds apart. An index counted among the live runs alone would name the wrong
  // commit.
  EXPECT_EQ(h->entries[h->slowdowns[0].index].point->commit, "c12");
  EXPECT_FALSE(h->slowdowns[0].backtest);
  // The level before the rise is that of the live runs, 50 ms, with none of the 10 ms backtests
  // mixed in.
  EXPECT_EQ(h->slowdowns[0].beforeUs, 50000);
}

}  // namespace
}  // namespace plumet::server
