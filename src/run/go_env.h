// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"

namespace plumet {

// What `go env` says of the toolchain and platform `go test` runs with.
struct GoEnvFacts {
  std::string version;  // GOVERSION, e.g. "go1.19.8"
  std::string goos;
  std::string goarch;
  std::string goflags;  // GOFLAGS, the flags every go command adds
};

// Runs `go env GOVERSION GOOS GOARCH GOFLAGS` in the working directory with
// the environment a `go test` child gets. Fails when go cannot be started,
// exits non-zero or prints fewer lines than asked for.
Result<GoEnvFacts> QueryGoEnv(Logger& log);

}  // namespace plumet
