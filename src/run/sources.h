// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"

namespace plumet {

// The error that says `go test` ran and exited non-zero (kind subcommand).
// `argv` is the whole argument vector, program name ("go") first; the text
// reads "'[go test -json ./...]' failed with 1", -1 when a signal ended it.
Error subcommandError(const std::vector<std::string>& argv, int exitCode);

// The arguments joined with blanks, as commands are shown in logs and errors.
std::string joinArgs(const std::vector<std::string>& v);

// The argument vector of `go test` (without the program name): "test", "-json"
// unless an argument is exactly "-json" or "--json", then `args` unchanged.
std::vector<std::string> goTestArgs(const std::vector<std::string>& args);

// The environment changes for every `go` child: the project token and the
// upload URL (which may carry a password) are the tool's alone.
const std::vector<std::string>& goChildEnv();

// Opens the copy-out once the child has started and returns the writer that
// gets every byte of its standard output; its error stops the run. The
// output stays the caller's, to close after processFromSubcommand returns.
using CopyOutOpener = std::function<Result<Writer*>()>;

// One `go test` child to analyse, or several one after another.
struct ChildRun {
  Logger* log = nullptr;
  // The argument vector of each child without the program name, as
  // goTestArgs makes it; several run in turn into the same analysis and
  // copy-out (a package list too long for one command line).
  std::vector<std::vector<std::string>> goTest;
  CopyOutOpener openCopyOut;  // empty: no copy-out
};

// Runs each `go test` child of run.goTest and analyses its standard output
// while it runs (copied byte for byte to the copy-out when there is one);
// its standard error goes to ours. Returns after the child has ended and
// the analysis finished: the analysis error, a subcommandError for a
// non-zero exit, or a start or copy-out failure. The children run one after
// another until one fails to start, the analysis stops or an interrupt
// comes; the first non-zero exit is the subcommandError returned.
Status processFromSubcommand(const ChildRun& run, TestAnalysis& a);

// Analyses the capture at `path` ("-": standard input, never closed),
// decompressing it when the name ends in ".gz" or `gz` is set.
Status processFromFile(Logger& log, const std::string& path, TestAnalysis& a, bool gz);

}  // namespace plumet
