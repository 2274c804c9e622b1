// SPDX-License-Identifier: MIT
#include "git/gitstatus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/instant.h"
#include "support/testutil.h"

namespace plumet {
namespace {

using testing::Git;
using testing::ScopedEnv;
using testing::TempDir;

// The git functions work in the current directory: step into `dir` for the
// scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// A repository on branch main, with commits whose times the test chooses.
class Repo {
 public:
  Repo() {
    Git(dir.path(), {"init", "-q", "-b", "main"});
    Git(dir.path(), {"config", "user.name", "Test"});
    Git(dir.path(), {"config", "user.email", "test@example.com"});
    Git(dir.path(), {"config", "commit.gpgsign", "false"});
  }
  // Writes `file` and commits everything with author time `at` and committer
  // time `ct` (seconds since the epoch). Returns the full hash.
  std::string Commit(const std::string& file, const std::string& content, int64_t at, int64_t ct) {
    dir.Write(file, content);
    Git(dir.path(), {"add", "-A"});
    Git(dir.path(), {"commit", "-q", "-m", "change " + file},
        {{"GIT_AUTHOR_DATE", "@" + std::to_string(at) + " +0000"},
         {"GIT_COMMITTER_DATE", "@" + std::to_string(ct) + " +0000"}});
    return Head();
  }
  std::string Head() { return Trim(Git(dir.path(), {"rev-parse", "HEAD"})); }
  std::string Branch() { return Trim(Git(dir.path(), {"branch", "--show-current"})); }

  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  TempDir dir;
};

// Keeps git from finding a repository above a temporary directory.
ScopedEnv NoParentRepos() {
  return ScopedEnv("GIT_CEILING_DIRECTORIES", std::filesystem::temp_directory_path().string());
}

TEST(GitStatusTest, BranchHashAndCleanOnBranchAndDetached) {
  auto ceiling = NoParentRepos();
  Repo repo;
  std::string first = repo.Commit("a.txt", "1\n", 1000, 1000);
  std::string second = repo.Commit("a.txt", "2\n", 2000, 2000);
  ScopedCwd cwd(repo.dir.path());

  auto st = GetGitStatus();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->BranchName, "main");
  EXPECT_EQ(st->CommitHash, second);
  EXPECT_EQ(st->CommitHash.size(), 40u);
  EXPECT_TRUE(st->Clean);
  EXPECT_FALSE(st->Dirty);
  EXPECT_FALSE(st->GitBinaryPath.empty());

  Git(repo.dir.path(), {"checkout", "-q", first});
  st = GetGitStatus();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->BranchName, "");
  EXPECT_EQ(st->CommitHash, first);
  auto branch = GitBranchName();
  ASSERT_TRUE(branch);
  EXPECT_EQ(*branch, "");
}

