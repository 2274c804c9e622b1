// SPDX-License-Identifier: MIT
// -run-tags end to end: the real go on a module with a package that does not
// build, run as a shard in a CI job; a capture read in a backtest; and the
// document left as it was without the option.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testutil.h"

namespace plumet {
namespace {

using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

// The "tags" member of summary document `doc`, as written.
std::string tagsOf(const std::string& doc) {
  size_t at = doc.find(",\"tags\":");
  if (at == std::string::npos) return "<absent>";
  at += 8;
  return doc.substr(at, doc.find(",\"start\":", at) - at);
}

// The variables of every CI system the tags know, removed so that the CI
// the tests themselves run in does not show.
void clearCi(RunOptions& opts) {
  for (const char* v :
       {"GITHUB_ACTIONS", "GITLAB_CI", "CIRCLECI", "BUILDKITE", "JENKINS_URL", "JENKINS_HOME"}) {
    opts.env.emplace_back(v, std::nullopt);
  }
}

std::string goEnv(const RunOptions& opts, const std::string& var) {
  RunOptions o = opts;
  RunResult r = testing::RunCommand({"go", "env", var}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

TEST(RunTagsE2E, GoRunInACiShardWithABuildFailure) {
  TempDir dir;
  testing::CopyTree(testing::FixtureDir() + "/gomod/buildfail", dir.Path("mod"));
  RunOptions opts;
  opts.cwd = dir.Path("mod");
  opts.env = testing::GoEnv();
  clearCi(opts);
  const std::string version = goEnv(opts, "GOVERSION");
  const std::string goarch = goEnv(opts, "GOARCH");
  opts.env.emplace_back("GITHUB_ACTIONS", "true");
  opts.env.emplace_back("GITHUB_SERVER_URL", "https://github.example");
  opts.env.emplace_back("GITHUB_REPOSITORY", "o/r");
  opts.env.emplace_back("GITHUB_RUN_ID", "77");

  const std::string out = dir.Path("tagged.json");
  RunResult r = testing::RunPlumet(
      {"-run-tags", "-shard", "1/1", "-json-out", out, "-tags=integration", "./..."}, opts);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(tagsOf(testing::ReadFile(out)),
            "{\"build_tags\":\"integration\",\"ci\":\"github-actions\","
            "\"ci_run_url\":\"https://github.example/o/r/actions/runs/77\","
            "\"go_version\":\"" +
                version + "\",\"goarch\":\"" + goarch +
                "\",\"goos\":\"linux\","
                "\"package_failure:example.com/buildfail/broken\":\"build failed\","
                "\"shard\":\"1/1\"}");

  // The same run without the option: null, as always. The variable turns
  // it on too.
  const std::string plain = dir.Path("plain.json");
  r = testing::RunPlumet({"-json-out", plain, "./..."}, opts);
  EXPECT_EQ(tagsOf(testing::ReadFile(plain)), "null");
  opts.env.emplace_back("PLUMET_RUN_TAGS", "true");
  r = testing::RunPlumet({"-json-out", plain, "./ok"}, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(tagsOf(testing::ReadFile(plain)).find("\"go_version\":\"go"), std::string::npos);
}

TEST(RunTagsE2E, CaptureInABacktestCarriesNoToolchain) {
  TempDir dir;
  const std::string repo = dir.Path("repo");
  dir.Write("repo/a.txt", "a\n");
  testing::Git(repo, {"init", "-q", "-b", "main"});
  testing::Git(repo, {"add", "-A"});
  testing::Git(repo, {"commit", "-q", "-m", "one"});
  const std::string capture =
      dir.Write("capture.json",
                "{\"Time\":\"2024-05-06T10:00:00Z\",\"Action\":\"run\",\"Package\":\"m/"
                "p\",\"Test\":\"TestA\"}\n"
                "{\"Time\":\"2024-05-06T10:00:01Z\",\"Action\":\"pass\",\"Package\":\"m/"
                "p\",\"Test\":\"TestA\"}\n"
                "{\"Time\":\"2024-05-06T10:00:01Z\",\"Action\":\"fail\",\"Package\":\"m/p\"}\n");
  RunOptions opts;
  opts.cwd = repo;
  clearCi(opts);
  opts.env.emplace_back("JENKINS_URL", "https://j.example/");
  opts.env.emplace_back("BUILD_URL", "https://j.example/job/x/5/");
  const std::string out = dir.Path("out.json");
  RunResult r = testing::RunPlumet(
      {"-run-tags", "-backtest-one", "HEAD", "-i", capture, "-json-out", out, "-tags=ignored"},
      opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(tagsOf(testing::ReadFile(out)),
            "{\"backtest\":\"true\",\"ci\":\"jenkins\","
            "\"ci_run_url\":\"https://j.example/job/x/5/\","
            "\"package_failure:m/p\":\"package failed\"}");
}

}  // namespace
}  // namespace plumet
