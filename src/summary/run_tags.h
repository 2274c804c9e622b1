// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/log.h"
#include "run/analysis.h"
#include "run/go_env.h"

// The run facts a summary document carries in its "tags" member when asked
// for: the toolchain and platform, the build tags, the CI run, the shard, a
// backtest, a rerun and the packages that failed without a failing test.
// Tag names are snake case like the document's other members:
//
//   go_version, goos, goarch   from `go env` (runs of `go test` only)
//   build_tags                 the -tags value, from the arguments or GOFLAGS
//   ci, ci_run_url             "github-actions", "gitlab", "circleci",
//                              "buildkite" or "jenkins", and the run's page
//   shard                      "I/N" of a -shard run
//   backtest                   "true" when the run is backdated to its commit
//   rerun                      n of the nth rerun ("1" for the first rerun)
//   package_failure:<path>     why package <path> failed with no failing test:
//                              "build failed", "setup failed" (or the reason
//                              go gave in brackets), "package failed" (its own
//                              result, e.g. TestMain or os.Exit), "test
//                              unfinished" (a timeout, a crash in a test)
//
// A tag whose fact is unknown or empty is left out.
namespace plumet {

// What the run modes know of one run that the tags carry; the single run
// adds the rest.
struct RunTagInput {
  std::string shard;     // "I/N" when the run is one shard; else empty
  int rerunAttempt = 0;  // 0: the first run of its tests; n > 0: the nth rerun
  bool backtest = false;
};

// The CI system a run is part of, from its own variables.
struct CiRunInfo {
  std::string provider;  // the "ci" tag
  std::string url;       // the run's page; empty when the variables lack it
};

// Reads an environment variable; empty when unset.
using EnvLookup = std::function<std::string(std::string_view)>;
// The process environment.
EnvLookup ProcessEnv();

// The CI run the variables of `env` describe (GitHub Actions, GitLab CI,
// CircleCI, Buildkite, Jenkins, first match in that order), or nullopt.
std::optional<CiRunInfo> DetectCiRun(const EnvLookup& env);

// Each package of `a` that failed while none of its tests did, with the
// reason, by package path.
std::map<std::string, std::string> PackageFailures(const TestAnalysis& a);

// Everything the tags are made of.
struct RunFacts {
  std::optional<GoEnvFacts> go;          // none when `go` did not run here
  std::optional<std::string> buildTags;  // the -tags value
  std::optional<CiRunInfo> ci;
  RunTagInput run;
  std::map<std::string, std::string> packageFailures;  // by package path
};

// The tag set of `f`, names in byte order (the map's order).
std::map<std::string, std::string> RunTags(const RunFacts& f);

// The tags of the finished analysis `a` of a run with `in`: from `go env`
// and the build tags of `goArgs` when the run was a `go test` (`ranGo`),
// from the CI variables of `env`. A failing `go env` is logged as a warning
// and leaves its tags out.
std::map<std::string, std::string> CollectRunTags(Logger& log, const TestAnalysis& a,
                                                  const RunTagInput& in,
                                                  std::span<const std::string> goArgs, bool ranGo,
                                                  const EnvLookup& env);

}  // namespace plumet
