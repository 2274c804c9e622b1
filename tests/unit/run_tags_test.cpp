// SPDX-License-Identifier: MIT
// The run facts a summary carries as tags: the CI run from its variables,
// the build tags, the packages that failed with no failing test, and the
// tag set in the document in byte order.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run/go_args.h"
#include "summary/data/record.h"
#include "summary/run_tags.h"
#include "support/ci_stream.h"

namespace plumet {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// Checks how facts about a run turn into summary tags. DetectCiRun finds the CI system,
// BuildTagsOf the build tags and PackageFailures the packages with no failing test to blame; the
// last test fills a RunFacts by hand and follows it through RunTags into the written document.
// Variables reach DetectCiRun only through this lookup, so the machine's real environment plays no
// part. The returned function refers to `env`, which must outlive it.
EnvLookup lookup(const Env& env) {
  return [&env](std::string_view name) {
    // A variable that is not set reads as an empty string, so callers cannot tell the two apart.
    // The map's std::less<> allows the search by string_view without building a string.
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

TEST(RunTags, CiRunFromItsOwnVariables) {
  struct Case {
    Env env;
    std::optional<std::string> provider;
    std::string url;
  };
  // CI=true alone names no provider, and GITHUB_ACTIONS has to be "true", not merely set. GitHub's
  // address is put together from server, repository and run id, with github.com when no server is
  // given. GitLab prefers the job's address to the pipeline's. Buildkite's job id is appended only
  // when there is a build address. A known provider without an address is still reported, with an
  // empty url.
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {{{"CI", "true"}}, std::nullopt, ""},
      {{{"GITHUB_ACTIONS", "true"},
        {"GITHUB_SERVER_URL", "https://ghe.example.com"},
        {"GITHUB_REPOSITORY", "o/r"},
        {"GITHUB_RUN_ID", "42"}},
       "github-actions",
       "https://ghe.example.com/o/r/actions/runs/42"},
      {{{"GITHUB_ACTIONS", "true"}, {"GITHUB_REPOSITORY", "o/r"}, {"GITHUB_RUN_ID", "7"}},
       "github-actions",
       "https://github.com/o/r/actions/runs/7"},
      {{{"GITHUB_ACTIONS", "true"}}, "github-actions", ""},
      {{{"GITHUB_ACTIONS", "false"}}, std::nullopt, ""},
      {{{"GITLAB_CI", "true"},
        {"CI_JOB_URL", "https://gl/j/1"},
        {"CI_PIPELINE_URL", "https://gl/p/1"}},
       "gitlab",
       "https://gl/j/1"},
      {{{"GITLAB_CI", "true"}, {"CI_PIPELINE_URL", "https://gl/p/1"}}, "gitlab", "https://gl/p/1"},
      {{{"CIRCLECI", "true"}, {"CIRCLE_BUILD_URL", "https://circle/b/3"}},
       "circleci",
       "https://circle/b/3"},
      {{{"BUILDKITE", "true"},
        {"BUILDKITE_BUILD_URL", "https://bk/b/9"},
        {"BUILDKITE_JOB_ID", "j-1"}},
       "buildkite",
       "https://bk/b/9#j-1"},
      {{{"BUILDKITE", "true"}, {"BUILDKITE_JOB_ID", "j-1"}}, "buildkite", ""},
      {{{"JENKINS_URL", "https://j/"}, {"BUILD_URL", "https://j/job/x/5/"}},
       "jenkins",
       "https://j/job/x/5/"},
      {{{"JENKINS_HOME", "/var/lib/jenkins"}}, "jenkins", ""},
      // Nested CI systems: the first in the fixed order wins.
      {{{"JENKINS_URL", "https://j/"}, {"GITLAB_CI", "true"}, {"CI_JOB_URL", "u"}}, "gitlab", "u"},
  };
  for (const Case& c : cases) {
    std::optional<CiRunInfo> got = DetectCiRun(lookup(c.env));
    // ASSERT, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.provider.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->provider, *c.provider);
    EXPECT_EQ(got->url, c.url);
  }
}

TEST(RunTags, BuildTagsFromArgumentsThenGoflags) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::string goflags;
    std::optional<std::string> want;
  };
  // No value means that no -tags was given anywhere, which differs from an empty list given on
  // purpose. Within one source the last flag wins, so "--tags=g -tags=h" gives h; between sources
  // the arguments win over GOFLAGS. Repeated spaces in GOFLAGS do no harm.
  const Case cases[] = {
      {{"./..."}, "", std::nullopt},
      {{"-tags=integration,slow", "./..."}, "", "integration,slow"},
      {{"-tags", "a", "./..."}, "", "a"},
      {{"--tags=b"}, "", "b"},
      {{"-tags=a", "-run", "X", "-tags=c", "./..."}, "", "c"},
      {{"-tags="}, "-tags=g", ""},  // an explicit empty list overrides GOFLAGS
      // The test binary's arguments are not go's.
      {{"./...", "-args", "-tags=x"}, "", std::nullopt},
      {{"-run", "-tags=x"}, "", std::nullopt},  // the value of -run
      {{"./..."}, "-mod=mod -tags=g1,g2  -count=1", "g1,g2"},
      {{"./..."}, "--tags=g -tags=h", "h"},
      {{"-tags=arg"}, "-tags=g", "arg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildTagsOf(c.args, c.goflags), c.want)
        << (c.args.empty() ? "" : c.args[0]) << " | " << c.goflags;
  }
}

TEST(RunTags, PackagesThatFailedWithoutAFailingTest) {
  // The whole map is compared, so a package listed by mistake fails the test just as a missing one
  // does.
  testing::CiStream s;
  // a has a failing test and n passed: neither is listed.
  EXPECT_EQ(PackageFailures(s.r.a), (std::map<std::string, std::string>{
                                        {"example.com/m/b", "test unfinished"},
                                        {"example.com/m/c", "build failed"},
                                        {"example.com/m/d", "package failed"},
                                        {"example.com/m/e", "build failed"},
                                    }));
  // The events carry no time, which this classification does not need. A package that passed gets
  // no entry at all, not one with an empty reason.
  testing::Analysed clean(testing::EventLine("", "run", "p", "TestA") +
                          testing::EventLine("", "pass", "p", "TestA") +
                          testing::EventLine("", "pass", "p", ""));
  EXPECT_TRUE(PackageFailures(clean.a).empty());
}

TEST(RunTags, TagSetInByteOrderInTheDocument) {
  RunFacts f;
  // The -tags in these go facts must not reach the document: build_tags is taken from `buildTags`
  // alone.
  f.go = GoEnvFacts{"go1.19.8", "linux", "amd64", "-tags=ignored"};
  f.buildTags = "integration";
  f.ci = CiRunInfo{"gitlab", "https://gl/j/1?a=<b>&c"};
  f.run.shard = "2/4";
  f.run.backtest = true;
  // Numbers and flags become strings in the tag set: 2 is written as "2" and true as "true".
  f.run.rerunAttempt = 2;
  // Each package gets its own tag, with its path behind the prefix "package_failure:".
  f.packageFailures = {{"m/Z", "build failed"}, {"m/a", "test unfinished"}};
  data::TestStatsRecord r;
  r.Tags = RunTags(f);
  std::string doc;
  // The record's other fields keep their defaults, hence the empty packages object and the times
  // in year 1. The byte order shows in go_version standing before goarch, since "_" is 0x5F and
  // "a" is 0x61.
  ASSERT_TRUE(data::AppendSummaryDocument(doc, r).has_value());
  // Upper case sorts before lower case, "_" between them.
  EXPECT_EQ(doc,
            "{\"packages\":{},\"tags\":{\"backtest\":\"true\",\"build_tags\":\"integration\","
            "\"ci\":\"gitlab\",\"ci_run_url\":\"https://gl/j/1?a=\\u003cb\\u003e\\u0026c\","
            "\"go_version\":\"go1.19.8\",\"goarch\":\"amd64\",\"goos\":\"linux\","
            "\"package_failure:m/Z\":\"build failed\",\"package_failure:m/a\":\"test "
            "unfinished\",\"rerun\":\"2\",\"shard\":\"2/4\"},"
            "\"start\":\"0001-01-01T00:00:00Z\",\"finish\":\"0001-01-01T00:00:00Z\"}\n");

  // Facts that are unknown or empty leave their tags out; nothing known is an
  // empty object, not null.
  RunFacts none;
  // Only goos has a value here, so go_version and goarch are absent. The same goes for an empty
  // build tag list, and a provider without an address gives ci but no ci_run_url.
  none.go = GoEnvFacts{"", "linux", "", ""};
  none.buildTags = "";
  none.ci = CiRunInfo{"jenkins", ""};
  EXPECT_EQ(RunTags(none),
            (std::map<std::string, std::string>{{"ci", "jenkins"}, {"goos", "linux"}}));
  EXPECT_TRUE(RunTags(RunFacts{}).empty());
}

}  // namespace
}  // namespace plumet
