// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "app/test_ob.h"
#include "git/gitstatus.h"

namespace plumet {

// Tests every commit of ob.backtestPoints, oldest first, then checks out the
// starting branch or commit again.
void backtestLoop(testOb& ob);
// Tests the one commit `commitHash`, then restores the starting checkout.
void backtestOne(testOb& ob, const std::string& commitHash);
// Checks out orig's branch (or its commit when detached); reports a failure on
// standard error and returns false then.
bool restoreHash(const GitStatus& orig);

}  // namespace plumet
