// SPDX-License-Identifier: MIT
// Stub: replaced by the summary module's implementation.
#include "summary/upload.h"

namespace plumet {
Status postJSONOut(const testOb&, const TestAnalysis&) {
  return Fail(ErrorKind::generic, "not implemented");
}
}  // namespace plumet
