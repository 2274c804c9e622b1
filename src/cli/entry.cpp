// SPDX-License-Identifier: MIT
#include "cli/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/run_mode.h"
#include "app/shard.h"
#include "app/shard_plan.h"
#include "app/test_ob.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/exit.h"
#include "base/instant.h"
#include "base/io.h"
#include "base/log.h"
#include "base/out_of_memory.h"
#include "base/quote.h"
#include "base/signals.h"
#include "base/strconv.h"
#include "base/terminal.h"
#include "cli/build_info.h"
#include "cli/preflight.h"
#include "summary/send_log.h"

namespace plumet {

namespace {

constexpr OptionKind S = OptionKind::String;
constexpr OptionKind B = OptionKind::Bool;

// name, environment variable, kind, string default, bool default, usage
constexpr OptionSpec kOptions[] = {
    {"post-url", "PLUMET_POST_URL", S, "", false, "url to POST JSON summary to"},
    {"progress", "PLUMET_PROGRESS", B, "", false, "log each test result"},
    {"plumet-conf", "PLUMET_CONF", S, ".plumet", false, "config file to read"},
    {"backtest-since", "", S, "", false,
     "checkout each git commit since yyyy-mm-dd and run tests, record backdated test results"},
    {"backtest-n", "", S, "", false,
     "checkout last N git commits and run tests, record backdated test results"},
    {"backtest-acommit", "", S, "", false,
     "checkout git commits after {hash} and run tests, record backdated test results"},
    {"backtest-one", "", S, "", false,
     "checkout {hash} and run tests, record backdated test results"},
    {"copy-out", "PLUMET_COPY_OUT", S, "", false, "path to capture subcommand `go test -json` to"},
    {"csv-out", "PLUMET_CSV_OUT", S, "", false, "path to write csv summary to (may end in .gz)"},
    {"json-out", "PLUMET_JSON_OUT", S, "", false, "path to write JSON summary to (may end in .gz)"},
    {"token", "PLUMET_TOKEN", S, "", false, "project token for test aggregator server"},
    {"plumet-verbose", "PLUMET_VERBOSE", B, "", false, "verbose debug logging of plumet itself"},
    {"plumet-jsonlog", "PLUMET_JSONLOG", B, "", false, "json logging of plumet itself"},
    {"i", "", S, "", false, "path to read capture of `go test -json` from"},
    {"igz", "", B, "", false, "un-gzip input"},
    {"insecure-ssl", "PLUMET_INSECURE", B, "", false, "allow insecure SSL connection"},
    {"version", "", B, "", false, "print version info and exit"},
    {"init", "", S, "", false, "set up .plumet config file with push-url"},
    {"send-logs", "PLUMET_SENDLOG", S, "never", false,
     "send logs to server for each test (never|error|always)"},
    {"junit-out", "PLUMET_JUNIT_OUT", S, "", false,
     "path to write JUnit XML report to (may end in .gz)"},
    {"md-out", "PLUMET_MD_OUT", S, "", false, "path to write Markdown summary to (may end in .gz)"},
    {"gha", "PLUMET_GHA", B, "", false,
     "GitHub Actions: annotate failed tests, append Markdown summary to GITHUB_STEP_SUMMARY"},
    {"pkg-lines", "PLUMET_PKG_LINES", B, "", false,
     "print each package's own lines as go test does (ok/FAIL, coverage, benchmarks)"},
    {"shard", "PLUMET_SHARD", S, "", false,
     "run only shard I/N (1-based) of the packages, split by recorded package times"},
    {"shard-times", "PLUMET_SHARD_TIMES", S, "", false,
     "path of earlier CSV or JSON summaries giving package times for -shard and -shard-plan, "
     "and test times: a running test over 3x its median (and 1s) is marked slow as by -slow "
     "(comma-separated list or glob, may end in .gz)"},
    {"shard-plan", "PLUMET_SHARD_PLAN", S, "", false,
     "print the plan for N shards as a GitHub Actions matrix and exit"},
    {"rerun-fails", "PLUMET_RERUN_FAILS", S, "0", false,
     "run failed tests again up to N times, reporting those that then pass as flaky"},
    {"rerun-fails-max", "PLUMET_RERUN_FAILS_MAX", S, "10", false,
     "rerun nothing when more than this many tests failed"},
    {"rerun-flaky", "PLUMET_RERUN_FLAKY", S, "pass", false,
     "whether a test that failed and then passed on a rerun passes or fails the run (pass|fail)"},
    {"status", "PLUMET_STATUS", S, "auto", false,
     "live status line on standard error: elapsed time, counts, running tests (auto|on|off; "
     "auto: on when standard error is a terminal, TERM is not dumb and CI is unset)"},
    {"color", "PLUMET_COLOR", S, "auto", false,
     "colour failures, passes and skips on standard output (auto|always|never; auto: when it "
     "is a terminal, off with NO_COLOR, on with CLICOLOR_FORCE)"},
    {"heartbeat", "PLUMET_HEARTBEAT", S, "", false,
     "when go test prints nothing for this long (e.g. 60s), name the running tests on standard "
     "error (default 60s without the status line, 0 off)"},
    {"slow", "PLUMET_SLOW", S, "", false,
     "name tests running longer than this (e.g. 30s) on the status line and in the heartbeat; "
     "without the status line, once each on standard error, also those over 3x their "
     "-shard-times median"},
    {"quiet", "PLUMET_QUIET", B, "", false,
     "print no log records below warning level; end with a one-line verdict on standard error"},
    {"verbose-output", "PLUMET_VERBOSE_OUTPUT", B, "", false,
     "print every test's output live as go test -v shows it (a -v passed to go test changes "
     "nothing, as go test -json already reports everything)"},
    {"run-tags", "PLUMET_RUN_TAGS", B, "", false,
     "record run facts (go version, platform, build tags, CI run, shard, backtest, package "
     "failures) as tags of the JSON summary"},
    {"strict", "PLUMET_STRICT", B, "", false,
     "check outputs, upload URL and git state before the run; exit 1 when an output, report or "
     "upload fails"},
};

// The name of the option `name` of kind `kind`, looked up in the table while
// compiling: a name the table lacks, or a lookup of the wrong kind, stops
// the build instead of failing at run time.
consteval std::string_view optionName(std::string_view name, OptionKind kind) {
  for (const OptionSpec& o : kOptions) {
    if (o.name == name && o.kind == kind) return o.name;
  }
  throw "no option of that name and kind in the option table";
}
consteval std::string_view stringOpt(std::string_view name) {
  return optionName(name, S);
}
consteval std::string_view boolOpt(std::string_view name) {
  return optionName(name, B);
}

// Fatal errors before the configured logger exists go through the default
// logger, which at that point is the classic one on standard error. The
// record's source location is the caller's.
[[noreturn]] void fail(const std::string& msg,
                       std::source_location loc = std::source_location::current()) {
  Fatal(msg, loc);
}

// Puts a placeholder on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no file or pipe the run opens later gets one of those
// numbers: console text and log records written to fd 1 would otherwise land
// in an output file or a pipe. The placeholder is /dev/null opened the wrong
// way round (write-only for input, read-only for output), so using the stream
// still fails as it did while it was closed.
void reserveStandardFds() {
  // Lower numbers are filled first and open() takes the lowest free number,
  // so each placeholder lands exactly on the descriptor it stands in for. It
  // stays open for the life of the process.
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      (void)::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    }
  }
}

