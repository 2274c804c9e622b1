// SPDX-License-Identifier: MIT
#include "git/gitstatus.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/lines.h"
#include "base/log.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace plumet {

namespace {

// Guards globalGitStatus, noGit and every run of git. Not recursive: no
// function that holds it calls another that takes it.
std::mutex globalGitStatusLock;
GitStatus globalGitStatus;
bool noGit = false;

// Makes sure the search for git has been made; once per process, whether it
// succeeded or not. The caller holds globalGitStatusLock.
void findGit() {
  if (noGit || !globalGitStatus.GitBinaryPath.empty()) return;
  auto path = LookPath("git");
  if (!path || path->empty()) {
    noGit = true;
    return;
  }
  globalGitStatus.GitBinaryPath = std::move(*path);
}

std::vector<std::string> gitArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back("git");
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Set for every git run: git fails instead of asking for a user name or
// password at the terminal (a checkout in a partial clone may fetch), so an
// unattended run never waits for an answer. Its output goes to pipes, so git
// never starts a pager; stdin is /dev/null.
const std::vector<std::string> kGitEnv{"GIT_TERMINAL_PROMPT=0"};

// The error of a run that started but exited non-zero ("exit status 128").
Error exitError(const ExitStatus& st) {
  return Error(ErrorKind::exec, st.Describe());
}

// Runs git with `args`, lock held by the caller; a non-zero exit is an error
// and the output is then dropped.
Result<std::string> runGitStdout(const std::vector<std::string>& args) {
  auto r =
      RunCollect(globalGitStatus.GitBinaryPath, gitArgv(args), CollectMode::StdoutOnly, kGitEnv);
  if (!r) return Fail(r.error());
  if (!r->status.Success()) return Fail(exitError(r->status));
  return std::move(r->out);
}

Error lineTooLong() {
  return Error(ErrorKind::parse, "bufio.Scanner: token too long");
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The stop test of the listing: the whole hash, or an abbreviation of it (at
// least 7 hexadecimal digits, SHA-1 or SHA-256) that it starts with. Branch
// names and other names never match.
bool isStopCommit(std::string_view hash, std::string_view afterCommit) {
  if (afterCommit.empty()) return false;
  if (hash == afterCommit) return true;
  if (afterCommit.size() < 7) return false;
  if (!std::all_of(afterCommit.begin(), afterCommit.end(), isHexDigit)) return false;
  if (hash.size() <= afterCommit.size()) return false;
  for (size_t i = 0; i < afterCommit.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(hash[i]) != lower(afterCommit[i])) return false;
  }
  return true;
}

}  // namespace

Result<bool> porcelainDirty(std::string_view out) {
  // Ordinary, renamed/copied and unmerged entries are changes to tracked
  // files; headers, untracked and ignored entries are not. The first change
  // decides, so a later line is never read.
  bool dirty = false;
  const LineStep st = ForEachLine(out, [&](std::string_view line) {
    if (line.empty()) return true;
    if (line[0] == '1' || line[0] == '2' || line[0] == 'u') {
      dirty = true;
      return false;
    }
    return true;
  });
  if (!dirty && st == LineStep::tooLong) return Fail(lineTooLong());
  return dirty;
}

Result<std::vector<GitBacktest>> parseGitBacktests(std::string_view out,
                                                   const std::string& afterCommit) {
  std::vector<GitBacktest> points;
  std::optional<Error> err;
  // A line that is too long ends the listing; what was read before it stands.
  ForEachLine(out, [&](std::string_view raw) {
    std::string_view line = TrimSpace(raw);
    // At most three fields split at single blanks; the third takes the rest.
    std::string_view fields[3];
    size_t n = 0;
    std::string_view rest = line;
    while (n < 2) {
      size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) break;
      fields[n++] = rest.substr(0, sp);
      rest.remove_prefix(sp + 1);
    }
    fields[n++] = rest;
    if (isStopCommit(fields[0], afterCommit)) return false;
    if (n < 3) {
      err = Error(ErrorKind::parse, fmt::format("unexpected git log line {}", Quote(line)));
      return false;
    }
    auto at = ParseInt(fields[1], 64);
    if (!at) {
      err = at.error();
      return false;
    }
    auto ct = ParseInt(fields[2], 64);
    if (!ct) {
      err = ct.error();
      return false;
    }
    points.push_back(GitBacktest{std::string(fields[0]), FromUnixLocal(*at), FromUnixLocal(*ct)});
    return true;
  });
  if (err) return Fail(std::move(*err));
  return points;
}

Result<std::string> GitBranchName() {
  std::lock_guard lock(globalGitStatusLock);
  findGit();
  if (noGit) return Fail(ErrNoGit());
  auto out = runGitStdout({"branch", "--show-current"});
  if (!out) return Fail(out.error());
  // Detached HEAD: git prints nothing, and the empty name is the answer.
  globalGitStatus.BranchName = std::string(TrimSpace(*out));
  return globalGitStatus.BranchName;
}

