// SPDX-License-Identifier: MIT
#include "server/store.h"

namespace plumet::server {

// The PostgreSQL backend is not built into this binary yet.
Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string&) {
  return Fail(ErrorKind::generic, "PostgreSQL storage is not available in this build");
}

}  // namespace plumet::server