TEST(GitStatusTest, CleanlinessOfChanges) {
  auto ceiling = NoParentRepos();
  struct Case {
    const char* name;
    void (*change)(Repo&);
    bool clean;
  };
  const Case cases[] = {
      {"unchanged", [](Repo&) {}, true},
      {"untracked only", [](Repo& r) { r.dir.Write("new.txt", "x"); }, true},
      {"ignored only",
       [](Repo& r) {
         r.dir.Write(".git/info/exclude", "*.log\n");
         r.dir.Write("x.log", "x");
       },
       true},
      {"modified", [](Repo& r) { r.dir.Write("a.txt", "changed\n"); }, false},
      {"staged new file",
       [](Repo& r) {
         r.dir.Write("new.txt", "x");
         Git(r.dir.path(), {"add", "new.txt"});
       },
       false},
      {"deleted", [](Repo& r) { std::filesystem::remove(r.dir.Path("a.txt")); }, false},
      {"renamed",
       [](Repo& r) {
         Git(r.dir.path(), {"mv", "a.txt", "b.txt"});
       },
       false},
      {"conflict",
       [](Repo& r) {
         Git(r.dir.path(), {"checkout", "-q", "-b", "other"});
         r.Commit("a.txt", "other\n", 3000, 3000);
         Git(r.dir.path(), {"checkout", "-q", "main"});
         r.Commit("a.txt", "main\n", 4000, 4000);
         testing::RunOptions opts;
         opts.cwd = r.dir.path();
         testing::RunCommand({"git", "merge", "-q", "other"}, opts);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    repo.Commit("a.txt", "1\n", 1000, 1000);
    c.change(repo);
    ScopedCwd cwd(repo.dir.path());
    auto clean = GitClean();
    ASSERT_TRUE(clean) << clean.error().message();
    EXPECT_EQ(*clean, c.clean);
    // The state flips both ways and exactly one flag is set.
    auto st = GetGitStatus();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Clean, c.clean);
    EXPECT_EQ(st->Dirty, !c.clean);
  }
}

// The copy GitCheckout hands out shows the process-wide state, so a failed
// query can be seen to leave it alone.
TEST(GitStatusTest, FailuresLeaveTheLastStatus) {
  auto ceiling = NoParentRepos();
  Repo repo;
  std::string head = repo.Commit("a.txt", "1\n", 1000, 1000);
  repo.dir.Write("a.txt", "dirty\n");
  {
    ScopedCwd cwd(repo.dir.path());
    ASSERT_TRUE(GetGitStatus());
  }

  // The copy GitCheckout hands out shows the process-wide state.
  auto lastState = [&] {
    ScopedCwd cwd(repo.dir.path());
    auto copy = GitCheckout(head);
    EXPECT_TRUE(copy) << copy.error().message();
    return copy.value_or(GitStatus{});
  };

  TempDir notRepo;
  {
    ScopedCwd cwd(notRepo.path());
    auto branch = GitBranchName();
    ASSERT_FALSE(branch);
    EXPECT_EQ(branch.error().message(), "exit status 128");
    auto st = GetGitStatus();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "exit status 128");
    EXPECT_FALSE(GitClean());
    EXPECT_FALSE(GitCommitHash());
  }
  GitStatus after = lastState();
  EXPECT_EQ(after.BranchName, "main");
  EXPECT_TRUE(after.Dirty);
  EXPECT_FALSE(after.Clean);
  EXPECT_EQ(repo.dir.Read("a.txt"), "dirty\n");

  // In a repository without commits the branch and cleanliness queries
  // succeed before the commit query fails; their updates stand.
  Repo empty;
  {
    ScopedCwd cwd(empty.dir.path());
    Git(empty.dir.path(), {"checkout", "-q", "-b", "fresh"});
    auto st = GetGitStatus();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "exit status 128");
  }
  after = lastState();
  EXPECT_EQ(after.BranchName, "fresh");
  EXPECT_TRUE(after.Clean);
  EXPECT_FALSE(after.Dirty);
  EXPECT_EQ(after.CommitHash, head);
}

TEST(GitStatusTest, PorcelainReader) {
  struct Case {
    const char* name;
    std::string out;
    bool dirty;
  };
  const std::string longLine(65536, 'x');
  const Case cases[] = {
      {"empty", "", false},
      {"headers and untracked", "# branch.oid abc\r\n? new.txt\n! ignored\n\n", false},
      {"ordinary change", "# branch.head main\n1 .M N... 100644 100644 100644 a b f\n", true},
      {"rename", "2 R. N... 100644 100644 100644 a b R100 new\told\n", true},
      {"unmerged", "u UU N... 100644 100644 100644 100644 a b c f\n", true},
      {"no final LF", "? x\n1 .M rest", true},
      {"change before an over-long line", "1 .M f\n" + longLine + "\n", true},
      {"longest allowed line", std::string(65535, '?') + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = porcelainDirty(c.out);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.dirty);
  }
  auto r = porcelainDirty("? a\n" + longLine + "\n1 .M f\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bufio.Scanner: token too long");
}

