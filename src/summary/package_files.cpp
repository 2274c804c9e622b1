// SPDX-License-Identifier: MIT
#include "summary/package_files.h"

#include <fcntl.h>

#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/io.h"
#include "base/process.h"

namespace plumet {

namespace fs = std::filesystem;

namespace {

// The size at which readSmallFile stops asking for more, 1,048,576 bytes.
constexpr size_t kMaxGoMod = 1 << 20;

// Gives back an empty string when the file cannot be opened, and what was read so far when a read
// fails, so a caller cannot tell these from an empty or short file. The size is checked before a
// read, so the result may exceed kMaxGoMod by less than one buffer.
std::string readSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return {};
  FdReader r(fd.Get());
  std::string out;
  char buf[8192];
  while (out.size() < kMaxGoMod) {
    auto n = r.Read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The module path of a go.mod's "module" line; empty when it has none.
std::string modulePathOf(std::string_view gomod) {
  while (!gomod.empty()) {
    size_t nl = gomod.find('\n');
    // Without a newline `nl` is npos and substr takes the rest, so an unterminated last line is
    // looked at too.
    std::string_view line = gomod.substr(0, nl);
    gomod.remove_prefix(nl == std::string_view::npos ? gomod.size() : nl + 1);
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    // The keyword must be followed by a blank: "modules x" is skipped, and the size check keeps
    // line[6] in range.
    if (!line.starts_with("module") || line.size() < 7 || (line[6] != ' ' && line[6] != '\t')) {
      continue;
    }
    line.remove_prefix(7);
    // The comment goes before the trimming, so the blanks in front of it go as well: `module
    // "example.com/m" // x` becomes `"example.com/m"` and then, unquoted, example.com/m. Trimming
    // also takes the carriage return of a CRLF line.
    if (size_t c = line.find("//"); c != std::string_view::npos) line = line.substr(0, c);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) {
      line.remove_prefix(1);
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '`') &&
        line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    return std::string(line);
  }
  return {};
}

// An import path `go list` can take as it is: no option, no pattern, no
// blanks or control characters.
bool plainImportPath(std::string_view p) {
  // A leading '-' would be read as an option, and "..." is the wildcard that makes `go list` match
  // many packages.
  if (p.empty() || p.front() == '-' || p.find("...") != std::string_view::npos) return false;
  for (char c : p) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so UTF-8 names are accepted.
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

// Reads up to nine leading digits into `line` and their count into `len`; what follows them is
// left to the caller. Nine digits reach at most 999,999,999, which fits an int.
bool digitsThenColon(std::string_view s, int& line, size_t& len) {
  size_t i = 0;
  long v = 0;
  while (i < s.size() && i < 9 && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
  if (i == 0) return false;
  line = static_cast<int>(v);
  len = i;
  return true;
}

// "file:N" at the start of `line` (after indentation), where the file ends
// in `suffix`; `after` is what must follow the number.
std::optional<SourceLocation> locationAtStart(std::string_view line, std::string_view suffix,
                                              std::string_view after) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  // The first match decides: in "    x_test.go:12: boom" the file is "x_test.go", the rest "12:
  // boom", and `after` is compared with ": boom".
  const size_t at = line.find(std::string(suffix) + ":");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view file = line.substr(0, at + suffix.size());
  // A bare suffix is no file name, and a blank before the suffix means that the line is prose
  // mentioning a file, not a location at its start.
  if (file.size() == suffix.size() || file.find_first_of(" \t") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(file.size() + 1);
  int n = 0;
  size_t len = 0;
  if (!digitsThenColon(rest, n, len) || n <= 0) return std::nullopt;
  if (!rest.substr(len).starts_with(after)) return std::nullopt;
  return SourceLocation{std::string(file), n};
}

// Calls `find` on one line after another, without its newline, and returns the first location it
// yields; later lines are not looked at.
template <typename Find>
std::optional<SourceLocation> firstLine(std::string_view text, Find find) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (auto loc = find(text.substr(0, nl))) return loc;
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return std::nullopt;
}

}  // namespace

// Both paths are normalised by their text alone, without resolving symbolic links, because
// underRoot later compares paths component by component.
PackageFiles::PackageFiles(std::string root, std::string cwd)
    : root_(fs::path(std::move(root)).lexically_normal().string()),
      cwd_(fs::path(std::move(cwd)).lexically_normal().string()) {
  std::error_code ec;
  // The walk ends at the nearest go.mod, even if that has no module line; modulePath_ then stays
  // empty and dirOf knows just the recorded directories. At the top, parent_path returns the
  // directory itself, which ends the loop.
  for (fs::path dir = cwd_;; dir = dir.parent_path()) {
    if (fs::exists(dir / "go.mod", ec)) {
      modulePath_ = modulePathOf(readSmallFile((dir / "go.mod").string()));
      moduleDir_ = dir.string();
      break;
    }
    if (dir == dir.parent_path()) break;
  }
}

void PackageFiles::ListDirs(const std::vector<std::string>& packages) {
  // With -e, a package that has errors does not make the whole listing fail.
  std::vector<std::string> argv{"go", "list", "-e", "-f", "{{.ImportPath}}\t{{.Dir}}"};
  for (const std::string& p : packages) {
    if (plainImportPath(p)) argv.push_back(p);
  }
  // The five fixed arguments alone mean that no name was usable; `go list` would then list the
  // package of the current directory instead.
  if (argv.size() == 5) return;
  auto go = LookPath("go");
  if (!go) return;
  // Never the network, and never the tool's own secrets.
  // Stopped with the tool when it is interrupted, like `go test`.
  auto r = RunCollect(*go, argv, CollectMode::StdoutOnly,
                      {"GOPROXY=off", "PLUMET_TOKEN", "PLUMET_POST_URL"}, ProcessGroup::Own);
  if (!r) return;
  std::string_view out = r->out;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    size_t tab = line.find('\t');
    // A package that was not found has an empty directory after the tab; leaving it out lets dirOf
    // fall back to the module path.
    if (tab == std::string_view::npos || tab + 1 == line.size()) continue;
    SetDir(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
  }
}

// A later call for the same package replaces the earlier directory.
void PackageFiles::SetDir(std::string pkg, std::string dir) {
  dirs_[std::move(pkg)] = std::move(dir);
}

// Recorded directories come first, since a package may lie outside the module; the go.mod rule is
// pure text and does not check that the directory exists.
std::optional<std::string> PackageFiles::dirOf(std::string_view pkg) const {
  if (auto it = dirs_.find(pkg); it != dirs_.end()) return it->second;
  if (modulePath_.empty()) return std::nullopt;
  if (pkg == modulePath_) return moduleDir_;
  // The slash check keeps example.com/mx from counting as part of example.com/m. With that module
  // in /w, example.com/m/a gives "/w" + "/a".
  if (pkg.starts_with(modulePath_) && pkg.size() > modulePath_.size() &&
      pkg[modulePath_.size()] == '/') {
    return moduleDir_ + std::string(pkg.substr(modulePath_.size()));
  }
  return std::nullopt;
}

// With root /w, /w/a/../b.go gives "b.go", while /x/c.go gives "../x/c.go" and so nullopt.
std::optional<std::string> PackageFiles::underRoot(const std::string& absolute) const {
  fs::path rel = fs::path(absolute).lexically_normal().lexically_relative(root_);
  if (rel.empty()) return std::nullopt;
  std::string s = rel.string();
  // Comparing with "../" rather than ".." keeps names such as "..data" inside the root.
  if (s == ".." || s.starts_with("../")) return std::nullopt;
  return s;
}

// An absolute `file` needs no package directory, so it resolves even for an unknown package.
std::optional<std::string> PackageFiles::Resolve(std::string_view pkg,
                                                 std::string_view file) const {
  if (file.starts_with('/')) return underRoot(std::string(file));
  auto dir = dirOf(pkg);
  if (!dir) return std::nullopt;
  return underRoot((fs::path(*dir) / file).string());
}

// With cwd /w/sub and root /w, "./a.go" gives "sub/a.go".
std::optional<std::string> PackageFiles::FromCwd(std::string_view path) const {
  if (path.starts_with('/')) return underRoot(std::string(path));
  return underRoot((fs::path(cwd_) / path).string());
}

// `workspace` is returned as given, without a look at the disk. For ".git" existence is enough, as
// it is a plain file in a linked worktree.
std::string PackageFiles::RepoRoot(std::string_view workspace, const std::string& cwd) {
  if (!workspace.empty()) return std::string(workspace);
  std::error_code ec;
  for (fs::path dir = fs::path(cwd).lexically_normal();; dir = dir.parent_path()) {
    if (fs::exists(dir / ".git", ec)) return dir.string();
    if (dir == dir.parent_path()) break;
  }
  return cwd;
}

// Makes two passes, so a logged location anywhere in the output wins over a stack frame printed
// before it.
std::optional<SourceLocation> FindTestLocation(std::string_view output) {
  auto logged = firstLine(
      output, [](std::string_view line) { return locationAtStart(line, "_test.go", ": "); });
  if (logged) return logged;
  // A stack frame: "\t/abs/dir/x_test.go:12 +0x55".
  return firstLine(output, [](std::string_view line) -> std::optional<SourceLocation> {
    // Nothing is asked of the text after the number here; the absolute path is what marks a frame.
    auto loc = locationAtStart(line, "_test.go", "");
    if (!loc || !loc->file.starts_with('/')) return std::nullopt;
    return loc;
  });
}

// The colon after the number may start a column or the message: "./a.go:7:2: undefined" gives
// "./a.go" and 7.
std::optional<SourceLocation> FindGoLocation(std::string_view output) {
  return firstLine(output, [](std::string_view line) { return locationAtStart(line, ".go", ":"); });
}

}  // namespace plumet
