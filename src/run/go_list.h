// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "run/go_args.h"

namespace plumet {

// The argument vector of the `go list` that finds the packages `go test`
// would test for `split` (without the program name): the flags that change
// the package set, then the patterns ("." when there are none).
std::vector<std::string> goListArgs(const GoTestArgSplit& split);

// Runs that `go list` in the working directory and returns the import paths,
// sorted and each once, of the packages that have test files, together with
// those go could not load, so that `go test` reports them. go's own messages
// go to standard error. Fails when go cannot be started or exits non-zero.
Result<std::vector<std::string>> ListTestPackages(Logger& log, const GoTestArgSplit& split);

}  // namespace plumet