TEST(GitStatusTest, ListingReader) {
  const std::string h1(40, '1');
  const std::string h2 = "abcdef0" + std::string(33, '2');
  auto list = parseGitBacktests(h2 + " 0 100\r\n" + h1 + " 5 -7\n", "");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Hash, h2);
  EXPECT_EQ((*list)[0].AuthorTime.unixSec, 0);
  EXPECT_EQ((*list)[0].CommitTime.unixSec, 100);
  EXPECT_EQ((*list)[0].CommitTime.offsetSec, FromUnixLocal(100).offsetSec);
  EXPECT_EQ((*list)[0].AuthorTime.offsetSec, FromUnixLocal(0).offsetSec);
  EXPECT_EQ((*list)[1].CommitTime.unixSec, -7);

  // Stop commits: the full hash or a hexadecimal abbreviation of it, at least
  // 7 digits; never a shorter one, a branch-like name or a longer text.
  struct Stop {
    std::string after;
    size_t want;
  };
  const Stop stops[] = {
      {h1, 1},     {h2, 0},       {"abcdef0", 0},        {"ABCDEF0", 0},  {"abcdef", 2},
      {"main", 2}, {h2 + "0", 2}, {h2.substr(0, 39), 0}, {"abcdef02", 0}, {"abcdef1", 2},
  };
  for (const Stop& s : stops) {
    SCOPED_TRACE(s.after);
    auto r = parseGitBacktests(h2 + " 1 2\n" + h1 + " 3 4\n", s.after);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), s.want);
  }
  // SHA-256 repositories list 64-digit hashes; abbreviations of 40 digits and
  // more still name them.
  const std::string h256 = "fedcba9" + std::string(57, '3');
  for (size_t len : {7, 40, 63, 64}) {
    SCOPED_TRACE(len);
    auto r = parseGitBacktests(h1 + " 1 2\n" + h256 + " 3 4\n", h256.substr(0, len));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), 1u);
  }

  struct Bad {
    std::string out;
    std::string err;
  };
  const Bad bads[] = {
      {h1 + " x 1\n", "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {h1 + " 1 2 3\n", "strconv.ParseInt: parsing \"2 3\": invalid syntax"},
      {h1 + " 1 99999999999999999999\n",
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
      {h1 + " 1 \n", "unexpected git log line \"" + h1 + " 1\""},
      {h1 + "\n", "unexpected git log line \"" + h1 + "\""},
      {"\n", "unexpected git log line \"\""},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.out);
    auto r = parseGitBacktests(b.out, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.err);
  }

  // An over-long line ends the listing with what came before it.
  auto cut = parseGitBacktests(h1 + " 1 2\n" + std::string(70000, 'x') + "\n" + h2 + " 3 4\n", "");
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 1u);
  EXPECT_EQ((*cut)[0].Hash, h1);
}

