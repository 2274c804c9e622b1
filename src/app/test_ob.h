// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/instant.h"
#include "base/log.h"
#include "git/gitstatus.h"
#include "summary/http_client.h"
#include "summary/package_times.h"
#include "summary/run_tags.h"
#include "summary/send_log.h"

namespace plumet {

struct CiShared;

// Whether a test that failed and then passed on a rerun fails the run.
enum class FlakyPolicy { Pass, Fail };

// How failed tests run again after a failed `go test`.
struct RerunSettings {
  int attempts = 0;      // 0: no reruns
  int maxFailures = 10;  // with more failed tests, nothing runs again
  FlakyPolicy flaky = FlakyPolicy::Pass;
};

// How a run shows itself on the console beyond the plain text: the live
// status area and heartbeat on standard error, colour on standard output,
// the closing verdict line, every test's output.
struct TerminalView {
  bool status = false;              // live status area on standard error
  bool stdoutSameTerminal = false;  // standard output is that same terminal
  bool color = false;               // colour on standard output
  int64_t heartbeatNs = 0;          // 0: no heartbeat
  int64_t slowNs = 0;               // 0: no test counts as slow
  bool verdict = false;             // end with the verdict line on standard error
  bool verboseOutput = false;       // print every test's output live

  // Whether a run shows anything live: the status area, the heartbeat or
  // the slow-test notices.
  bool Live() const { return status || heartbeatNs > 0 || slowNs > 0; }
};

// The run context: the resolved options of one invocation. One per process,
// filled by the entry before the run mode starts and only read after that;
// what changes from one single run to the next is its RunInput.
struct testOb {
  std::shared_ptr<Logger> logger;  // always set
  bool showProgress = false;
  std::string sourcePath;  // capture to read; empty: run `go test`
  bool sourceIsGzip = false;
  std::string copyOutPath;        // path pattern
  std::vector<std::string> args;  // pass-through arguments for `go test`
  std::string csvOutPath;         // path pattern
  std::string jsonOutPath;        // path pattern
  std::string junitOutPath;       // path pattern
  std::string mdOutPath;          // path pattern
  bool gha = false;               // GitHub Actions annotations and job summary
  bool pkgLines = false;          // print each package's own lines as they arrive
  std::string postURL;
  std::map<std::string, std::string> headers;
  HttpClient client;
  SendLogMode sendLogMode = SendLogNever;  // from the send-logs option
  RerunSettings rerun;
  TerminalView term;  // the live view and the console's looks
  // The run facts for the summary's tags (-run-tags); none: no tags. The
  // single run adds what it finds.
  std::optional<RunTagInput> runTags;
  // Requested work is a contract: a failed output, report or upload fails
  // the run.
  bool strict = false;

  Logger& log() const { return *logger; }
};

// Where the events of one single run come from: a capture, or `go test`
// children run one after another into one analysis.
struct RunSource {
  std::string capturePath;  // "-": standard input; empty: run `go test`
  bool captureIsGzip = false;
  // The argument vector of each `go test` child, without the program name
  // ("test", "-json", then the pass-through arguments).
  std::vector<std::vector<std::string>> goTest;
};

// What one single run takes besides the run context.
struct RunInput {
  RunSource source;
  std::optional<GitStatus> gitStatus;  // of the tree the tests run in; none: not taken
  Instant fakeStart;                   // the upload's backdated start; zero: none
  std::string label;  // what runs, when it is one of several ("shard 2/4"); may be empty

  // What "%H" stands for in output path patterns: the commit hash of
  // gitStatus; none without one.
  std::optional<std::string_view> CommitHash() const {
    if (!gitStatus) return std::nullopt;
    return std::string_view(gitStatus->CommitHash);
  }
  // Shared by the CI reports of a backtest's runs; null for a single run.
  CiShared* ciShared = nullptr;
  // Each test's median time in earlier runs, for the live view's slow marks;
  // null: none. Owned by the run mode.
  const TestMedians* recorded = nullptr;
};

}  // namespace plumet
