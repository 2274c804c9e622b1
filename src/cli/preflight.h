// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "cli/options.h"

// Checks made before any test runs, on what the options ask for.
namespace plumet {

// The option of `table` that `arg` most likely misspells: an argument that
// `go test` does not know, whose name is at most two edits from an option's
// name (and shorter than both names). Empty when there is none.
std::optional<std::string_view> MisspeltOption(std::span<const OptionSpec> table,
                                               std::string_view arg);

// Warns about each argument of `args` (as given on the command line) that
// would reach `go test` as an unknown flag while it looks like a misspelt
// option of `table`. Arguments after "--" or "-args" are the test binary's
// and are not looked at.
void WarnMisspeltOptions(Logger& log, std::span<const OptionSpec> table,
                         const std::vector<std::string>& args);

// One output a run writes: the option that names it and its path pattern.
struct NamedOutput {
  std::string option;  // "csv-out", ...; for the job summary "GITHUB_STEP_SUMMARY"
  std::string pattern;
};

// The message for two outputs that name one file ("%T" and "%H" put in
// alike), or nothing when every file output has its own path. Standard
// output ("-") may be named more than once.
std::optional<std::string> DuplicateOutputs(const std::vector<NamedOutput>& outputs);

// What the strict checks look at before the run.
struct StrictPlan {
  std::vector<NamedOutput> outputs;
  std::string postURL;
  bool backtest = false;
};
// The checks of -strict before the tests run: each output's folder exists
// and can be written, the upload URL can be used, "%H" has a commit to
// stand for, and a backtest starts from a clean tree. The first failure's
// message, or nothing.
std::optional<std::string> StrictPreflight(const StrictPlan& plan);

}  // namespace plumet
