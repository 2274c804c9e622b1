// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"

// The `go test` command lines that run failed tests again, and the listing of
// a package's tests.
namespace plumet {

// The pass-through arguments that run the tests `fullNames` of package `pkg`
// again: the user's arguments with `pkg` in place of the package patterns,
// their -run and -count left out, and "-count=1" (so the test cache cannot
// answer) and a -run pattern selecting exactly those tests added after the
// package.
std::vector<std::string> RerunArgs(std::span<const std::string> args, const std::string& pkg,
                                   std::span<const std::string> fullNames);

// The value of the user's -run among `args`; empty when there is none.
std::string UserRunPattern(std::span<const std::string> args);

// The argument vector (without the program name) of the `go test -list` that
// names the top-level tests of `pkg` the user's arguments would run: their
// flags that change the package set, the user's -run (else "."), the package.
std::vector<std::string> TestListArgs(std::span<const std::string> args, const std::string& pkg);

// The test names in the output of `go test -list`: the lines that name a
// test, an example or a fuzz test, in order; the package line and any other
// text left out.
std::vector<std::string> ParseTestList(std::string_view out);

// Runs that `go test -list` and returns the names. go's own messages go to
// standard error. Fails when go cannot start or exits non-zero.
Result<std::vector<std::string>> ListPackageTests(Logger& log, std::span<const std::string> args,
                                                  const std::string& pkg);

}  // namespace plumet
