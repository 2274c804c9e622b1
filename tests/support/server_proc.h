// SPDX-License-Identifier: MIT
// The built plumet-server binary run as a child process for end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "support/testutil.h"

namespace plumet::testing {

// The path of the built plumet-server binary.
std::string ServerBinary();

// Runs plumet-server with `args` to completion (commands other than serve).
struct ServerCommandResult {
  int status = -1;
  std::string out, err;
};
ServerCommandResult RunServerCommand(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});

// The -db value for `db`: a postgres:// URI as it is, else a SQLite file.
std::string DbOption(const std::string& db);

// Adds project `name` to the database `db` and returns its upload token.
std::string AddProject(const std::string& db, const std::string& name);

// A summary document of package m/p with the test objects `tests`, on a
// clean tree of branch main; `tags` is the "tags" member's JSON.
std::string SummaryDoc(const std::string& tests, const std::string& commit = "c0ffee",
                       const std::string& start = "2024-05-01T10:00:00Z",
                       const std::string& tags = "null");

// One answer of the server; `status` -1 when none came (`error` says why).
struct HttpAnswer {
  int status = -1;
  std::string body;
  std::string error;
};
// POSTs `body` to `url`/api/v1/upload with `token` as the bearer token (none
// when empty).
HttpAnswer Upload(const std::string& url, const std::string& token, const std::string& body);
// GETs `path` from `url`.
HttpAnswer Fetch(const std::string& url, const std::string& path);

// `plumet-server serve` on 127.0.0.1 and a free port, with the database `db`
// and further `args`. Start waits until it answers; the destructor kills it.
class ServerProc {
 public:
  ServerProc(std::string db, std::vector<std::string> args = {});
  ~ServerProc();
  ServerProc(const ServerProc&) = delete;
  ServerProc& operator=(const ServerProc&) = delete;

  // Starts the server and waits for it to answer; false (with the log in
  // `Log()`) when it does not.
  bool Start();
  // SIGKILL, then wait.
  void Kill9();
  // SIGTERM, then wait; the exit status.
  int Stop();
  int Port() const { return port_; }
  std::string URL() const;
  std::string Log();

 private:
  std::string db_;
  std::vector<std::string> args_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  std::thread drain_;
  std::mutex mu_;
  std::string log_;
};

// A database with project "demo" and its upload token.
class ServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.Path("results.db");
    token_ = AddProject(db_, "demo");
    ASSERT_FALSE(token_.empty());
  }
  TempDir dir_;
  std::string db_;
  std::string token_;
};

}  // namespace plumet::testing