// Applies the configuration file at `path` if it can be opened; a file that
// cannot be opened is no error, it just contributes nothing.
std::optional<Error> applyConfigFile(bflagset& flags, const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  FdReader reader(fd.Get());
  Status st = flags.ParseFile(reader);
  (void)fd.Close();
  if (!st) return st.error();
  return std::nullopt;
}

// Writes ".plumet" in the working directory as the one line naming `url`.
// Returns only on success.
void writeInitFile(const std::string& url) {
  // A line break would end the line early and let the rest of the value
  // become option lines of its own; no URL holds a control character.
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      fail(fmt::format(".plumet: refusing a url holding a control character: {}", Quote(url)));
    }
  }
  UniqueFd fd(::open(".plumet", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.Valid()) fail(fmt::format(".plumet: {}", ErrnoError("open .plumet", errno).message()));
  FdWriter w(fd.Get());
  if (Status s = w.Write(fmt::format("post-url={}\n", url)); !s) {
    fail(fmt::format(".plumet: {}", s.error().message()));
  }
  if (Status s = fd.Close(); !s) fail(fmt::format(".plumet: {}", s.error().message()));
  (void)Stdout().Write("wrote .plumet\n");
}

SendLogMode sendLogMode(const std::string& name) {
  const auto& table = sendLogNameToMode();
  auto it = table.find(name);
  if (it == table.end()) {
    fail(
        fmt::format("send-logs must be one of never, error, always (or err), got {}", Quote(name)));
  }
  return it->second;
}

