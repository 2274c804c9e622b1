// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace plumet::server {

// The resolved options of one plumet-server invocation.
struct ServerOptions {
  std::string db = "sqlite:plumet-results.db";
  std::string listen = "127.0.0.1:8080";
  std::string readToken;
  bool publicRead = false;
  std::string baseURL;  // empty: from the request's Host
  int64_t maxBody = int64_t{256} << 20;
  int64_t keepRuns = 0;
  int64_t keepDays = 0;
  int64_t keepLogDays = 0;
  int64_t maxLogBytes = 64 << 10;
  int64_t pruneEvery = 60;  // seconds between retention passes
  std::string label;
  bool verbose = false;
  bool jsonLog = false;
  bool version = false;
  bool help = false;
  std::vector<std::string> words;  // the command and its arguments
};

// Reads the options from the `PLUMET_SERVER_*` variables, then from `args`
// (arguments override variables). Options may stand before, between or after
// the command words; "--" ends them.
Result<ServerOptions> ParseServerOptions(const std::vector<std::string>& args);

// The usage text: commands, then every option with its variable and default.
std::string ServerUsage();

}  // namespace plumet::server
