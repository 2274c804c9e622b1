// SPDX-License-Identifier: MIT
// The results server's document reader, escaping and views on a real SQLite store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/compare.h"
#include "server/document.h"
#include "server/flaky.h"
#include "server/history.h"
#include "server/html.h"
#include "server/packages.h"
#include "server/slow.h"
#include "server/store.h"
#include "server/views.h"
#include "support/testutil.h"

namespace plumet::server {
namespace {

TEST(ServerDocument, ReadsWhatPlumetWrites) {
  // The example document, members in another order, an unknown member and tags.
  auto p = ParseSummaryDocument(
      R"({"finish":"2025-03-04T10:15:31.5+01:00","extra":[1,{"x":null}],)"
      R"("tags":{"shard":"1/2","backtest":"true","go":"go1.22"},)"
      R"("packages":{"m/calc":{"tests":[{"name":"TestAdd","result":"pass","elapsed":0.25},)"
      R"({"elapsed":0.001,"name":"TestDiv/by_zero","result":"fail","log":"x \u003c y\n"}]},)"
      R"("m/b":{"tests":[{"name":"T","result":"","elapsed":5e-7}]}},)"
      R"("git_dirty":true,"git_commit_hash":"abc","start":"2025-03-04T10:15:30.123456+01:00"})"
      "\n");
  ASSERT_TRUE(p) << p.error().message();
  const IngestDoc& d = p->doc;
  EXPECT_EQ(p->tests, 3u);
  ASSERT_EQ(d.packages.size(), 2u);
  EXPECT_EQ(d.packages[0].name, "m/calc");
  ASSERT_EQ(d.packages[0].tests.size(), 2u);
  EXPECT_EQ(d.packages[0].tests[1].name, "TestDiv/by_zero");
  EXPECT_EQ(d.packages[0].tests[1].result, TestResult::fail);
  EXPECT_EQ(d.packages[0].tests[1].elapsedUs, 1000);
  EXPECT_EQ(d.packages[0].tests[1].log, "x < y\n");
  EXPECT_EQ(d.packages[1].tests[0].result, TestResult::none);
  EXPECT_EQ(d.packages[1].tests[0].elapsedUs, 1) << "0.5 microseconds round to 1";
  EXPECT_TRUE(d.gitDirty);
  EXPECT_FALSE(d.gitClean);
  EXPECT_EQ(d.commit, "abc");
  EXPECT_EQ(d.tagsJSON, R"({"backtest":"true","go":"go1.22","shard":"1/2"})");
  EXPECT_TRUE(d.backtest);
  EXPECT_EQ(d.start.offsetSec, 3600);
  EXPECT_EQ(d.digest.size(), 32u);
}

TEST(ServerDocument, RefusesWhatIsNoSummary) {
  const struct {
    const char* body;
    const char* reason;
  } cases[] = {
      {"", "not a summary document"},
      {"not json", "not a summary document"},
      {"[1,2]", "not a JSON object"},
      {R"({"start":"2024-01-01T00:00:00Z","finish":"2024-01-01T00:00:00Z"})", "no \"packages\""},
      {R"({"packages":{},"finish":"2024-01-01T00:00:00Z"})", "no \"start\""},
      {R"({"packages":{"p":{"tests":[{"name":"T","result":"maybe","elapsed":1}]}},"start":"2024-01-01T00:00:00Z","finish":"2024-01-01T00:00:00Z"})",
       "\"result\""},
      {R"({"packages":{"p":{"tests":[{"result":"pass","elapsed":1}]}},"start":"2024-01-01T00:00:00Z","finish":"2024-01-01T00:00:00Z"})",
       "no \"name\""},
      {R"({"packages":{"p":{"tests":[{"name":"T","result":"pass","elapsed":"1"}]}},"start":"2024-01-01T00:00:00Z","finish":"2024-01-01T00:00:00Z"})",
       "\"elapsed\""},
      {R"({"packages":{"p":[]},"start":"2024-01-01T00:00:00Z","finish":"2024-01-01T00:00:00Z"})",
       "package is not an object"},
      {R"({"packages":{},"start":"yesterday","finish":"2024-01-01T00:00:00Z"})", "RFC 3339"},
      {R"({"packages":{},"tags":{"a":1},"start":"2024-01-01T00:00:00Z","finish":"2024-01-01T00:00:00Z"})",
       "tag"},
      {R"({"Action":"run","Package":"p"})", "no \"packages\""},
  };
  for (const auto& c : cases) {
    auto p = ParseSummaryDocument(c.body);
    ASSERT_FALSE(p) << c.body;
    EXPECT_TRUE(p.error().Is(ErrorKind::parse)) << c.body;
    EXPECT_NE(p.error().message().find(c.reason), std::string::npos)
        << c.body << " -> " << p.error().message();
    EXPECT_EQ(p.error().message().find('\n'), std::string::npos) << "one line";
  }
}

TEST(ServerDocument, GunzipStopsAtTheLimit) {
  const std::string plain(100000, 'a');
  const std::string gz = testing::Deflate(plain, 31);
  ASSERT_TRUE(LooksGzipped(gz));
  auto ok = GunzipLimited(gz, 200000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, plain);
  auto big = GunzipLimited(gz, 1000);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrorKind::io));
  auto cut = GunzipLimited(gz.substr(0, gz.size() / 2), 200000);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrorKind::parse));
}

