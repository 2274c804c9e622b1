// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "app/single_run.h"
#include "app/test_ob.h"
#include "git/gitstatus.h"

namespace plumet {

// Tests every commit of `backtestPoints`, oldest first, then checks out the
// starting branch or commit again, also when a run failed or an interrupt
// stopped the loop. Failing tests do not stop it.
ModeEnd backtestLoop(testOb& ob, std::vector<GitBacktest> backtestPoints);
// Tests the one commit `commitHash`, then restores the starting checkout.
ModeEnd backtestOne(testOb& ob, const std::string& commitHash);
// Checks out orig's branch (or its commit when detached); reports a failure on
// standard error and returns false then.
[[nodiscard]] bool restoreHash(const GitStatus& orig);

}  // namespace plumet
