// SPDX-License-Identifier: MIT
#include "cli/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/lines.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace plumet {

namespace {

Error parseError(std::string message) {
  return Error(ErrorKind::parse, std::move(message));
}

// The first of `flags` named `name` (a later one of the same name is never
// found), and its index through `index` when that is not null.
const bflag* findFlag(const std::vector<bflag>& flags, std::string_view name, size_t* index) {
  for (size_t i = 0; i < flags.size(); i++) {
    if (flags[i].name == name) {
      if (index != nullptr) *index = i;
      return &flags[i];
    }
  }
  return nullptr;
}

[[noreturn]] void unknownFlag() {
  std::fputs("panic: get unknown flag\n", stderr);
  std::abort();
}

}  // namespace

void usort::Sort() {
  std::sort(parts.begin(), parts.end(),
            [](const usagePart& a, const usagePart& b) { return a.ord < b.ord; });
}

void bflagset::StringFlag(std::string name, std::string envvar, std::string defaultValue,
                          std::string usage) {
  stringflags.push_back(bflag{std::move(name), std::move(envvar), std::move(usage), ord});
  stringdefaults.push_back(std::move(defaultValue));
  ord++;
}

void bflagset::BoolFlag(std::string name, std::string envvar, bool defaultValue,
                        std::string usage) {
  boolflags.push_back(bflag{std::move(name), std::move(envvar), std::move(usage), ord});
  booldefaults.push_back(defaultValue);
  ord++;
}

void bflagset::Register(std::span<const OptionSpec> table) {
  for (const OptionSpec& o : table) {
    if (o.kind == OptionKind::Bool) {
      BoolFlag(std::string(o.name), std::string(o.envvar), o.boolDefault, std::string(o.usage));
    } else {
      StringFlag(std::string(o.name), std::string(o.envvar), std::string(o.stringDefault),
                 std::string(o.usage));
    }
  }
}

const bflag* bflagset::findBool(std::string_view name, size_t* index) const {
  return findFlag(boolflags, name, index);
}

const bflag* bflagset::findString(std::string_view name, size_t* index) const {
  return findFlag(stringflags, name, index);
}

Status bflagset::EnvOrDefault() {
  boolvals.clear();
  stringvals.clear();
  // An unset variable and an empty one are alike: both leave the default.
  auto envValue = [](const std::string& var) -> std::string_view {
    if (var.empty()) return {};
    const char* v = std::getenv(var.c_str());
    return v == nullptr ? std::string_view() : std::string_view(v);
  };
  for (size_t i = 0; i < boolflags.size(); i++) {
    const bflag& f = boolflags[i];
    std::string_view v = envValue(f.envvar);
    if (v.empty()) {
      boolvals[f.name] = booldefaults[i];
      continue;
    }
    Result<bool> b = parseBool(v);
    if (!b) {
      return Fail(
          parseError(fmt::format("env {} has bad bool string {}", Quote(f.envvar), Quote(v))));
    }
    boolvals[f.name] = *b;
  }
  for (size_t i = 0; i < stringflags.size(); i++) {
    const bflag& f = stringflags[i];
    std::string_view v = envValue(f.envvar);
    stringvals[f.name] = v.empty() ? stringdefaults[i] : std::string(v);
  }
  return {};
}

Status bflagset::ParseFile(Reader& fin) {
  // A line over the limit or a failing read ends the input silently: the
  // lines before it stay recorded.
  LineReader lines(fin);
  int lineNo = 0;
  while (std::optional<std::string_view> next = lines.Next()) {
    lineNo++;
    // Blank lines and comments count for the line numbers only.
    std::string_view line = TrimSpace(*next);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Fail(parseError(fmt::format(":{} no '='", lineNo)));
    }
    std::string_view name = TrimSpace(line.substr(0, eq));
    std::string_view value = TrimSpace(line.substr(eq + 1));
    // Only an option's own name selects it: an environment-variable name or
    // an empty name is as unknown as any other word.
    if (findBool(name, nullptr) != nullptr) {
      Result<bool> b = parseBool(value);
      if (!b) {
        return Fail(parseError(
            fmt::format(":{} {} got invalid bool string {}", lineNo, name, Quote(value))));
      }
      boolvals[std::string(name)] = *b;
    } else if (findString(name, nullptr) != nullptr) {
      stringvals[std::string(name)] = std::string(value);
    } else {
      return Fail(parseError(fmt::format(":{} {} did not match any flags", lineNo, name)));
    }
  }
  return {};
}

