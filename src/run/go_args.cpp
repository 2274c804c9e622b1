// SPDX-License-Identifier: MIT
#include "run/go_args.h"

#include <unistd.h>

#include <cstddef>
#include <optional>

namespace plumet {

namespace {

// name, takes a value, test binary flag, changes the package set
constexpr GoTestFlag kGoTestFlags[] = {
    // build flags
    {"C", true, false, true},
    {"a", false, false, false},
    {"asan", false, false, true},
    {"asmflags", true, false, false},
    {"buildmode", true, false, false},
    {"buildvcs", false, false, false},
    {"compiler", true, false, true},
    {"cover", false, false, false},
    {"covermode", true, false, false},
    {"coverpkg", true, false, false},
    {"debug-actiongraph", true, false, false},
    {"debug-runtime-trace", true, false, false},
    {"debug-trace", true, false, false},
    {"gccgoflags", true, false, false},
    {"gcflags", true, false, false},
    {"i", false, false, false},
    {"installsuffix", true, false, false},
    {"ldflags", true, false, false},
    {"linkshared", false, false, false},
    {"mod", true, false, true},
    {"modcacherw", false, false, false},
    {"modfile", true, false, true},
    {"msan", false, false, true},
    {"n", false, false, false},
    {"overlay", true, false, true},
    {"p", true, false, false},
    {"pgo", true, false, false},
    {"pkgdir", true, false, false},
    {"race", false, false, true},
    {"tags", true, false, true},
    {"toolexec", true, false, false},
    {"trimpath", false, false, false},
    {"work", false, false, false},
    {"x", false, false, false},
    // flags of go test itself
    {"c", false, false, false},
    {"exec", true, false, false},
    {"json", false, false, false},
    {"o", true, false, false},
    {"vet", true, false, false},
    // test binary flags
    {"bench", true, true, false},
    {"benchmem", false, true, false},
    {"benchtime", true, true, false},
    {"blockprofile", true, true, false},
    {"blockprofilerate", true, true, false},
    {"count", true, true, false},
    {"coverprofile", true, true, false},
    {"cpu", true, true, false},
    {"cpuprofile", true, true, false},
    {"failfast", false, true, false},
    {"fullpath", false, true, false},
    {"fuzz", true, true, false},
    {"fuzzminimizetime", true, true, false},
    {"fuzztime", true, true, false},
    {"list", true, true, false},
    {"memprofile", true, true, false},
    {"memprofilerate", true, true, false},
    {"mutexprofile", true, true, false},
    {"mutexprofilefraction", true, true, false},
    {"outputdir", true, true, false},
    {"parallel", true, true, false},
    {"run", true, true, false},
    {"short", false, true, false},
    {"shuffle", true, true, false},
    {"skip", true, true, false},
    {"timeout", true, true, false},
    {"trace", true, true, false},
    {"v", false, true, false},
};

enum class ArgKind { NonFlag, Terminator, Known, Unknown };

struct ArgClass {
  ArgKind kind;
  const GoTestFlag* flag = nullptr;
  bool hasValue = false;  // "-name=value"
};

// Reads one argument as go's command-line parser does: "--" ends the flags;
// "--x" is "-x"; "-", "---x" and "-=x" are no flags; a name is looked up
// before any "=".
ArgClass classify(std::string_view raw) {
  std::string_view arg = raw;
  if (arg.starts_with("--")) {
    if (arg == "--") return {ArgKind::Terminator};
    arg.remove_prefix(1);
  }
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-' || arg[1] == '=') {
    return {ArgKind::NonFlag};
  }
  std::string_view name = arg.substr(1);
  bool hasValue = false;
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    name = name.substr(0, eq);
    hasValue = true;
  }
  bool prefixed = false;
  if (name.starts_with("test.")) {
    name.remove_prefix(5);
    prefixed = true;
  }
  for (const GoTestFlag& f : kGoTestFlags) {
    if (f.name == name && (!prefixed || f.binary)) return {ArgKind::Known, &f, hasValue};
  }
  return {ArgKind::Unknown, nullptr, hasValue};
}

}  // namespace

std::span<const GoTestFlag> GoTestFlags() {
  return kGoTestFlags;
}

const GoTestFlag* FindGoTestFlag(std::string_view arg) {
  return classify(arg).flag;
}

