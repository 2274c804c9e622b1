// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plumet {

// Where the files of Go packages lie, as paths relative to the repository
// root: a package's directory comes from `go list` or, failing that, from
// the module path in the nearest go.mod.
class PackageFiles {
 public:
  // `root` is the repository root and `cwd` the directory `go test` ran in,
  // both absolute; go.mod is looked for from `cwd` upwards.
  PackageFiles(std::string root, std::string cwd);

  // Asks `go list` for the directories of `packages`; names that are no
  // plain import path (one a command line could take for an option, say)
  // are left out. Without `go`, or when it fails, nothing changes.
  void ListDirs(const std::vector<std::string>& packages);
  // Records `dir` (absolute) as the directory of package `pkg`.
  void SetDir(std::string pkg, std::string dir);

  // The path of `file` of package `pkg` relative to the root: `file` as a
  // test's output names it (a base name, a path relative to the package, or
  // absolute). nullopt when the directory is unknown or the file lies
  // outside the root.
  std::optional<std::string> Resolve(std::string_view pkg, std::string_view file) const;
  // A path relative to `cwd` (as the compiler prints it) relative to the root.
  std::optional<std::string> FromCwd(std::string_view path) const;

  // The repository root: `workspace` when not empty (GitHub's checkout),
  // else the nearest directory from `cwd` upwards that holds ".git", else
  // `cwd`.
  static std::string RepoRoot(std::string_view workspace, const std::string& cwd);

 private:
  std::optional<std::string> dirOf(std::string_view pkg) const;
  std::optional<std::string> underRoot(const std::string& absolute) const;

  std::string root_;
  std::string cwd_;
  std::map<std::string, std::string, std::less<>> dirs_;
  std::string modulePath_;  // from go.mod; empty: none found
  std::string moduleDir_;
};

// A file and line, as found in a test's output.
struct SourceLocation {
  std::string file;
  int line = 0;
};

// The first "name_test.go:N:" location at the start of a line of `output`
// (as t.Error and t.Log print them); else the first "/path/name_test.go:N"
// frame of a stack trace.
std::optional<SourceLocation> FindTestLocation(std::string_view output);
// The first "path.go:N:" location at the start of a line (compiler errors).
std::optional<SourceLocation> FindGoLocation(std::string_view output);

}  // namespace plumet
