// SPDX-License-Identifier: MIT
// Stub: replaced by the git module's implementation.
#include "git/backtest.h"

#include "base/log.h"

namespace plumet {
void backtestLoop(testOb&) {
  Fatal("backtests are not available yet");
}
void backtestOne(testOb&, const std::string&) {
  Fatal("backtests are not available yet");
}
void restoreHash(const GitStatus&) {}
}  // namespace plumet
