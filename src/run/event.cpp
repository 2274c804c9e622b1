// SPDX-License-Identifier: MIT
// Stub: replaced by the analysis module's implementation.
#include "run/event.h"

namespace plumet {
std::string makeTestKey(std::string_view package, std::string_view test) {
  std::string k(package);
  k.push_back('\x1e');
  k.append(test);
  return k;
}
}  // namespace plumet
