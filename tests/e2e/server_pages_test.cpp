// SPDX-License-Identifier: MIT
// plumet-server's pages: text from documents shown as text on every page, and
// every page loaded and followed in a real browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/server_proc.h"
#include "support/testutil.h"

namespace plumet::testing {
namespace {

TEST_F(ServerE2E, HostileNamesAndLogsShowAsText) {
  ServerProc srv(db_);
  ASSERT_TRUE(srv.Start()) << srv.Log();
  auto r = Upload(
      srv.URL(), token_,
      SummaryDoc(
          R"({"name":"\u003cscript\u003ealert(1)\u003c/script\u003e","result":"fail",)"
          R"("elapsed":0.1,"log":"\u003c/pre\u003e\u003cimg src=x onerror=alert(2)\u003e \ufffd"})"));
  ASSERT_EQ(r.status, 201) << r.body;
  // A package named like markup, and a tag that says another one failed to build.
  r = Upload(srv.URL(), token_,
             R"({"packages":{"\u003cscript\u003ealert(3)\u003c/script\u003e":{"tests":[)"
             R"({"name":"T","result":"pass","elapsed":1}]}},"git_commit_hash":"c2",)"
             R"("tags":{"package_failure:\u003cimg src=x onerror=alert(4)\u003e":)"
             R"("\u003cimg src=y onerror=alert(5)\u003e"},)"
             R"("start":"2024-05-02T10:00:00Z","finish":"2024-05-02T10:00:00Z"})");
  ASSERT_EQ(r.status, 201) << r.body;
  for (const char* path :
       {"/p/demo", "/p/demo/run/1", "/p/demo/run/2", "/p/demo/test/1", "/p/demo/slow",
        "/p/demo/flaky", "/p/demo/compare?a=run:1&b=run:1",
        "/p/demo/package?path=%3Cscript%3Ealert(3)%3C%2Fscript%3E",
        "/p/demo/package?path=%3Cimg%20src%3Dx%20onerror%3Dalert(4)%3E&kind=backtest",
        "/p/demo/test/1?branch=%3Cscript%3E"}) {
    const HttpAnswer page = Fetch(srv.URL(), path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.body.find("<script"), std::string::npos) << path;
    EXPECT_EQ(page.body.find("<img"), std::string::npos) << path;
  }
  const std::string run = Fetch(srv.URL(), "/p/demo/run/1").body;
  EXPECT_NE(run.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(run.find("&lt;/pre&gt;&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
  const std::string broken = Fetch(srv.URL(), "/p/demo/run/2").body;
  EXPECT_NE(broken.find("package?path=%3Cimg%20src%3Dx%20onerror%3Dalert%284%29%3E"),
            std::string::npos)
      << broken;
  EXPECT_NE(broken.find("&lt;img src=y onerror=alert(5)&gt;"), std::string::npos) << broken;
}

TEST_F(ServerE2E, EveryPageLoadsInARealBrowser) {
  if (!std::filesystem::exists("/usr/bin/chromium") ||
      !std::filesystem::exists("/usr/bin/chromedriver")) {
    GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/install-deps)";
  }
  ServerProc srv(db_);
  ASSERT_TRUE(srv.Start()) << srv.Log();
  const std::string hostile = "<script>alert(1)</script>";
  const std::string hostilePackage = "m/<img src=x onerror=alert(2)>";
  // Eight commits: a test that gets slower, one that breaks, one that flips;
  // the first three backtests, the last two with a package that fails to build.
  for (int i = 0; i < 8; ++i) {
    const std::string tags =
        i < 3    ? R"({"backtest":"true"})"
        : i >= 6 ? R"({"package_failure:m/\u003cimg src=x onerror=alert(2)\u003e":"build failed"})"
                 : "null";
    const std::string tests = fmt::format(
        R"({{"name":"\u003cscript\u003ealert(1)\u003c/script\u003e","result":"{}","elapsed":0.01,"log":"\u003cb\u003eno\u003c/b\u003e"}},)"
        R"({{"name":"TestSlow","result":"pass","elapsed":{}}},)"
        R"({{"name":"TestFlaky","result":"{}","elapsed":0.02}})",
        i >= 5 ? "fail" : "pass", i >= 4 ? 0.5 : 0.05, i % 2 == 0 ? "pass" : "fail");
    auto r = Upload(srv.URL(), token_,
                    SummaryDoc(tests, fmt::format("{:040x}", i + 1),
                               fmt::format("2024-05-0{}T10:00:00Z", i + 1), tags));
    ASSERT_EQ(r.status, 201) << r.body;
  }
  RunOptions opts;
  opts.timeoutSec = 240;
  RunResult r = RunCommand({"/usr/bin/python3", SourceDir() + "/tests/e2e/browser_check.py",
                            srv.URL(), "demo", hostile, hostilePackage},
                           opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace plumet::testing