GoTestArgSplit SplitGoTestArgs(std::span<const std::string> args) {
  GoTestArgSplit out;
  std::optional<size_t> at;  // where the first pattern stood
  size_t lead = 0;           // after a leading "-C dir"
  bool inPatterns = false;
  bool patternsDone = false;  // a later argument that is no flag is the test binary's
  bool afterBareUnknown = false;
  auto keepRest = [&](size_t from) {
    out.others.insert(out.others.end(), args.begin() + from, args.end());
  };
  for (size_t i = 0; i < args.size();) {
    const std::string& a = args[i];
    const ArgClass c = classify(a);
    const bool wasAfterBareUnknown = afterBareUnknown;
    afterBareUnknown = false;
    if (c.kind == ArgKind::Terminator) {
      keepRest(i);
      break;
    }
    if (c.kind == ArgKind::NonFlag) {
      if (!inPatterns && patternsDone) {
        // Possibly the value of the unknown flag before it: go reads on for
        // its own flags after it.
        if (wasAfterBareUnknown) {
          out.others.push_back(a);
          i++;
          continue;
        }
        keepRest(i);
        break;
      }
      if (!at) at = out.others.size();
      inPatterns = true;
      patternsDone = true;
      out.patterns.push_back(a);
      i++;
      continue;
    }
    inPatterns = false;
    if (c.kind == ArgKind::Unknown) {
      patternsDone = true;
      if (a == "-args" || a == "--args") {
        keepRest(i);
        break;
      }
      out.others.push_back(a);
      afterBareUnknown = !c.hasValue;
      i++;
      continue;
    }
    size_t n = c.flag->takesValue && !c.hasValue && i + 1 < args.size() ? 2 : 1;
    for (size_t k = i; k < i + n; k++) {
      out.others.push_back(args[k]);
      if (c.flag->packageSet) out.listFlags.push_back(args[k]);
    }
    // Packages can go right after a leading "-C dir", which must come first.
    if (i == 0 && c.flag->name == "C") lead = n;
    i += n;
  }
  out.patternsAt = at.value_or(lead);
  return out;
}

std::optional<std::string> BuildTagsOf(std::span<const std::string> args,
                                       std::string_view goflags) {
  // -tags changes the package set, so the split keeps it, with its value,
  // among the flags go itself reads; the test binary's arguments are left out.
  const GoTestArgSplit split = SplitGoTestArgs(args);
  std::optional<std::string> found;
  for (size_t i = 0; i < split.listFlags.size(); i++) {
    const std::string& a = split.listFlags[i];
    const ArgClass c = classify(a);
    if (c.kind != ArgKind::Known || c.flag->name != "tags") continue;
    if (c.hasValue) {
      found = a.substr(a.find('=') + 1);
    } else if (i + 1 < split.listFlags.size()) {
      found = split.listFlags[++i];
    }
  }
  if (found) return found;
  // GOFLAGS is a list of "-flag=value" items separated by white space.
  while (!goflags.empty()) {
    size_t start = goflags.find_first_not_of(" \t\n\r");
    if (start == std::string_view::npos) break;
    goflags.remove_prefix(start);
    size_t end = goflags.find_first_of(" \t\n\r");
    std::string_view item = goflags.substr(0, end);
    goflags.remove_prefix(end == std::string_view::npos ? goflags.size() : end);
    if (item.starts_with("--")) item.remove_prefix(1);
    if (item.starts_with("-tags=")) found = std::string(item.substr(6));
  }
  return found;
}

std::vector<std::string> WithPackages(const GoTestArgSplit& split,
                                      std::span<const std::string> packages) {
  std::vector<std::string> out;
  out.reserve(split.others.size() + packages.size());
  const auto at = split.others.begin() + static_cast<std::ptrdiff_t>(split.patternsAt);
  out.insert(out.end(), split.others.begin(), at);
  out.insert(out.end(), packages.begin(), packages.end());
  out.insert(out.end(), at, split.others.end());
  return out;
}

size_t ArgBytes(std::string_view arg) {
  return arg.size() + 1 + sizeof(char*);
}

std::vector<std::vector<std::string>> ChunkArgs(std::span<const std::string> items, size_t budget) {
  std::vector<std::vector<std::string>> out;
  size_t used = 0;
  for (const std::string& item : items) {
    const size_t b = ArgBytes(item);
    if (out.empty() || (used + b > budget && !out.back().empty())) {
      out.emplace_back();
      used = 0;
    }
    out.back().push_back(item);
    used += b;
  }
  return out;
}

size_t PackageArgBudget(std::span<const std::string> fixedArgs) {
  long argMax = ::sysconf(_SC_ARG_MAX);
  if (argMax <= 0) argMax = 128 * 1024;  // the least Linux gives
  size_t used = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) used += ArgBytes(*e);
  for (const std::string& a : fixedArgs) used += ArgBytes(a);
  // Half of the limit, so that what is not counted here (the program's
  // path, the alignment of the area) never makes it tight.
  const size_t half = static_cast<size_t>(argMax) / 2;
  return used < half ? half - used : 0;
}

}  // namespace plumet
