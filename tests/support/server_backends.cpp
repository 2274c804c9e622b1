// SPDX-License-Identifier: MIT
#include "support/server_backends.h"

namespace plumet::server {

std::vector<StoreBackend> StoreBackends() {
  return {
      {"SQLite", [](const std::string& dir) { return OpenSqliteStore(dir + "/results.db"); }},
  };
}

}  // namespace plumet::server
