// SPDX-License-Identifier: MIT
// Stub: replaced by the summary module's implementation.
#include "summary/outputs.h"

namespace plumet {
Status maybeDoCSVOut(const testOb&, const TestAnalysis&) {
  return Fail(ErrorKind::generic, "not implemented");
}
Status maybeDoJSONOut(const testOb&, const TestAnalysis&) {
  return Fail(ErrorKind::generic, "not implemented");
}
Status PrintStatsCSV(const TestAnalysis&, Writer&) {
  return Fail(ErrorKind::generic, "not implemented");
}
}  // namespace plumet
