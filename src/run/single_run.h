// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "run/analysis.h"
#include "run/test_ob.h"

namespace plumet {

// The error that says `go test` ran and exited non-zero (kind subcommand):
// "'[go test -json ./...]' failed with 1", -1 when a signal ended it.
Error subcommandError(const std::vector<std::string>& argv, int exitCode);

// The argument vector of `go test` (without the program name): "test", "-json"
// unless an argument is exactly "-json" or "--json", then `args` unchanged.
std::vector<std::string> goTestArgs(const std::vector<std::string>& args);

// Runs `go test -json` and analyses its standard output while it runs.
Status processFromSubcommand(testOb& ob, TestAnalysis& a);
// Analyses a capture file ("-": standard input), gzip by ".gz" suffix or flag.
Status processFromFile(Logger& log, const std::string& path, TestAnalysis& a, bool gz);

// One complete single run. Ends the process with status 1 on a source failure,
// or after the outputs on a failed `go test` unless ob.keepGoing.
void testDoOne(testOb& ob);

}  // namespace plumet
