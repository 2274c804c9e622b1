// SPDX-License-Identifier: MIT
#include "base/terminal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace plumet {

namespace {

// Turns descriptor checks and a snapshot of the environment into yes-or-no answers about escape
// sequences. FromProcess copies the variables through envText, which makes unset and empty the
// same. ColorWanted and StatusWanted then decide from their arguments alone, so the caller passes
// in what IsTerminal found.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

bool SameTerminal(int a, int b) {
  // Needed first: two descriptors on one regular file or on /dev/null would also compare equal
  // below.
  if (!IsTerminal(a) || !IsTerminal(b)) return false;
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  return sa.st_rdev == sb.st_rdev && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<int> TerminalColumns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return static_cast<int>(ws.ws_col);
}

TerminalEnv TerminalEnv::FromProcess() {
  TerminalEnv e;
  e.noColor = envText("NO_COLOR");
  e.cliColorForce = envText("CLICOLOR_FORCE");
  e.term = envText("TERM");
  e.ci = !envText("CI").empty();
  return e;
}

Result<AutoSwitch> ParseAutoSwitch(std::string_view text, std::string_view what) {
  // Empty text counts as auto; matching is exact, so "Always" ends in the error.
  if (text == "auto" || text.empty()) return AutoSwitch::Auto;
  if (text == "always" || text == "on") return AutoSwitch::On;
  if (text == "never" || text == "off") return AutoSwitch::Off;
  return Fail(ErrorKind::generic, std::string(what) +
                                      " must be auto, always (on) or never (off), got \"" +
                                      std::string(text) + "\"");
}

bool ColorWanted(AutoSwitch setting, const TerminalEnv& env, bool stdoutIsTerminal) {
  if (setting != AutoSwitch::Auto) return setting == AutoSwitch::On;
  if (!env.noColor.empty()) return false;
  // CLICOLOR_FORCE=1 colours even a pipe under CI, but with NO_COLOR=1 also set the line above has
  // already returned false.
  if (!env.cliColorForce.empty() && env.cliColorForce != "0") return true;
  if (env.term == "dumb" || env.ci) return false;
  return stdoutIsTerminal;
}

bool StatusWanted(AutoSwitch setting, const TerminalEnv& env, bool stderrIsTerminal) {
  if (setting != AutoSwitch::Auto) return setting == AutoSwitch::On;
  // NO_COLOR and CLICOLOR_FORCE have no say here.
  return stderrIsTerminal && env.term != "dumb" && !env.ci;
}

}  // namespace plumet
