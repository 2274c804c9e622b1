// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// What the standard streams are attached to, and the policies that decide
// from it (and from the user's settings) whether escape sequences may be
// written: colour on standard output, a live status area on standard error.
namespace plumet {

// Whether `fd` is a terminal.
bool IsTerminal(int fd);
// Whether `a` and `b` are both terminals and the same one.
bool SameTerminal(int a, int b);
// The terminal's width in columns; nullopt when `fd` is no terminal or
// reports none.
std::optional<int> TerminalColumns(int fd);

// The values of the environment variables the policies read.
struct TerminalEnv {
  std::string noColor;        // NO_COLOR
  std::string cliColorForce;  // CLICOLOR_FORCE
  std::string term;           // TERM
  bool ci = false;            // CI is set and non-empty
  static TerminalEnv FromProcess();
};

// A setting that is decided from the surroundings unless the user fixes it.
enum class AutoSwitch { Auto, On, Off };
// Reads "auto", "always"/"on" and "never"/"off" (`what` names the option in
// the error).
Result<AutoSwitch> ParseAutoSwitch(std::string_view text, std::string_view what);

// Colour on standard output. A fixed setting wins; then NO_COLOR (non-empty)
// turns it off and CLICOLOR_FORCE (non-empty, not "0") turns it on; then it
// is off for TERM=dumb and under CI, and on when standard output is a
// terminal.
bool ColorWanted(AutoSwitch setting, const TerminalEnv& env, bool stdoutIsTerminal);
// The live status area on standard error: a fixed setting wins; auto means
// standard error is a terminal, TERM is not "dumb" and CI is unset.
bool StatusWanted(AutoSwitch setting, const TerminalEnv& env, bool stderrIsTerminal);

}  // namespace plumet
