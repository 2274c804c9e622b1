// SPDX-License-Identifier: MIT
// Stub: replaced by the base module's implementation.
#include "base/duration.h"

namespace plumet {
std::string FormatDuration(int64_t) {
  return {};
}
}  // namespace plumet