TEST(GitStatusTest, ListingFromRealHistory) {
  auto ceiling = NoParentRepos();
  Repo repo;
  // 2024-01-10, 2024-01-20, 2024-01-30 and 2024-02-09, 12:00 UTC; author
  // times a day earlier than committer times.
  const int64_t day = 86400;
  const int64_t base = 1704888000;
  std::vector<std::string> hashes;
  for (int i = 0; i < 4; ++i) {
    int64_t ct = base + i * 10 * day;
    hashes.push_back(repo.Commit("a.txt", std::to_string(i), ct - day, ct));
  }
  ScopedCwd cwd(repo.dir.path());

  auto all = GetGitBacktests(Instant{}, -1, "");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const GitBacktest& b = (*all)[3 - i];  // newest first
    EXPECT_EQ(b.Hash, hashes[i]);
    EXPECT_EQ(b.CommitTime.unixSec, base + i * 10 * day);
    EXPECT_EQ(b.AuthorTime.unixSec, base + i * 10 * day - day);
    EXPECT_EQ(b.CommitTime.offsetSec, FromUnixLocal(b.CommitTime.unixSec).offsetSec);
  }

  auto since = [](const char* date) { return *ParseDate(date); };
  struct Case {
    const char* name;
    Instant since;
    int64_t n;
    std::string after;
    std::vector<int> want;  // indices into hashes, newest first
  };
  const Case cases[] = {
      {"no count limit at 0", Instant{}, 0, "", {3, 2, 1, 0}},
      {"HEAD only", Instant{}, 1, "", {3}},
      {"last two", Instant{}, 2, "", {3, 2}},
      {"after HEAD", Instant{}, -1, hashes[3], {}},
      {"after parent", Instant{}, -1, hashes[2], {3}},
      {"after first", Instant{}, -1, hashes[0], {3, 2, 1}},
      {"after abbreviated parent", Instant{}, -1, hashes[2].substr(0, 7), {3}},
      {"after a branch name", Instant{}, -1, "main", {3, 2, 1, 0}},
      {"count before stop", Instant{}, 2, hashes[0], {3, 2}},
      {"since", since("2024-01-25"), -1, "", {3, 2}},
      {"since after the newest", since("2030-01-01"), -1, "", {}},
      {"all three", since("2024-01-15"), 10, hashes[1], {3, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = GetGitBacktests(c.since, c.n, c.after);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<std::string> got, want;
    for (const auto& b : *r) got.push_back(b.Hash);
    for (int i : c.want) want.push_back(hashes[i]);
    EXPECT_EQ(got, want);
  }
}

TEST(GitStatusTest, ListingFailures) {
  auto ceiling = NoParentRepos();
  TempDir notRepo;
  {
    ScopedCwd cwd(notRepo.path());
    auto r = GetGitBacktests(Instant{}, -1, "");
    ASSERT_FALSE(r);
    // The failure, LF, git's stdout then stderr, LF.
    const std::string& msg = r.error().message();
    EXPECT_EQ(msg.rfind("exit status 128\nfatal: not a git repository", 0), 0u) << msg;
    EXPECT_EQ(msg.substr(msg.size() - 2), "\n\n");
  }
  Repo empty;
  ScopedCwd cwd(empty.dir.path());
  auto r = GetGitBacktests(Instant{}, 1, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("exit status 128\n", 0), 0u);
}

TEST(GitStatusTest, Checkout) {
  auto ceiling = NoParentRepos();
  Repo repo;
  std::string first = repo.Commit("a.txt", "1\n", 1000, 1000);
  repo.Commit("a.txt", "2\n", 2000, 2000);
  ScopedCwd cwd(repo.dir.path());
  ASSERT_TRUE(GetGitStatus());

  // A name git does not know: git's message and LF end the error text.
  auto bad = GitCheckout("nosuch");
  ASSERT_FALSE(bad);
  const std::string& msg = bad.error().message();
  EXPECT_EQ(msg.rfind("exit status 128\n", 0), 0u) << msg;
  EXPECT_NE(msg.find("nosuch"), std::string::npos) << msg;
  EXPECT_EQ(msg.back(), '\n');
  EXPECT_NE(msg[msg.size() - 2], '\n');
  EXPECT_EQ(repo.Branch(), "main");

  // Names that git would read as options never reach it.
  repo.dir.Write("a.txt", "local\n");
  for (const char* name : {"-f", "--force", "-"}) {
    SCOPED_TRACE(name);
    auto r = GitCheckout(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("refusing to check out \"") + name +
                                       "\": a commit name must not start with \"-\"");
  }
  // A name that is also a file is not taken as a path to restore.
  auto file = GitCheckout("a.txt");
  EXPECT_FALSE(file);
  EXPECT_EQ(repo.dir.Read("a.txt"), "local\n");
  // Local changes the checkout would overwrite: git refuses, nothing lost.
  auto blocked = GitCheckout(first);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("would be overwritten"), std::string::npos);
  EXPECT_EQ(repo.dir.Read("a.txt"), "local\n");
  EXPECT_EQ(repo.Branch(), "main");
  std::filesystem::remove(repo.dir.Path("a.txt"));
  Git(repo.dir.path(), {"checkout", "-q", "--", "a.txt"});

  // An abbreviation is handed back as written, with the last queried state.
  const std::string abbrev = first.substr(0, 7);
  auto ok = GitCheckout(abbrev);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->CommitHash, abbrev);
  EXPECT_EQ(ok->BranchName, "main");
  EXPECT_TRUE(ok->Clean);
  EXPECT_EQ(repo.Head(), first);
  EXPECT_EQ(repo.Branch(), "");
  auto back = GitCheckout("main");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(repo.Branch(), "main");
}

