// SPDX-License-Identifier: MIT
// Stub: replaced by the base module's implementation.
#include "base/json_out.h"

namespace plumet {
void AppendJSONString(std::string& out, std::string_view s) {
  out.append(s);
}
void AppendJSONNumber(std::string&, double) {}
}  // namespace plumet
