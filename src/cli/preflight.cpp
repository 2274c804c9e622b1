// SPDX-License-Identifier: MIT
#include "cli/preflight.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/quote.h"
#include "git/gitstatus.h"
#include "run/go_args.h"
#include "summary/url_rules.h"

namespace plumet {

namespace {

// Levenshtein distance kept in two rows: prev holds the costs for the first i-1 characters of `a`,
// cur those for the first i. Swapped letters cost two edits, so "cvs-out" against "csv-out" gives
// 2.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Reaching j characters of `b` from an empty `a` takes j insertions.
  for (size_t j = 0; j <= b.size(); j++) prev[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t subst = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
    }
    // The finished row becomes prev, which is why the result is read from prev; with an empty `a`
    // that is still the starting row, giving b.size().
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// The option name an argument spells: without its dashes and any "=value".
std::string_view flagName(std::string_view arg) {
  // `arg` must not be empty, since at least one character is removed; callers check for two
  // characters and a leading dash first. "--csv-out=x" yields "csv-out", and "--" yields an empty
  // name.
  arg.remove_prefix(arg.size() > 1 && arg[1] == '-' ? 2 : 1);
  return arg.substr(0, arg.find('='));
}

// The pointer leads into the caller's table and is valid only as long as that is.
const OptionSpec* findOption(std::span<const OptionSpec> table, std::string_view name) {
  for (const OptionSpec& o : table) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The path `pattern` names, with "%T" and "%H" put in alike for every output.
std::filesystem::path comparablePath(std::string pattern) {
  for (std::string_view ph : {"%T", "%H"}) {
    for (size_t at = pattern.find(ph); at != std::string::npos; at = pattern.find(ph, at + 2)) {
      pattern.replace(at, 2, ph == "%T" ? "\x01T" : "\x01H");
    }
  }
  // "out.csv" and "./out.csv" come out equal. Normalising is purely textual: symbolic links are
  // not resolved here, and a failed lookup of the current directory leaves the pattern relative.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(pattern, ec);
  if (ec) p = pattern;
  return p.lexically_normal();
}

std::string describe(const NamedOutput& o) {
  return o.option.starts_with("GITHUB_") ? o.option : "-" + o.option;
}

}  // namespace

// The result views the table's own name text, not a copy.
std::optional<std::string_view> MisspeltOption(std::span<const OptionSpec> table,
                                               std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-' || FindGoTestFlag(arg) != nullptr) return std::nullopt;
  const std::string_view name = flagName(arg);
  // Help words are not in the table, yet ParseFlagsErr answers them, so they are no misspelling.
  if (name.empty() || findOption(table, name) != nullptr || name == "h" || name == "help") {
    return std::nullopt;
  }
  std::optional<std::string_view> best;
  // One more than the largest distance accepted. Later matches must be strictly closer, so on a
  // tie the earlier table entry wins.
  size_t bestDistance = 3;
  for (const OptionSpec& o : table) {
    const size_t d = editDistance(name, o.name);
    // A short name is a few edits from almost anything: the edits must
    // leave most of both names as they are.
    if (d < bestDistance && d < std::min(name.size(), o.name.size())) {
      best = o.name;
      bestDistance = d;
    }
  }
  return best;
}

void WarnMisspeltOptions(Logger& log, std::span<const OptionSpec> table,
                         const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg == "--" || arg == "-args" || arg == "--args") return;
    if (arg.size() < 2 || arg[0] != '-') continue;
    const bool hasValue = arg.find('=') != std::string::npos;
    // The value of an option (the tool's or go's) is no option itself.
    if (const OptionSpec* o = findOption(table, flagName(arg))) {
      // Skipping the next word matches ParseFlagsErr, which takes it as the value even when it
      // starts with a dash; a bool option never takes one.
      if (o->kind == OptionKind::String && !hasValue) i++;
      continue;
    }
    if (const GoTestFlag* g = FindGoTestFlag(arg)) {
      if (g->takesValue && !hasValue) i++;
      continue;
    }
    if (auto near = MisspeltOption(table, arg)) {
      log.Warn(fmt::format("unknown option {} passed to go test; did you mean -{}?",
                           arg.substr(0, arg.find('=')), *near));
    }
  }
}

// Compares every pair of file outputs once and reports the first clash.
std::optional<std::string> DuplicateOutputs(const std::vector<NamedOutput>& outputs) {
  for (size_t i = 0; i < outputs.size(); i++) {
    if (outputs[i].pattern.empty() || outputs[i].pattern == "-") continue;
    const std::filesystem::path a = comparablePath(outputs[i].pattern);
    for (size_t j = i + 1; j < outputs.size(); j++) {
      if (outputs[j].pattern.empty() || outputs[j].pattern == "-") continue;
      const std::filesystem::path b = comparablePath(outputs[j].pattern);
      std::error_code ec;
      // Path equality catches files that do not exist yet; equivalent() also catches existing ones
      // reached through links. With `ec`, a missing file counts as no match instead of throwing.
      if (a == b || std::filesystem::equivalent(a, b, ec)) {
        return fmt::format("{} and {} name the same file {}: each output needs a path of its own",
                           describe(outputs[i]), describe(outputs[j]), Quote(outputs[j].pattern));
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> StrictPreflight(const StrictPlan& plan) {
  bool wantsHash = false;
  for (const NamedOutput& o : plan.outputs) {
    if (o.pattern.empty() || o.pattern == "-") continue;
    if (o.pattern.find("%H") != std::string::npos) wantsHash = true;
    std::filesystem::path dir = std::filesystem::path(o.pattern).parent_path();
    // A bare file name such as "out.csv" has no parent path and lands in the current folder.
    if (dir.empty()) dir = ".";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
      return fmt::format("strict: the folder of {} {} does not exist", describe(o),
                         Quote(o.pattern));
    }
    // Creating a file needs both write and search permission on its folder.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      return fmt::format("strict: the folder of {} {} is not writable", describe(o),
                         Quote(o.pattern));
    }
  }
  if (!plan.postURL.empty()) {
    Result<std::string> scheme = urlScheme(plan.postURL);
    if (!scheme || (*scheme != "http" && *scheme != "https") || schemeWithoutHost(plan.postURL)) {
      // The URL is redacted because the message may be shown or logged.
      return fmt::format("strict: post-url {} is no http or https URL with a host",
                         Quote(redactURL(plan.postURL)));
    }
  }
  // A backtest puts each commit's hash in; a single run needs the one of
  // the working tree.
  if (wantsHash && !plan.backtest) {
    Result<std::string> hash = GitCommitHash();
    // git can succeed and still print nothing, so an empty hash is refused too.
    if (!hash || hash->empty()) {
      return "strict: an output path holds %H, but there is no git commit to stand for it";
    }
  }
  if (plan.backtest) {
    // Only changes to tracked files count as unclean; porcelainDirty passes over untracked ones.
    Result<bool> clean = GitClean();
    if (!clean) {
      return fmt::format("strict: could not check that the working tree is clean, {}",
                         clean.error().message());
    }
    if (!*clean) {
      return "strict: the working tree has changes; a backtest checks out other commits and "
             "needs a clean tree";
    }
  }
  return std::nullopt;
}

}  // namespace plumet
