// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "run/analysis.h"
#include "run/test_ob.h"

namespace plumet {

// The error that says `go test` ran and exited non-zero (kind subcommand).
// `argv` is the whole argument vector, program name ("go") first; the text
// reads "'[go test -json ./...]' failed with 1", -1 when a signal ended it.
Error subcommandError(const std::vector<std::string>& argv, int exitCode);

// The argument vector of `go test` (without the program name): "test", "-json"
// unless an argument is exactly "-json" or "--json", then `args` unchanged.
std::vector<std::string> goTestArgs(const std::vector<std::string>& args);

// Runs `go test -json` with ob.args and analyses its standard output while it
// runs (copied byte for byte to ob.copyOutPath when set); its standard error
// goes to ours. Returns after the child has ended and the analysis finished:
// the analysis error, a subcommandError for a non-zero exit, or a start or
// copy-out failure.
Status processFromSubcommand(testOb& ob, TestAnalysis& a);

// Analyses the capture at `path` ("-": standard input, never closed),
// decompressing it when the name ends in ".gz" or `gz` is set.
Status processFromFile(Logger& log, const std::string& path, TestAnalysis& a, bool gz);

}  // namespace plumet
