// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "server/options.h"
#include "server/store.h"

namespace plumet::server {

// The HTTP side of the results server: the upload, the pages and the JSON
// API over one store, and retention passes on a thread of their own.
class ResultsServer {
 public:
  ResultsServer(Store& store, const ServerOptions& opts, Logger& log);
  ~ResultsServer();
  ResultsServer(const ResultsServer&) = delete;
  ResultsServer& operator=(const ResultsServer&) = delete;

  // Binds the listen address; fails when it cannot, or when reading would be
  // open to other machines without -read-token or -public-read.
  Status Bind();
  // The port bound (useful with port 0).
  int Port() const;
  // Serves until Stop; returns after the last request has been answered.
  Status Run();
  // Ends Run; safe from another thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when `host` (of a listen address) is a loopback address.
bool IsLoopbackHost(const std::string& host);

// Splits "host:port" or "[v6]:port"; fails on a missing or bad port.
Result<std::pair<std::string, int>> SplitListen(const std::string& listen);

// True when an Accept-Encoding header value accepts gzip: a "gzip" (or
// "x-gzip") coding, else "*", whose quality is not 0.
bool AcceptsGzip(std::string_view acceptEncoding);

// A new random upload token and the 32 raw bytes of its SHA-256.
std::pair<std::string, std::string> NewToken();

// True when `name` may name a project: 1-64 of A-Z a-z 0-9 . _ - not
// starting with a dot.
bool ValidProjectName(std::string_view name);

}  // namespace plumet::server
