// SPDX-License-Identifier: MIT
#include "summary/run_tags.h"

#include <cstdlib>
#include <utility>

#include "run/go_args.h"
#include "summary/ci_model.h"

namespace plumet {

// Collects the facts that describe a run and turns them into a flat map of tags. CollectRunTags
// drives it: it asks the Go toolchain when the run used it here, detects the CI system, lists the
// packages that failed without a failing test, and hands all of it to RunTags. Environment
// variables are read through an EnvLookup passed in, where unset and empty look the same.
EnvLookup ProcessEnv() {
  return [](std::string_view name) {
    // The name is copied into a string because getenv needs a terminating zero, which a
    // string_view does not promise.
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
}

std::optional<CiRunInfo> DetectCiRun(const EnvLookup& env) {
  if (env("GITHUB_ACTIONS") == "true") {
    // The run's page is put together from its parts, as the web UI names it.
    std::string server = env("GITHUB_SERVER_URL");
    if (server.empty()) server = "https://github.com";
    const std::string repo = env("GITHUB_REPOSITORY");
    const std::string id = env("GITHUB_RUN_ID");
    std::string url;
    // Without both the repository and the id the url stays empty, and the provider is still
    // reported. For repo "acme/app" and id "42" the path is /acme/app/actions/runs/42.
    if (!repo.empty() && !id.empty()) url = server + "/" + repo + "/actions/runs/" + id;
    return CiRunInfo{"github-actions", std::move(url)};
  }
  if (env("GITLAB_CI") == "true") {
    std::string url = env("CI_JOB_URL");
    if (url.empty()) url = env("CI_PIPELINE_URL");
    return CiRunInfo{"gitlab", std::move(url)};
  }
  if (env("CIRCLECI") == "true") return CiRunInfo{"circleci", env("CIRCLE_BUILD_URL")};
  if (env("BUILDKITE") == "true") {
    std::string url = env("BUILDKITE_BUILD_URL");
    // The job's own place on the build's page.
    if (const std::string job = env("BUILDKITE_JOB_ID"); !url.empty() && !job.empty()) {
      url += "#" + job;
    }
    return CiRunInfo{"buildkite", std::move(url)};
  }
  // Jenkins is recognised by either variable being non-empty, not by a "true" flag.
  if (!env("JENKINS_URL").empty() || !env("JENKINS_HOME").empty()) {
    return CiRunInfo{"jenkins", env("BUILD_URL")};
  }
  return std::nullopt;
}

std::map<std::string, std::string> PackageFailures(const TestAnalysis& a) {
  std::map<std::string, std::string> out;
  for (const CiPackage& p : BuildCiRun(a).packages) {
    // A package problem takes precedence over an unfinished test, so each package gets one reason.
    if (p.problem != CiProblem::None) {
      out.emplace(p.name, p.problemReason);
    } else if (p.result == "fail" && p.failed == 0 && p.unfinished > 0) {
      // No test failed, but one never finished: the package's binary ended
      // under it.
      out.emplace(p.name, "test unfinished");
    }
  }
  return out;
}

std::map<std::string, std::string> RunTags(const RunFacts& f) {
  std::map<std::string, std::string> tags;
  // Drops empty values, so callers can pass unknown facts without checking them first.
  auto put = [&tags](std::string name, std::string value) {
    if (!value.empty()) tags[std::move(name)] = std::move(value);
  };
  if (f.go) {
    put("go_version", f.go->version);
    put("goos", f.go->goos);
    put("goarch", f.go->goarch);
  }
  if (f.buildTags) put("build_tags", *f.buildTags);
  if (f.ci) {
    put("ci", f.ci->provider);
    put("ci_run_url", f.ci->url);
  }
  put("shard", f.run.shard);
  if (f.run.backtest) put("backtest", "true");
  if (f.run.rerunAttempt > 0) put("rerun", std::to_string(f.run.rerunAttempt));
  for (const auto& [pkg, reason] : f.packageFailures) put("package_failure:" + pkg, reason);
  return tags;
}

std::map<std::string, std::string> CollectRunTags(Logger& log, const TestAnalysis& a,
                                                  const RunTagInput& in,
                                                  std::span<const std::string> goArgs, bool ranGo,
                                                  const EnvLookup& env) {
  RunFacts f;
  f.run = in;
  // A capture may come from any machine: this one's toolchain says nothing
  // about it.
  if (ranGo) {
    if (Result<GoEnvFacts> g = QueryGoEnv(log); g) {
      f.go = std::move(*g);
    } else {
      log.Warn("run tags without go env", {{"err", g.error()}});
    }
    // When go env failed, GOFLAGS comes from the environment instead, so build tags can still be
    // found. This must follow the query, which decides whether f.go is set.
    const std::string goflags = f.go ? f.go->goflags : env("GOFLAGS");
    f.buildTags = BuildTagsOf(goArgs, goflags);
  }
  // Unlike the toolchain facts, these are gathered for captures too.
  f.ci = DetectCiRun(env);
  f.packageFailures = PackageFailures(a);
  return RunTags(f);
}

}  // namespace plumet
