// SPDX-License-Identifier: MIT
// The storage backends the storage suite runs against.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "server/store.h"

namespace plumet::server {

struct StoreBackend {
  const char* name;
  // Opens a fresh, empty store whose files live under `dir`; an error skips
  // the backend's cases (with the error's text as the reason).
  std::function<Result<std::unique_ptr<Store>>(const std::string& dir)> open;
};

std::vector<StoreBackend> StoreBackends();

// A store on a new, empty database of the test process's private
// PostgreSQL cluster.
Result<std::unique_ptr<Store>> OpenTestPostgres();

// Test names and failure messages show a backend by its name.
inline void PrintTo(const StoreBackend& b, std::ostream* os) {
  *os << b.name;
}

}  // namespace plumet::server
