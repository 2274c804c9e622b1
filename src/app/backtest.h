// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "app/single_run.h"
#include "app/test_ob.h"
#include "git/gitstatus.h"
#include "summary/package_times.h"

namespace plumet {

// Tests every commit of `backtestPoints`, oldest first, then checks out the
// starting branch or commit again, also when a run failed or an interrupt
// stopped the loop. Failing tests do not stop it. `recorded` (may be null)
// goes to each run for the live view.
ModeEnd backtestLoop(const testOb& ob, std::vector<GitBacktest> backtestPoints,
                     const TestMedians* recorded);
// Tests the one commit `commitHash`, then restores the starting checkout.
ModeEnd backtestOne(const testOb& ob, const std::string& commitHash, const TestMedians* recorded);
// Checks out orig's branch (or its commit when detached); reports a failure on
// standard error and returns false then.
[[nodiscard]] bool restoreHash(const GitStatus& orig);

}  // namespace plumet
