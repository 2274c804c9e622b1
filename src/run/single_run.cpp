// SPDX-License-Identifier: MIT
// Stub: replaced by the sources module's implementation.
#include "run/single_run.h"

namespace plumet {
Error subcommandError(const std::vector<std::string>&, int) {
  return Error(ErrorKind::subcommand, "failed");
}
std::vector<std::string> goTestArgs(const std::vector<std::string>& args) {
  return args;
}
Status processFromSubcommand(testOb&, TestAnalysis&) {
  return Fail(ErrorKind::generic, "not implemented");
}
Status processFromFile(Logger&, const std::string&, TestAnalysis&, bool) {
  return Fail(ErrorKind::generic, "not implemented");
}
void testDoOne(testOb&) {
  Fatal("single runs are not available yet");
}
}  // namespace plumet
