// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/instant.h"

namespace plumet {

// One decoded test2json event. Texts are empty when the key is absent or null.
struct event {
  std::optional<Instant> Time;
  std::string Action;
  std::string Package;
  std::string Test;
  std::optional<double> Elapsed;
  std::string Output;
  std::string FailedBuild;
};

// A read-only view of an event stored in an analysis; the views point into
// the analysis and live as long as it does.
struct EventView {
  std::optional<Instant> Time;
  std::string_view Action;
  std::string_view Package;
  std::string_view Test;
  std::optional<double> Elapsed;
  std::string_view Output;
  std::string_view FailedBuild;
};

// The package path, the byte 0x1E and the test name.
std::string makeTestKey(std::string_view package, std::string_view test);

}  // namespace plumet
