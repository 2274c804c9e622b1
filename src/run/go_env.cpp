// SPDX-License-Identifier: MIT
#include "run/go_env.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "run/sources.h"

namespace plumet {

// Asks the go command for four settings and turns its line-by-line answer into a GoEnvFacts by
// position, so the names in argv and the fields must keep the same order. A missing go, a failed
// run and a wrong line count each become an error that starts with "go env".
Result<GoEnvFacts> QueryGoEnv(Logger& log) {
  const std::vector<std::string> argv{"go", "env", "GOVERSION", "GOOS", "GOARCH", "GOFLAGS"};
  auto found = LookPath("go");
  if (!found) return Fail(Wrap(found.error(), "go env: " + found.error().message()));
  log.Debug("running", {{"cmd", *found + " " + joinArgs({argv.begin() + 1, argv.end()})}});
  auto ran = RunCollect(*found, argv, CollectMode::Separate, goChildEnv());
  if (!ran) return Fail(Wrap(ran.error(), "go env: " + ran.error().message()));
  if (!ran->status.Success()) {
    std::string_view err = ran->err;
    err = err.substr(0, err.find('\n'));
    return Fail(ErrorKind::exec, fmt::format("go env: {}: {}", ran->status.Describe(), err));
  }
  // One line per variable asked for, in order; an unset one is an empty line.
  std::vector<std::string> lines;
  std::string_view out = ran->out;
  // The output "go1.19.8\nlinux\namd64\n\n" gives four lines, the last one empty; a final line
  // without LF counts too.
  while (!out.empty()) {
    size_t nl = out.find('\n');
    lines.emplace_back(out.substr(0, nl));
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
  }
  // The 2 leaves out "go" and "env"; without this check lines[3] could read past the end.
  if (lines.size() != argv.size() - 2) {
    return Fail(ErrorKind::exec,
                fmt::format("go env: {} lines for {} variables", lines.size(), argv.size() - 2));
  }
  return GoEnvFacts{lines[0], lines[1], lines[2], lines[3]};
}

}  // namespace plumet