// The sharding options, checked: a bad value, or sharding together with a
// capture to read or a backtest, ends the process.
ShardChoice shardChoice(const bflagset& flags, const std::string& planText,
                        const std::string& sourcePath, bool backtest) {
  ShardChoice c;
  c.timesPaths = flags.GetString(stringOpt("shard-times"));
  const std::string shardText = flags.GetString(stringOpt("shard"));
  if (!shardText.empty()) {
    Result<ShardSlot> slot = ParseShardSlot(shardText);
    if (!slot) fail(slot.error().message());
    c.shard = *slot;
  }
  if (!planText.empty()) {
    Result<int> n = ParseShardCount(planText);
    if (!n) fail(fmt::format("shard-plan: {}", n.error().message()));
    c.planCount = *n;
  }
  if (!c.shard && c.planCount == 0) return c;
  if (c.shard && c.planCount > 0) fail("shard and shard-plan cannot be used together");
  if (!sourcePath.empty()) fail("shard and shard-plan list packages to test; they cannot read -i");
  if (backtest) fail("shard and shard-plan cannot be used with the backtest options");
  return c;
}

// The rerun options, checked: a count that is not a whole number from 0 up,
// or a policy other than pass or fail, ends the process.
RerunSettings rerunSettings(const bflagset& flags) {
  RerunSettings r;
  auto count = [&](std::string_view name) {
    const std::string text = flags.GetString(name);
    Result<int64_t> n = ParseInt(text, 32, "Atoi");
    if (!n || *n < 0) {
      fail(fmt::format("{} must be a whole number from 0 up, got {}", name, Quote(text)));
    }
    return static_cast<int>(*n);
  };
  r.attempts = count(stringOpt("rerun-fails"));
  r.maxFailures = count(stringOpt("rerun-fails-max"));
  const std::string policy = flags.GetString(stringOpt("rerun-flaky"));
  if (policy == "pass") {
    r.flaky = FlakyPolicy::Pass;
  } else if (policy == "fail") {
    r.flaky = FlakyPolicy::Fail;
  } else {
    fail(fmt::format("rerun-flaky must be one of pass, fail, got {}", Quote(policy)));
  }
  return r;
}

// A span option: empty is `fallback`, otherwise a duration such as "60s" or
// "0" for none.
int64_t spanOption(const bflagset& flags, std::string_view name, int64_t fallback) {
  const std::string text = flags.GetString(name);
  if (text.empty()) return fallback;
  Result<int64_t> ns = ParseDuration(text);
  if (!ns) fail(fmt::format("{}: {}", name, ns.error().message()));
  return *ns;
}

