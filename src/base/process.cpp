// SPDX-License-Identifier: MIT
// Stub: replaced by the base module's implementation.
#include "base/process.h"

namespace plumet {
Result<std::string> LookPath(std::string_view) {
  return Fail(ErrorKind::generic, "not implemented");
}
std::string ExitStatus::Describe() const {
  return {};
}
Result<ChildProcess> ChildProcess::Spawn(const std::string&, const std::vector<std::string>&,
                                         ChildOutput, ChildOutput) {
  return Fail(ErrorKind::generic, "not implemented");
}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;
Result<ExitStatus> ChildProcess::Wait() {
  return Fail(ErrorKind::generic, "not implemented");
}
void ChildProcess::Kill() {}
Result<CollectedOutput> RunCollect(const std::string&, const std::vector<std::string>&,
                                   CollectMode) {
  return Fail(ErrorKind::generic, "not implemented");
}
}  // namespace plumet
