// SPDX-License-Identifier: MIT
#include "support/server_backends.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/server_pg_cluster.h"

namespace plumet::server {

Result<std::unique_ptr<Store>> OpenTestPostgres() {
  // A fresh database of the process's private cluster for each store.
  auto cluster = plumet::testing::PgCluster::Shared();
  if (!cluster) {
    // Not installed: the cases are skipped. Installed but failing: a fault.
    if (plumet::testing::PgCluster::Installed()) {
      ADD_FAILURE() << cluster.error().message();
    }
    return Fail(cluster.error());
  }
  auto uri = (*cluster)->NewDatabase();
  if (!uri) {
    ADD_FAILURE() << uri.error().message();
    return Fail(uri.error());
  }
  return OpenPostgresStore(*uri);
}

std::vector<StoreBackend> StoreBackends() {
  return {
      {"SQLite", [](const std::string& dir) { return OpenSqliteStore(dir + "/results.db"); }},
      {"PostgreSQL", [](const std::string&) { return OpenTestPostgres(); }},
  };
}

}  // namespace plumet::server
