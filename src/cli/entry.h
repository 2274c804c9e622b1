// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cli/options.h"

namespace plumet {

// The process entry: resolves the options, answers usage, version and init,
// builds the logger and the run context and runs one run mode. Returns the
// exit status (or ends the process itself on a fatal error).
int Main(int argc, char** argv);

// The tool's options in registration order; their position is their
// registration number and the order of the usage lines.
std::span<const OptionSpec> OptionTable();

// The fixed text written after the option lines when usage is asked for.
extern const char kUsageTrailer[];

// The text printed for -version: with a release version "plumet version V"
// and a second line with commit and build date, else one line with the build
// date first.
std::string VersionText(std::string_view version, std::string_view commit,
                        std::string_view buildDate);

}  // namespace plumet