TEST(ServerHtml, EscapesEveryDocumentText) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a&b \"q\" 'x'", "a&amp;b &quot;q&quot; &#39;x&#39;"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {std::string("nul \0 esc \x1b", 11), "nul \xEF\xBF\xBD esc \xEF\xBF\xBD"},
      {"tab\tline\n", "tab\tline\n"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Esc(c.in), c.out) << c.in;
  EXPECT_EQ(URLEncode("a b/<&>"), "a%20b%2F%3C%26%3E");
}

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
    for (int64_t m : c.ms) us.push_back(m * 1000);
    std::vector<size_t> got;
    for (const ChangePoint& p : FindChangePoints(us, rule)) got.push_back(p.index);
    EXPECT_EQ(got, c.at) << ::testing::PrintToString(c.ms);
  }
}

// A store with runs made from compact descriptions.
class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = OpenSqliteStore(dir_.Path("r.db"));
    ASSERT_TRUE(st);
    store_ = std::move(*st);
    ASSERT_TRUE(store_->Migrate());
    project_ = *store_->AddProject("p");
    token_ = *store_->AddToken(project_, Sha256("t"), "");
  }

  // One run at `commit` on `day`; tests as name:result:milliseconds.
  int64_t run(const std::string& commit, int day, const std::vector<std::string>& tests,
              bool clean = true, const std::string& branch = "main") {
    std::string list;
    for (const std::string& t : tests) {
      const size_t a = t.find(':'), b = t.rfind(':');
      if (!list.empty()) list += ',';
      list += fmt::format(R"({{"name":"{}","result":"{}","elapsed":{}}})", t.substr(0, a),
                          t.substr(a + 1, b - a - 1), std::stod(t.substr(b + 1)) / 1000);
    }
    const std::string start = fmt::format("2024-01-{:02}T{:02}:00:00Z", day, seq_++ % 24);
    const std::string text = fmt::format(
        R"({{"packages":{{"m/a":{{"tests":[{}]}}}},{}"git_commit_hash":"{}","git_branch":"{}","tags":null,"start":"{}","finish":"{}"}})",
        list, clean ? "\"git_clean\":true," : "\"git_dirty\":true,", commit, branch, start, start);
    auto p = ParseSummaryDocument(text);
    EXPECT_TRUE(p) << text;
    auto r = store_->Ingest(project_, token_, p->doc);
    EXPECT_TRUE(r);
    return r->runId;
  }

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
  EXPECT_EQ(h->entries[*h->firstFail].point->commit, "c3");
  EXPECT_EQ(h->entries[*h->lastPass].point->commit, "c2");

  run("c5", 5, {"A:pass:10"});
  h = BuildTestHistory(*store_, project_, test("A"), std::nullopt, 50);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->firstFail) << "fixed again: no current streak";
}

TEST_F(ViewsTest, FlakyNeedsBothResultsOnOneCleanCommit) {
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
  auto b = ResolveSide(*store_, project_, "run:2");
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->label, "aaaa01");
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
  auto none = ResolveSide(*store_, project_, "run:99");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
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
  EXPECT_EQ(r->packages[0].medianUs, 210000) << "top-level tests only";
  auto doc = TimesDocument(*store_, project_, std::nullopt, 10);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->find(R"({"name":"A","result":"pass","elapsed":0.2})"), std::string::npos) << *doc;
  EXPECT_TRUE(doc->ends_with("\n"));
}

}  // namespace
}  // namespace plumet::server
