// SPDX-License-Identifier: MIT
#include "server/options.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/strconv.h"

namespace plumet::server {

namespace {

// Decides how apply parses a value, and whether an argument must supply one: a Bool may stand
// alone.
enum class Kind { String, Bool, Int, Size };

// One row of the option table; its texts are null-terminated literals and are never null.
struct ServerOption {
  const char* name;
  // Empty means that no variable is read and the usage text shows none.
  const char* env;
  Kind kind;
  // Written as a user would type it and parsed by the same code. Empty leaves the member's
  // initializer in ServerOptions; otherwise this text overrides that initializer, so a changed
  // default belongs here too.
  const char* def;
  const char* usage;
};

// One table drives parsing, the variables and the usage text.
constexpr ServerOption kOptions[] = {
    {"db", "PLUMET_SERVER_DB", Kind::String, "sqlite:plumet-results.db",
     "database: sqlite:PATH or postgres://..."},
    {"listen", "PLUMET_SERVER_LISTEN", Kind::String, "127.0.0.1:8080", "address:port to serve on"},
    {"read-token", "PLUMET_SERVER_READ_TOKEN", Kind::String, "",
     "token that reading pages and the API asks for (needed off loopback unless -public-read)"},
    {"public-read", "PLUMET_SERVER_PUBLIC_READ", Kind::Bool, "",
     "let anyone read on a non-loopback address"},
    {"base-url", "PLUMET_SERVER_BASE_URL", Kind::String, "",
     "URL the server is reached at, for links in upload answers (default: from the request)"},
    {"max-body", "PLUMET_SERVER_MAX_BODY", Kind::Size, "256M",
     "largest upload accepted, in bytes (suffix K, M or G)"},
    {"keep-runs", "PLUMET_SERVER_KEEP_RUNS", Kind::Int, "0",
     "keep the newest N runs of each project (0: all)"},
    {"keep-days", "PLUMET_SERVER_KEEP_DAYS", Kind::Int, "0",
     "keep runs uploaded in the last D days (0: all)"},
    {"keep-log-days", "PLUMET_SERVER_KEEP_LOG_DAYS", Kind::Int, "0",
     "keep test logs of runs uploaded in the last D days (0: as long as the run)"},
    {"max-log", "PLUMET_SERVER_MAX_LOG", Kind::Size, "64K",
     "longest test log stored, in bytes; longer ones are cut (0: no limit)"},
    {"prune-every", "PLUMET_SERVER_PRUNE_EVERY", Kind::Int, "60",
     "seconds between retention passes while serving"},
    {"label", "PLUMET_SERVER_LABEL", Kind::String, "", "label of a new token (token add)"},
    {"verbose", "PLUMET_SERVER_VERBOSE", Kind::Bool, "", "debug logging"},
    {"jsonlog", "PLUMET_SERVER_JSONLOG", Kind::Bool, "", "JSON log lines"},
    {"version", "", Kind::Bool, "", "print version info and exit"},
};

Result<int64_t> parseCount(std::string_view name, std::string_view v) {
  auto n = ParseInt(v, 64);
  // Text that is no number and a negative number get the same answer.
  if (!n || *n < 0) {
    return Fail(ErrorKind::parse,
                fmt::format("invalid value \"{}\" for -{}: want a whole number >= 0", v, name));
  }
  return *n;
}

// The suffix becomes a shift by a power of two: "64K" is 64 << 10 = 65536, and no suffix means
// plain bytes.
Result<int64_t> parseSize(std::string_view name, std::string_view v) {
  int shift = 0;
  if (!v.empty()) {
    switch (v.back()) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        break;
    }
  }
  // ParseInt must see the digits alone.
  if (shift != 0) v.remove_suffix(1);
  auto n = ParseInt(v, 64);
  // The limit, 4294967295, applies to the number before the shift. Even with the largest shift,
  // 30, the result stays below 2^62 and cannot overflow.
  if (!n || *n < 0 || *n > (INT64_MAX >> 31)) {
    return Fail(
        ErrorKind::parse,
        fmt::format("invalid value \"{}\" for -{}: want bytes, e.g. 1048576 or 256M", v, name));
  }
  return *n << shift;
}

// Parses by kind, then stores by name. A new row in kOptions also needs its line here: a name that
// matches none of them is parsed and dropped without an error.
Status apply(ServerOptions& o, const ServerOption& opt, std::string_view v) {
  const std::string_view n = opt.name;
  if (opt.kind == Kind::Bool) {
    auto b = parseBool(v);
    if (!b)
      return Fail(ErrorKind::parse, fmt::format("invalid boolean value \"{}\" for -{}", v, n));
    if (n == "public-read") o.publicRead = *b;
    if (n == "verbose") o.verbose = *b;
    if (n == "jsonlog") o.jsonLog = *b;
    if (n == "version") o.version = *b;
    return {};
  }
  if (opt.kind == Kind::Int || opt.kind == Kind::Size) {
    // Both parsers return Result<int64_t>, so counts and sizes share the assignments below.
    auto x = opt.kind == Kind::Int ? parseCount(n, v) : parseSize(n, v);
    if (!x) return Fail(x.error());
    if (n == "max-body") o.maxBody = *x;
    if (n == "keep-runs") o.keepRuns = *x;
    if (n == "keep-days") o.keepDays = *x;
    if (n == "keep-log-days") o.keepLogDays = *x;
    if (n == "max-log") o.maxLogBytes = *x;
    if (n == "prune-every") o.pruneEvery = *x;
    return {};
  }
  // The options own their text, so they do not depend on the lifetime of the arguments or the
  // environment.
  std::string s(v);
  if (n == "db") o.db = s;
  if (n == "listen") o.listen = s;
  if (n == "read-token") o.readToken = s;
  if (n == "base-url") o.baseURL = s;
  if (n == "label") o.label = s;
  return {};
}

// Returns a pointer into the constant table, valid for the whole run, or null for an unknown name.
// Only exact names match; there are no abbreviations.
const ServerOption* find(std::string_view name) {
  for (const ServerOption& s : kOptions) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

}  // namespace

Result<ServerOptions> ParseServerOptions(const std::vector<std::string>& args) {
  ServerOptions o;
  // Lowest first: the defaults, then the variables, then the arguments.
  for (const ServerOption& s : kOptions) {
    // An empty default is skipped, not applied, so the boolean parser is not handed an empty text.
    if (*s.def != '\0') {
      if (auto st = apply(o, s, s.def); !st) return Fail(st.error());
    }
  }
  for (const ServerOption& s : kOptions) {
    if (*s.env == '\0') continue;
    const char* v = std::getenv(s.env);
    // A variable set to nothing counts as unset and cannot clear a default; an argument such as
    // "-db=" can.
    if (v == nullptr || *v == '\0') continue;
    if (auto st = apply(o, s, v); !st) {
      // The inner message names the option only, so the variable is put in front to show where the
      // value came from.
      return Fail(ErrorKind::parse, fmt::format("{}: {}", s.env, st.error().message()));
    }
  }
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // An empty argument and a lone "-" are words too, and after "--" everything is.
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      o.words.emplace_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    // One dash or two mean the same: "-db" and "--db" both give "db".
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view name = a, value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    }
    // Help is not in the table, so it is caught before the lookup. Parsing goes on, and a later
    // bad option still fails the call.
    if (name == "h" || name == "help") {
      o.help = true;
      continue;
    }
    const ServerOption* opt = find(name);
    if (opt == nullptr) {
      return Fail(ErrorKind::parse, fmt::format("flag provided but not defined: -{}", name));
    }
    if (!hasValue) {
      // A Bool does not take the next argument: in "-verbose serve" the word "serve" remains the
      // command. Turning one off needs the "-verbose=false" form.
      if (opt->kind == Kind::Bool) {
        value = "true";
      } else {
        if (i + 1 >= args.size()) {
          return Fail(ErrorKind::parse, fmt::format("flag needs an argument: -{}", name));
        }
        // The next argument is taken even if it starts with a dash, so "-label -x" sets the label
        // "-x"; the increment keeps it from being read again as an option.
        value = args[++i];
      }
    }
    // Values are applied in order, so the last of several uses of an option wins.
    if (auto st = apply(o, *opt, value); !st) return Fail(st.error());
  }
  return o;
}

