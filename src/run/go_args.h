// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The arguments of `go test` as go itself reads them: which are flags (and
// which of those take the next argument as their value), which are package
// patterns, and which go to the test binary.
namespace plumet {

// One flag `go test` knows: a build flag, a flag of `go test` itself or a
// test binary flag.
struct GoTestFlag {
  std::string_view name;  // without dashes
  bool takesValue;        // "-name value" as well as "-name=value"; else "-name" alone
  bool binary;            // a test binary flag, also written "-test.name"
  bool packageSet;        // changes which packages exist or have test files
};

// Every flag `go test` knows, in one table.
std::span<const GoTestFlag> GoTestFlags();

// The flag an argument names ("-run", "--run=X", "-test.run"), or null when
// the argument is no flag `go test` knows.
const GoTestFlag* FindGoTestFlag(std::string_view arg);

// The pass-through arguments of `go test`, split up.
struct GoTestArgSplit {
  // The package patterns, in order; empty means the package in the current
  // directory.
  std::vector<std::string> patterns;
  // The arguments other than the patterns, in order.
  std::vector<std::string> others;
  // Where in `others` the patterns stood, or where packages can be put when
  // there were none (after a leading "-C dir").
  size_t patternsAt = 0;
  // The flags among `others` that change the package set (with their values),
  // as written and in order, for `go list`.
  std::vector<std::string> listFlags;
};

// Splits the pass-through arguments as `go test` reads them: flags it knows
// (a value flag without "=" takes the next argument), then one run of
// package patterns; an unknown flag, "-args" or "--" ends the part where
// patterns can stand, and a later argument that is no flag belongs to the
// test binary.
GoTestArgSplit SplitGoTestArgs(std::span<const std::string> args);

// The -tags value `go test` builds with: that of the last -tags among go's
// own flags in `args` (the pass-through arguments), else that of the last
// "-tags=" item of `goflags` (the GOFLAGS setting, which the command line
// overrides); nullopt when neither names one.
std::optional<std::string> BuildTagsOf(std::span<const std::string> args, std::string_view goflags);

// The pass-through arguments with `packages` in place of the patterns.
std::vector<std::string> WithPackages(const GoTestArgSplit& split,
                                      std::span<const std::string> packages);

// The bytes an argument takes in a new process's argument area: the text, its
// NUL and the pointer to it.
size_t ArgBytes(std::string_view arg);

// Splits `items` in order into runs whose ArgBytes add up to at most
// `budget` each; an item larger than the budget is a run of its own.
std::vector<std::vector<std::string>> ChunkArgs(std::span<const std::string> items, size_t budget);

// How many bytes of packages (counted by ArgBytes) a `go test` child can be
// given besides `fixedArgs` and the environment: well under the system's
// limit on a new process's arguments and environment.
size_t PackageArgBudget(std::span<const std::string> fixedArgs);

}  // namespace plumet
