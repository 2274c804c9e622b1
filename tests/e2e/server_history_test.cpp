// SPDX-License-Identifier: MIT
// A package's history end to end: plumet -run-tags backtests a real history
// where a package stops building, then runs live at its head; the server shows
// the break at the commit where it happened and keeps the two kinds apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "support/server_proc.h"
#include "support/testutil.h"

namespace plumet::testing {
namespace {

constexpr const char* kBroken = "example.com/buildfail/broken";

// The package history's entries as "commit result failure broke_here kind".
std::vector<std::string> entries(const std::string& url, const std::string& query) {
  const HttpAnswer a =
      Fetch(url, std::string("/api/v1/projects/demo/package?path=") + kBroken + query);
  EXPECT_EQ(a.status, 200) << a.body;
  simdjson::dom::parser p;
  simdjson::dom::element doc;
  EXPECT_EQ(p.parse(a.body).get(doc), simdjson::SUCCESS) << a.body;
  std::vector<std::string> out;
  for (auto e : doc["history"].get_array()) {
    std::string_view failure = e["failure"].is_null() ? "-" : std::string_view(e["failure"]);
    out.push_back(fmt::format("{} {} {} {} {}", std::string_view(e["commit"]).substr(0, 7),
                              std::string_view(e["result"]), failure, bool(e["broke_here"]),
                              std::string_view(e["kind"])));
  }
  return out;
}

TEST(ServerHistoryE2E, BuildBreakShowsWhereItHappened) {
  TempDir dir;
  const std::string db = dir.Path("results.db");
  const std::string token = AddProject(db, "demo");
  ASSERT_FALSE(token.empty());
  ServerProc srv(db);
  ASSERT_TRUE(srv.Start()) << srv.Log();

  // Three commits: the package builds, then it does not, then a change elsewhere.
  const std::string repo = dir.Path("repo");
  CopyTree(FixtureDir() + "/gomod/buildfail", repo);
  const std::string brokenTest = ReadFile(repo + "/broken/broken_test.go");
  dir.Write("repo/broken/broken_test.go",
            "package buildfail\n\nimport \"testing\"\n\nfunc TestNeverBuilt(t *testing.T) {\n"
            "\tvar unused int\n\t_ = unused\n}\n");
  Git(repo, {"init", "-q", "-b", "main"});
  std::vector<std::string> hashes;
  for (int i = 0; i < 3; ++i) {
    if (i == 1) dir.Write("repo/broken/broken_test.go", brokenTest);
    if (i == 2) dir.Write("repo/ok/doc.go", "// Package ok is fine.\npackage ok\n");
    Git(repo, {"add", "-A"});
    const std::string date = fmt::format("@{} +0000", 1704175200 + i * 3600);
    Git(repo, {"commit", "-q", "-m", fmt::format("c{}", i)},
        {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
    const std::string h = Git(repo, {"rev-parse", "HEAD"});
    hashes.push_back(h.substr(0, 7));
  }
  RunOptions opts;
  opts.cwd = repo;
  opts.env = GoEnv();
  const std::string url = srv.URL() + "/api/v1/upload";
  RunResult r = RunPlumet(
      {"-run-tags", "-backtest-n", "3", "-post-url", url, "-token", token, "./..."}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = RunPlumet({"-run-tags", "-post-url", url, "-token", token, "./..."}, opts);
  EXPECT_EQ(r.status, 1) << "the live run at the head fails to build\n" << r.out << r.err;

  const std::string built = hashes[0] + " pass - false ";
  const std::string broke = hashes[1] + " broken build failed true backtest";
  EXPECT_EQ(entries(srv.URL(), ""),
            (std::vector<std::string>{built + "backtest", broke,
                                      hashes[2] + " broken build failed false live + backtest"}));
  EXPECT_EQ(entries(srv.URL(), "&kind=live"),
            (std::vector<std::string>{hashes[2] + " broken build failed false live"}));
  EXPECT_EQ(entries(srv.URL(), "&kind=backtest").size(), 3u);

  const HttpAnswer page = Fetch(srv.URL(), std::string("/p/demo/package?path=") + kBroken);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Failing as a whole (build failed) since <code>" + hashes[1]),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("(broke here)"), std::string::npos);
  // The live run's page names the package and links its history.
  const HttpAnswer run = Fetch(srv.URL(), "/p/demo/run/4");
  EXPECT_NE(run.body.find("<h2>Failed packages</h2>"), std::string::npos) << run.body;
  EXPECT_NE(run.body.find("/p/demo/package?path=example.com%2Fbuildfail%2Fbroken"),
            std::string::npos);
  // The commit list counts it, and the test that no longer builds says why.
  EXPECT_NE(Fetch(srv.URL(), "/api/v1/projects/demo?kind=live").body.find("\"broken_packages\":1"),
            std::string::npos);
  const HttpAnswer found = Fetch(srv.URL(), std::string("/api/v1/projects/demo/test?package=") +
                                                kBroken + "&name=TestNeverBuilt");
  const size_t at = found.body.find("\"test_id\":");
  ASSERT_NE(at, std::string::npos) << found.body;
  const HttpAnswer test =
      Fetch(srv.URL(), "/api/v1/projects/demo/tests/" +
                           std::to_string(std::stoll(found.body.substr(at + 10))));
  EXPECT_NE(test.body.find("\"package_failure\":\"build failed\""), std::string::npos) << test.body;
  const HttpAnswer backtests = Fetch(srv.URL(), "/api/v1/projects/demo?kind=backtest");
  EXPECT_EQ(backtests.body.find("\"backtest\":false"), std::string::npos) << backtests.body;
  EXPECT_EQ(Fetch(srv.URL(), "/api/v1/projects/demo?kind=nightly").status, 400);
}

}  // namespace
}  // namespace plumet::testing