std::string ServerUsage() {
  std::string out =
      "Usage: plumet-server [options] COMMAND\n"
      "\n"
      "The results server for plumet: stores uploaded summary documents and shows\n"
      "history, flaky tests, slow tests and comparisons as pages and a JSON API.\n"
      "\n"
      "Commands:\n"
      "  serve                   serve uploads (POST /api/v1/upload) and pages\n"
      "  project add NAME        add a project and print its first upload token\n"
      "  project list            list projects\n"
      "  token add PROJECT       print a new upload token for PROJECT\n"
      "  token list PROJECT      list the tokens of PROJECT (ids, labels, state)\n"
      "  token revoke ID         revoke the token with that id\n"
      "  prune                   apply the retention options once and exit\n"
      "\n"
      "Options:\n";
  // Follows the table's order, so a new row appears here by itself. For "max-log" the first line
  // is "  -max-log value", and the next ends in (default "64K") [$PLUMET_SERVER_MAX_LOG].
  for (const ServerOption& s : kOptions) {
    const bool isBool = s.kind == Kind::Bool;
    out += fmt::format("  -{}{}\n", s.name, isBool ? "" : " value");
    out += fmt::format("    \t{}", s.usage);
    // Options with an empty default or no variable leave that part out.
    if (*s.def != '\0') out += fmt::format(" (default \"{}\")", s.def);
    if (*s.env != '\0') out += fmt::format(" [${}]", s.env);
    out += '\n';
  }
  return out;
}

}  // namespace plumet::server