// The console's looks from the options and from what the standard streams
// are: escape sequences only on a terminal or when asked for. The heartbeat
// is on by default only where tests may run while plumet waits (a `go test`
// child, or a stream on standard input), never for a capture file.
TerminalView terminalView(const bflagset& flags, bool quiet, bool liveSource) {
  const TerminalEnv env = TerminalEnv::FromProcess();
  Result<AutoSwitch> status = ParseAutoSwitch(flags.GetString(stringOpt("status")), "status");
  if (!status) fail(status.error().message());
  Result<AutoSwitch> color = ParseAutoSwitch(flags.GetString(stringOpt("color")), "color");
  if (!color) fail(color.error().message());
  TerminalView v;
  const bool stderrTerminal = IsTerminal(STDERR_FILENO);
  v.status = StatusWanted(*status, env, stderrTerminal);
  v.stdoutSameTerminal = SameTerminal(STDOUT_FILENO, STDERR_FILENO);
  v.color = ColorWanted(*color, env, IsTerminal(STDOUT_FILENO));
  constexpr int64_t kMinute = 60'000'000'000;
  v.heartbeatNs = spanOption(flags, stringOpt("heartbeat"), v.status || !liveSource ? 0 : kMinute);
  v.slowNs = spanOption(flags, stringOpt("slow"), 0);
  v.verdict = stderrTerminal || env.ci || quiet;
  v.verboseOutput = flags.GetBool(boolOpt("verbose-output"));
  return v;
}

}  // namespace

const char kUsageTrailer[] =
    "\n"
    "plumet consumes command line arguments it recognizes and passes everything\n"
    "else to underlying \"go test -json\"\n"
    "plumet stops at \"--\" and passes everything else (with previous uncaught\n"
    "options) to underlying \"go test\"\n"
    "\n"
    "config file is opt=value lines where opt is command line options without dash\n";

std::string VersionText(std::string_view version, std::string_view commit,
                        std::string_view buildDate) {
  if (!version.empty()) {
    return fmt::format("plumet version {}\n\t(commit {} build {})\n", version, commit, buildDate);
  }
  return fmt::format("plumet build {} (commit {})\n", buildDate, commit);
}

std::span<const OptionSpec> OptionTable() {
  return kOptions;
}