// git may need credentials during a checkout (a partial clone fetching
// objects, a filter); it must fail then, not wait at the terminal. A hook
// records the environment git runs with.
TEST(GitStatusTest, CheckoutNeverPromptsForCredentials) {
  auto ceiling = NoParentRepos();
  ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  // No hooks path or other settings from the machine's configuration.
  ScopedEnv global("GIT_CONFIG_GLOBAL", "/dev/null");
  ScopedEnv system("GIT_CONFIG_NOSYSTEM", "1");
  Repo repo;
  std::string first = repo.Commit("a.txt", "1\n", 1000, 1000);
  repo.Commit("a.txt", "2\n", 2000, 2000);
  TempDir outside;
  const std::string seen = outside.Path("seen");
  repo.dir.Write(".git/hooks/post-checkout",
                 "#!/bin/sh\necho \"${GIT_TERMINAL_PROMPT-unset}\" >>'" + seen + "'\n");
  std::filesystem::permissions(repo.dir.Path(".git/hooks/post-checkout"),
                               std::filesystem::perms::owner_all);
  ScopedCwd cwd(repo.dir.path());
  ASSERT_TRUE(GitCheckout(first));
  ASSERT_TRUE(GitCheckout("main"));
  EXPECT_EQ(outside.Read("seen"), "0\n0\n");
}

TEST(GitStatusTest, SortOldestFirst) {
  std::vector<GitBacktest> points{{"c", FromUnixLocal(0), FromUnixLocal(3)},
                                  {"a", FromUnixLocal(0), FromUnixUTC(1)},
                                  {"b", FromUnixLocal(0), FromUnixLocal(2)}};
  backtestSortOldestFirst(points);
  EXPECT_EQ(points[0].Hash, "a");
  EXPECT_EQ(points[1].Hash, "b");
  EXPECT_EQ(points[2].Hash, "c");
}

// The search for git happens once per process, so this runs in a fresh one.
TEST(GitStatusDeathTest, NoGitOnPath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir emptyBin;
  auto body = [&] {
    const std::string realPath = std::getenv("PATH");
    setenv("PATH", emptyBin.path().c_str(), 1);
    bool ok = true;
    auto expectNoGit = [&](const Error& e) {
      if (e.message() != "no git binary found" || !e.Is(ErrorKind::noGit)) ok = false;
    };
    auto st = GetGitStatus();
    if (st)
      ok = false;
    else
      expectNoGit(st.error());
    // git is findable again, but the failed search is not repeated.
    setenv("PATH", realPath.c_str(), 1);
    for (auto r : {GitBranchName(), GitCommitHash()}) {
      if (r)
        ok = false;
      else
        expectNoGit(r.error());
    }
    auto clean = GitClean();
    if (clean)
      ok = false;
    else
      expectNoGit(clean.error());
    auto list = GetGitBacktests(Instant{}, -1, "");
    if (list)
      ok = false;
    else
      expectNoGit(list.error());
    auto co = GitCheckout("main");
    if (co)
      ok = false;
    else
      expectNoGit(co.error());
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plumet
