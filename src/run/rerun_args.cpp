// SPDX-License-Identifier: MIT
#include "run/rerun_args.h"

#include <iterator>

#include <fmt/format.h>

#include "base/io.h"
#include "base/process.h"
#include "run/go_args.h"
#include "run/run_pattern.h"
#include "run/sources.h"

namespace plumet {

namespace {

// The go command stops reading its own flags at these; what follows belongs to the test binary, so
// a "-run" found there must be left alone.
bool endsFlags(std::string_view arg) {
  return arg == "--" || arg == "-args" || arg == "--args";
}

// The flag's value when `arg` (followed by `next`, if any) is that flag;
// `used` tells how many arguments it took.
bool isFlag(std::span<const std::string> args, size_t i, std::string_view name, size_t* used,
            std::string* value) {
  // Matching goes through the flag table's name, not the raw text, so the caller passes the bare
  // name, such as "run".
  const GoTestFlag* f = FindGoTestFlag(args[i]);
  if (f == nullptr || f->name != name) return false;
  const size_t eq = args[i].find('=');
  // The first "=" ends the name, so "-run=A=B" gives "A=B". Without one the next argument is the
  // value and both are used up; a flag at the very end uses one and leaves `value` untouched.
  if (eq != std::string::npos) {
    *used = 1;
    if (value != nullptr) *value = args[i].substr(eq + 1);
  } else if (i + 1 < args.size()) {
    *used = 2;
    if (value != nullptr) *value = args[i + 1];
  } else {
    *used = 1;
  }
  return true;
}

bool isTestName(std::string_view line) {
  // Result lines such as "ok", the package path and a time contain blanks, which no test name
  // does.
  if (line.empty() || line.find_first_of(" \t") != std::string_view::npos) return false;
  return line.starts_with("Test") || line.starts_with("Example") || line.starts_with("Fuzz");
}

}  // namespace

std::vector<std::string> RerunArgs(std::span<const std::string> args, const std::string& pkg,
                                   std::span<const std::string> fullNames) {
  const GoTestArgSplit split = SplitGoTestArgs(args);
  std::vector<std::string> out;
  out.reserve(split.others.size() + 3);
  size_t at = 0;  // where the packages go among the arguments kept
  bool binaryPart = false;
  for (size_t i = 0; i < split.others.size();) {
    const std::string& a = split.others[i];
    if (endsFlags(a)) binaryPart = true;  // the rest is the test binary's
    size_t used = 1;
    if (!binaryPart && (isFlag(split.others, i, "run", &used, nullptr) ||
                        isFlag(split.others, i, "count", &used, nullptr))) {
      i += used;
      continue;
    }
    // Counts only kept arguments, so dropped ones do not shift the insertion point. With "-v -run
    // A -short" and patternsAt 3, `at` ends as 1 and the result is "-v", the package, the two new
    // flags, "-short".
    if (i < split.patternsAt) at++;
    out.push_back(a);
    i++;
  }
  // The names "TestA/x" and "TestB" give "-run=^TestA$/^x$|^TestB$". `fullNames` must not be
  // empty, since an empty pattern restricts nothing.
  const std::string ours[] = {pkg, "-count=1", "-run=" + RunPatternFor(fullNames)};
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), std::begin(ours), std::end(ours));
  return out;
}

std::string UserRunPattern(std::span<const std::string> args) {
  const GoTestArgSplit split = SplitGoTestArgs(args);
  std::string value;
  for (size_t i = 0; i < split.others.size();) {
    if (endsFlags(split.others[i])) break;
    size_t used = 1;
    std::string v;
    if (isFlag(split.others, i, "run", &used, &v)) value = v;  // the last one counts
    // Steps over a separate value too, so the pattern after "-run" is not itself examined as a
    // flag.
    i += used;
  }
  return value;
}

std::vector<std::string> TestListArgs(std::span<const std::string> args, const std::string& pkg) {
  const GoTestArgSplit split = SplitGoTestArgs(args);
  std::vector<std::string> out{"test"};
  // A "-C dir" among them must come first, as it did for go test.
  out.insert(out.end(), split.listFlags.begin(), split.listFlags.end());
  std::string run = UserRunPattern(args);
  out.emplace_back("-vet=off");
  // An empty -run counts as none; "." matches every name.
  out.emplace_back("-list=" + (run.empty() ? std::string(".") : run));
  out.push_back(pkg);
  return out;
}

std::vector<std::string> ParseTestList(std::string_view out) {
  std::vector<std::string> names;
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    // The last line may lack a newline; consuming all that remains then ends the loop.
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (isTestName(line)) names.emplace_back(line);
  }
  return names;
}

Result<std::vector<std::string>> ListPackageTests(Logger& log, std::span<const std::string> args,
                                                  const std::string& pkg) {
  const std::vector<std::string> listArgs = TestListArgs(args, pkg);
  std::vector<std::string> argv{"go"};
  argv.insert(argv.end(), listArgs.begin(), listArgs.end());
  auto found = LookPath("go");
  if (!found) return Fail(Wrap(found.error(), "go test -list: " + found.error().message()));
  log.Debug("running", {{"cmd", *found + " " + joinArgs(listArgs)}});
  // Separate collection keeps go's messages out of the text parsed for names.
  auto ran = RunCollect(*found, argv, CollectMode::Separate, goChildEnv());
  if (!ran) return Fail(Wrap(ran.error(), "go test -list: " + ran.error().message()));
  // Forwarded before the exit status is checked, so the messages explaining a failure are shown as
  // well.
  if (!ran->err.empty()) (void)Stderr().Write(ran->err);
  if (!ran->status.Success()) {
    return Fail(ErrorKind::exec,
                fmt::format("'[{}]' failed with {}", joinArgs(argv), ran->status.code));
  }
  return ParseTestList(ran->out);
}

}  // namespace plumet
