// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"
#include "base/log.h"
#include "git/gitstatus.h"
#include "summary/http_client.h"
#include "summary/send_log.h"

namespace plumet {

struct CiShared;

// The run context: the resolved options of one invocation and the state the
// run modes share. One per process, owned by the entry; the backtests change
// gitStatus and fakeStart between single runs.
struct testOb {
  std::shared_ptr<Logger> logger;
  bool showProgress = false;
  std::string sourcePath;  // capture to read; empty: run `go test`
  bool sourceIsGzip = false;
  std::string copyOutPath;        // path pattern
  std::vector<std::string> args;  // pass-through arguments for `go test`
  // Further `go test` argument lists run after `args` into the same analysis
  // (a shard whose package list is too long for one command line).
  std::vector<std::vector<std::string>> nextArgs;
  std::string csvOutPath;    // path pattern
  std::string jsonOutPath;   // path pattern
  std::string junitOutPath;  // path pattern
  std::string mdOutPath;     // path pattern
  bool gha = false;          // GitHub Actions annotations and job summary
  bool pkgLines = false;     // print each package's own lines as they arrive
  std::string postURL;
  std::map<std::string, std::string> headers;
  HttpClient client;
  std::optional<GitStatus> gitStatus;
  Instant fakeStart;                       // zero: no backdating
  SendLogMode sendLogMode = SendLogNever;  // from the send-logs option
  // Requested work is a contract: a failed output, report or upload fails
  // the run.
  bool strict = false;
  // Shared by the CI reports of a backtest's runs; null for a single run.
  CiShared* ciShared = nullptr;
};

}  // namespace plumet