int Main(int argc, char** argv) {
  reserveStandardFds();
  HandleOutOfMemory();
  // A closed pipe is an ordinary write error of the output it belongs to.
  IgnoreSigpipe();
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);  // no argv[0]: no arguments

  // Registration, in table order.
  bflagset flags;
  flags.Register(OptionTable());

  // Priority 1 (lowest above the defaults): environment variables. The error
  // waits until the version request has had its chance.
  std::optional<Error> envErr;
  if (Status s = flags.EnvOrDefault(); !s) envErr = s.error();

  flags.out = &Stdout();

  // First argument pass: answers help and tells where the configuration is.
  if (ParsedArgs first = flags.ParseFlagsErr(args);
      first.err && first.err->Is(ErrorKind::usagePrinted)) {
    if (Status s = flags.out->Write(kUsageTrailer); !s) {
      fail(fmt::format("usage print wat, {}", s.error().message()));
    }
    return 0;
  }

  // Priority 2: the configuration file.
  const std::string confPath = flags.GetString(stringOpt("plumet-conf"));
  std::optional<Error> confErr = applyConfigFile(flags, confPath);

  // Priority 3 (highest): the arguments again, over the file's values.
  testOb ob;
  ParsedArgs second = flags.ParseFlagsErr(args);
  ob.args = std::move(second.remainder);

  if (flags.GetBool(boolOpt("version"))) {
    (void)Stdout().Write(VersionText(Version, GitCommit, BuildDate));
    return 0;
  }
  if (second.err) fail(fmt::format("flag parsing failed, {}", second.err->message()));
  if (envErr) fail(fmt::format("flag parsing bad env, {}", envErr->message()));
  if (std::string url = flags.GetString(stringOpt("init")); !url.empty()) {
    writeInitFile(url);
    return 0;
  }
  if (confErr) fail(fmt::format("{}: {}", confPath, confErr->message()));
  ob.sendLogMode = sendLogMode(flags.GetString(stringOpt("send-logs")));

  // From here on every record, fatal ones included, goes through this logger.
  // A shard plan keeps standard output for the plan alone.
  const std::string planText = flags.GetString(stringOpt("shard-plan"));
  const bool quiet = flags.GetBool(boolOpt("quiet"));
  ob.logger =
      slogBuild(flags.GetBool(boolOpt("plumet-verbose")), flags.GetBool(boolOpt("plumet-jsonlog")),
                planText.empty() ? nullptr : &Stderr(), quiet);
  SetDefaultLogger(ob.logger);

  ob.sourcePath = flags.GetString(stringOpt("i"));
  ob.sourceIsGzip = flags.GetBool(boolOpt("igz"));
  ob.copyOutPath = flags.GetString(stringOpt("copy-out"));
  ob.csvOutPath = flags.GetString(stringOpt("csv-out"));
  ob.jsonOutPath = flags.GetString(stringOpt("json-out"));
  ob.junitOutPath = flags.GetString(stringOpt("junit-out"));
  ob.mdOutPath = flags.GetString(stringOpt("md-out"));
  ob.gha = flags.GetBool(boolOpt("gha"));
  ob.pkgLines = flags.GetBool(boolOpt("pkg-lines"));
  ob.postURL = flags.GetString(stringOpt("post-url"));
  const bool insecure = flags.GetBool(boolOpt("insecure-ssl"));
  const std::string token = flags.GetString(stringOpt("token"));
  ob.showProgress = flags.GetBool(boolOpt("progress"));
  ob.rerun = rerunSettings(flags);
  const std::string since = flags.GetString(stringOpt("backtest-since"));
  const std::string afterCommit = flags.GetString(stringOpt("backtest-acommit"));
  const std::string oneHash = flags.GetString(stringOpt("backtest-one"));
  const std::string countText = flags.GetString(stringOpt("backtest-n"));

  // The count is checked in every mode, also when it will not be used.
  int32_t count = -1;
  if (!countText.empty()) {
    // Read as a 32-bit strconv.Atoi would read it.
    Result<int64_t> n = ParseInt(countText, 32, "Atoi");
    if (!n) fail(fmt::format("backtest-n must be an integer, {}", n.error().message()));
    count = static_cast<int32_t>(*n);
  }

  const ShardChoice shard =
      shardChoice(flags, planText, ob.sourcePath,
                  !oneHash.empty() || !since.empty() || count > 0 || !afterCommit.empty());

  ob.term = terminalView(flags, quiet, ob.sourcePath.empty() || ob.sourcePath == "-");
  if (flags.GetBool(boolOpt("run-tags"))) {
    RunTagInput in;
    if (shard.shard) in.shard = fmt::format("{}/{}", shard.shard->index, shard.shard->count);
    ob.runTags = in;
  }

  if (!token.empty()) ob.headers["Authorization"] = "Bearer " + token;
  ob.client.insecure = insecure;

  // What the run is asked to do is checked before any test runs.
  const bool backtest = !oneHash.empty() || !since.empty() || count > 0 || !afterCommit.empty();
  if (planText.empty()) {
    std::vector<NamedOutput> outputs{{"csv-out", ob.csvOutPath},
                                     {"json-out", ob.jsonOutPath},
                                     {"junit-out", ob.junitOutPath},
                                     {"md-out", ob.mdOutPath}};
    if (ob.sourcePath.empty()) outputs.insert(outputs.begin(), {"copy-out", ob.copyOutPath});
    if (const char* step = std::getenv("GITHUB_STEP_SUMMARY");
        ob.gha && step != nullptr && *step != '\0') {
      outputs.push_back({"GITHUB_STEP_SUMMARY", step});
    }
    if (auto dup = DuplicateOutputs(outputs)) fail(*dup);
    if (ob.sourcePath.empty()) WarnMisspeltOptions(*ob.logger, OptionTable(), args);
    ob.strict = flags.GetBool(boolOpt("strict"));
    if (ob.strict) {
      if (auto bad = StrictPreflight(StrictPlan{outputs, ob.postURL, backtest})) fail(*bad);
    }
  }

  return runMode(ob, RunModeChoice{oneHash, since, count, afterCommit, shard});
}

}  // namespace plumet