Result<bool> GitClean() {
  std::lock_guard lock(globalGitStatusLock);
  findGit();
  if (noGit) return Fail(ErrNoGit());
  auto out = runGitStdout({"status", "--porcelain=2"});
  if (!out) return Fail(out.error());
  auto dirty = porcelainDirty(*out);
  if (!dirty) return Fail(dirty.error());
  globalGitStatus.Clean = !*dirty;
  globalGitStatus.Dirty = *dirty;
  return !*dirty;
}

Result<std::string> GitCommitHash() {
  std::lock_guard lock(globalGitStatusLock);
  findGit();
  if (noGit) return Fail(ErrNoGit());
  auto out = runGitStdout({"log", "-n", "1", "--format=format:%H"});
  if (!out) return Fail(out.error());
  globalGitStatus.CommitHash = std::string(TrimSpace(*out));
  return globalGitStatus.CommitHash;
}

Result<bool> GitIsShallow() {
  std::lock_guard lock(globalGitStatusLock);
  findGit();
  if (noGit) return Fail(ErrNoGit());
  auto out = runGitStdout({"rev-parse", "--is-shallow-repository"});
  if (!out) return Fail(out.error());
  return TrimSpace(*out) == "true";
}

Result<GitStatus> GetGitStatus() {
  // Each query takes the lock itself; it is held here only for the copy.
  if (auto r = GitBranchName(); !r) return Fail(r.error());
  if (auto r = GitClean(); !r) return Fail(r.error());
  if (auto r = GitCommitHash(); !r) return Fail(r.error());
  std::lock_guard lock(globalGitStatusLock);
  return globalGitStatus;
}

Result<std::vector<GitBacktest>> GetGitBacktests(const Instant& since, int64_t maxEntries,
                                                 const std::string& afterCommit) {
  std::vector<std::string> args{"log"};
  if (!since.IsZero()) args.push_back("--since=" + FormatDate(since));
  if (maxEntries >= 1) {
    args.push_back("-n");
    args.push_back(std::to_string(maxEntries));
  }
  args.push_back("--format=%H %at %ct");

  // A stop commit git cannot resolve would never match, and the listing
  // would quietly take every commit: it is an error instead.
  if (!afterCommit.empty() && afterCommit[0] == '-') {
    return Fail(ErrorKind::generic,
                fmt::format("refusing stop commit {}: a commit name must not start with \"-\"",
                            Quote(afterCommit)));
  }

  std::lock_guard lock(globalGitStatusLock);
  findGit();
  if (noGit) return Fail(ErrNoGit());
  if (!afterCommit.empty()) {
    auto r = RunCollect(
        globalGitStatus.GitBinaryPath,
        gitArgv({"rev-parse", "--verify", "--end-of-options", afterCommit + "^{commit}"}),
        CollectMode::Combined, kGitEnv);
    if (!r)
      return Fail(Error(ErrorKind::exec, fmt::format("{}\n\n", r.error().message()), r.error()));
    if (!r->status.Success()) {
      return Fail(
          Error(ErrorKind::exec, fmt::format("{} names no commit: {}\n{}\n", Quote(afterCommit),
                                             r->status.Describe(), TrimSpace(r->out))));
    }
  }
  DefaultLogger().Debug("git history", {{"cmd", args}});

  auto r = RunCollect(globalGitStatus.GitBinaryPath, gitArgv(args), CollectMode::Separate, kGitEnv);
  if (!r)
    return Fail(Error(ErrorKind::exec, fmt::format("{}\n\n", r.error().message()), r.error()));
  if (!r->status.Success()) {
    return Fail(
        Error(ErrorKind::exec, fmt::format("{}\n{}{}\n", r->status.Describe(), r->out, r->err)));
  }

  return parseGitBacktests(r->out, afterCommit);
}

Result<GitStatus> GitCheckout(const std::string& hash) {
  // git would read such a name as an option (-f, --force, ...), so it never
  // reaches the command line.
  if (!hash.empty() && hash[0] == '-') {
    return Fail(ErrorKind::generic,
                fmt::format("refusing to check out {}: a commit name must not start with \"-\"",
                            Quote(hash)));
  }
  std::unique_lock lock(globalGitStatusLock);
  findGit();
  if (noGit) return Fail(ErrNoGit());
  // The trailing "--" makes git take the name as a commit or branch only; a
  // name that is also a file name must not restore that file and throw away
  // its local changes.
  auto r = RunCollect(globalGitStatus.GitBinaryPath, gitArgv({"checkout", hash, "--"}),
                      CollectMode::Combined, kGitEnv);
  if (!r)
    return Fail(Error(ErrorKind::exec, fmt::format("{}\n\n", r.error().message()), r.error()));
  if (!r->status.Success()) {
    return Fail(
        Error(ErrorKind::exec, fmt::format("{}\n{}\n", r->status.Describe(), TrimSpace(r->out))));
  }
  GitStatus st = globalGitStatus;
  st.CommitHash = hash;
  return st;
}

void backtestSortOldestFirst(std::vector<GitBacktest>& points) {
  std::sort(points.begin(), points.end(), [](const GitBacktest& a, const GitBacktest& b) {
    return a.CommitTime.Before(b.CommitTime);
  });
}

}  // namespace plumet