ParsedArgs bflagset::ParseFlagsErr(const std::vector<std::string>& args) {
  ParsedArgs r;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    // "-" alone and one-letter words are no options: passed through as is.
    if (arg.size() < 2) {
      r.remainder.push_back(arg);
      continue;
    }
    // Everything after "--" belongs to the wrapped command, unread.
    if (arg == "--") {
      r.remainder.insert(r.remainder.end(), args.begin() + static_cast<ptrdiff_t>(i) + 1,
                         args.end());
      return r;
    }
    if (arg[0] != '-') {
      r.remainder.push_back(arg);
      continue;
    }
    // One dash or two mean the same; "=value" may follow the name.
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    size_t idx = 0;
    if (findBool(name, &idx) != nullptr) {
      // A bare bool option flips its default; it never takes the next word.
      bool v = !booldefaults[idx];
      if (value) {
        Result<bool> b = parseBool(*value);
        if (!b) {
          return ParsedArgs{
              {}, parseError(fmt::format("{} got invalid bool string {}", arg, Quote(*value)))};
        }
        v = *b;
      }
      boolvals[std::string(name)] = v;
    } else if (findString(name, nullptr) != nullptr) {
      std::string v;
      if (value) {
        v = std::string(*value);
      } else if (i + 1 < args.size()) {
        v = args[++i];
      } else {
        return ParsedArgs{
            {}, parseError(fmt::format("flag {} expacts a value but was at end", Quote(arg)))};
      }
      stringvals[std::string(name)] = std::move(v);
    } else if (name == "h" || name == "help") {
      // Help is answered and the reading goes on: later arguments still count.
      (void)WriteUsage(out);
      r.err = ErrUsagePrinted();
    } else {
      r.remainder.push_back(arg);  // an option of the wrapped command
    }
  }
  return r;
}

Status bflagset::WriteUsage(Writer* fout) {
  Writer& w = fout != nullptr ? *fout : Stdout();
  auto envClause = [](const bflag& f) {
    return f.envvar.empty() ? std::string() : fmt::format(" (env: {})", f.envvar);
  };
  usort lines;
  for (size_t i = 0; i < stringflags.size(); i++) {
    const bflag& f = stringflags[i];
    std::string def = stringdefaults[i].empty() ? std::string()
                                                : fmt::format(" (default: {})", stringdefaults[i]);
    lines.parts.push_back(
        {f.ord, fmt::format("-{} X\t{}{}{}", f.name, f.usage, def, envClause(f))});
  }
  for (size_t i = 0; i < boolflags.size(); i++) {
    const bflag& f = boolflags[i];
    const char* def = booldefaults[i] ? " (default true)" : "";
    lines.parts.push_back(
        {f.ord, fmt::format("-{} t|f\t{}{}{}", f.name, f.usage, def, envClause(f))});
  }
  lines.Sort();
  if (!UsagePrefix.empty()) {
    if (Status s = w.Write(UsagePrefix); !s) return s;
  }
  for (const usagePart& p : lines.parts) {
    if (Status s = w.Write(p.text + "\n"); !s) return s;
  }
  if (!UsageSuffix.empty()) {
    if (Status s = w.Write(UsageSuffix); !s) return s;
  }
  return {};
}

std::string bflagset::GetString(std::string_view name) const {
  if (auto it = stringvals.find(name); it != stringvals.end()) return it->second;
  size_t idx = 0;
  if (findString(name, &idx) == nullptr) unknownFlag();
  return stringdefaults[idx];
}

bool bflagset::GetBool(std::string_view name) const {
  if (auto it = boolvals.find(name); it != boolvals.end()) return it->second;
  size_t idx = 0;
  if (findBool(name, &idx) == nullptr) unknownFlag();
  return booldefaults[idx];
}

}  // namespace plumet
