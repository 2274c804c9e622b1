// SPDX-License-Identifier: MIT
// A private PostgreSQL cluster for the tests (the newest PostgreSQL
// installed: 15 on Debian 12, 17 on Debian 13): made by initdb in a
// temporary folder, its server listening only on a Unix socket in that
// folder, run as the `postgres` user when the tests run as root, and
// stopped by its process id.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace plumet::testing {

class PgCluster {
 public:
  // Whether a PostgreSQL server is installed the Debian way
  // (/usr/lib/postgresql/N/bin/initdb).
  static bool Installed();

  // Makes a cluster in a new folder under /tmp (short enough for a socket
  // path, and open to the `postgres` user) and starts its server with the
  // settings `-c NAME=VALUE` of `settings` added. Fails when PostgreSQL is not
  // installed or the cluster cannot be made or started.
  static Result<std::unique_ptr<PgCluster>> Make(std::vector<std::string> settings = {});
  // One cluster for the whole test process, made on first use with fsync
  // off, and stopped when the process ends.
  static Result<PgCluster*> Shared();

  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // A new, empty database; returns its postgresql:// URI.
  Result<std::string> NewDatabase();
  // Stops the server (fast shutdown: sessions are ended) and waits for it.
  Status Stop();
  // Starts the server again on the same data and waits until it answers.
  Status Start();
  pid_t Pid() const { return pid_; }
  const std::string& Dir() const { return dir_; }

 private:
  PgCluster() = default;
  Status runAsOwner(const std::vector<std::string>& argv, const std::string& logPath);
  std::string uri(const std::string& db) const;

  std::string dir_;
  std::vector<std::string> settings_;
  uid_t uid_ = 0;  // the cluster's owner; 0: the test process's own user
  gid_t gid_ = 0;
  bool switchUser_ = false;
  pid_t pid_ = -1;
  int databases_ = 0;
};

}  // namespace plumet::testing
