// SPDX-License-Identifier: MIT
#include "run/go_list.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/io.h"
#include "base/process.h"
#include "run/sources.h"

namespace plumet {

namespace {

// One line per package with test files, or that go could not load.
constexpr std::string_view kListTemplate =
    "{{if or .TestGoFiles .XTestGoFiles .Error}}{{.ImportPath}}{{end}}";

}  // namespace

std::vector<std::string> goListArgs(const GoTestArgSplit& split) {
  std::vector<std::string> args{"list"};
  // A "-C dir" among them must come first, as it did for go test.
  args.insert(args.end(), split.listFlags.begin(), split.listFlags.end());
  args.insert(args.end(), {"-e", "-f", std::string(kListTemplate)});
  if (split.patterns.empty()) {
    args.emplace_back(".");
  } else {
    args.insert(args.end(), split.patterns.begin(), split.patterns.end());
  }
  return args;
}

Result<std::vector<std::string>> ListTestPackages(Logger& log, const GoTestArgSplit& split) {
  const std::vector<std::string> args = goListArgs(split);
  std::vector<std::string> argv{"go"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto found = LookPath("go");
  if (!found) return Fail(Wrap(found.error(), "go list: " + found.error().message()));
  log.Debug("running", {{"cmd", *found + " " + joinArgs(args)}});
  // Stopped with the tool when it is interrupted, like `go test`.
  auto ran = RunCollect(*found, argv, CollectMode::Separate, goChildEnv(), ProcessGroup::Own);
  if (!ran) return Fail(Wrap(ran.error(), "go list: " + ran.error().message()));
  if (!ran->err.empty()) (void)Stderr().Write(ran->err);
  if (!ran->status.Success()) {
    return Fail(ErrorKind::exec,
                fmt::format("'[{}]' failed with {}", joinArgs(argv), ran->status.code));
  }
  std::vector<std::string> pkgs;
  std::string_view out = ran->out;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) pkgs.emplace_back(line);
  }
  std::sort(pkgs.begin(), pkgs.end());
  pkgs.erase(std::unique(pkgs.begin(), pkgs.end()), pkgs.end());
  return pkgs;
}

}  // namespace plumet
