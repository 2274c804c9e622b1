// SPDX-License-Identifier: MIT
// Stub: replaced by the summary module's implementation.
#include "summary/out_builder.h"

namespace plumet {
Result<OpenedOutput> outBuilder(const testOb&, Logger&, std::string_view, std::string_view) {
  return Fail(ErrorKind::generic, "not implemented");
}
}  // namespace plumet
