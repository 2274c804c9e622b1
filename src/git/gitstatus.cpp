// SPDX-License-Identifier: MIT
// Stub: replaced by the git module's implementation.
#include "git/gitstatus.h"

namespace plumet {
Result<std::string> GitBranchName() {
  return Fail(ErrorKind::generic, "not implemented");
}
Result<bool> GitClean() {
  return Fail(ErrorKind::generic, "not implemented");
}
Result<std::string> GitCommitHash() {
  return Fail(ErrorKind::generic, "not implemented");
}
Result<GitStatus> GetGitStatus() {
  return Fail(ErrorKind::generic, "not implemented");
}
Result<std::vector<GitBacktest>> GetGitBacktests(const Instant&, int64_t, const std::string&) {
  return Fail(ErrorKind::generic, "not implemented");
}
Result<GitStatus> GitCheckout(const std::string&) {
  return Fail(ErrorKind::generic, "not implemented");
}
void backtestSortOldestFirst(std::vector<GitBacktest>&) {}
}  // namespace plumet
