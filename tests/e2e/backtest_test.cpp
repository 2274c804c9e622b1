// SPDX-License-Identifier: MIT
// Backtests of the built binary against real repositories, the real `go` and
// a results server on 127.0.0.1.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/analysed.h"
#include "support/results_server.h"
#include "support/testutil.h"

namespace plumet {
namespace {

using testing::Git;
using testing::RunOptions;
using testing::RunPlumet;
using testing::RunResult;
using testing::TempDir;

// A fixed zone two hours east of UTC for the child, so commit times show as
// +02:00 whatever the machine's zone.
constexpr const char* kTZ = "PLM-2";

using testing::ResultsServer;

// The text of JSON string member `name` in `doc` (no escapes expected).
std::string member(const std::string& doc, const std::string& name) {
  std::string key = "\"" + name + "\":\"";
  size_t at = doc.find(key);
  if (at == std::string::npos) return "<absent>";
  at += key.size();
  return doc.substr(at, doc.find('"', at) - at);
}

std::string trim(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A repository on branch main. Commit times are given as seconds since the
// epoch; each commit changes a.txt.
class Repo {
 public:
  explicit Repo(const std::string& path) : path_(path) {
    std::filesystem::create_directories(path_);
    Git(path_, {"init", "-q", "-b", "main"});
    Git(path_, {"config", "user.name", "Test"});
    Git(path_, {"config", "user.email", "test@example.com"});
    Git(path_, {"config", "commit.gpgsign", "false"});
  }
  std::string Commit(int64_t ct, const std::string& msg) {
    Git(path_, {"add", "-A"});
    std::string date = "@" + std::to_string(ct) + " +0000";
    Git(path_, {"commit", "-q", "--allow-empty", "-m", msg},
        {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
    return Head();
  }
  void Write(const std::string& rel, const std::string& content) {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  std::string Read(const std::string& rel) const {
    std::string out;
    FILE* f = std::fopen((std::filesystem::path(path_) / rel).c_str(), "rb");
    if (f == nullptr) return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }
  std::string Head() const { return trim(Git(path_, {"rev-parse", "HEAD"})); }
  std::string Branch() const { return trim(Git(path_, {"branch", "--show-current"})); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// 2024-01-02 06:00, 07:00 and 08:00 UTC: 08:00, 09:00, 10:00 in kTZ.
constexpr int64_t k0800 = 1704175200;
constexpr int64_t k0900 = k0800 + 3600;
constexpr int64_t k1000 = k0800 + 7200;

// One passing and one failing test, 2.5 s from first to last event.
constexpr const char* kCapture =
    R"({"Time":"2025-03-04T10:15:30Z","Action":"run","Package":"m/p","Test":"TestA"}
{"Time":"2025-03-04T10:15:31Z","Action":"pass","Package":"m/p","Test":"TestA","Elapsed":1}
{"Time":"2025-03-04T10:15:31Z","Action":"run","Package":"m/p","Test":"TestB"}
{"Time":"2025-03-04T10:15:32.5Z","Action":"fail","Package":"m/p","Test":"TestB","Elapsed":1.5}
{"Time":"2025-03-04T10:15:32.5Z","Action":"fail","Package":"m/p","Elapsed":2.5}
)";

class BacktestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = tmp_.Write("capture.json", kCapture);
    // Listed newest first as c3, c2, c1; tested by commit time c2, c3, c1.
    c1_ = Commit(k1000, "one");
    c2_ = Commit(k0800, "two");
    c3_ = Commit(k0900, "three");
  }
  std::string Commit(int64_t ct, const std::string& msg) {
    repo_.Write("a.txt", msg + "\n");
    return repo_.Commit(ct, msg);
  }
  RunResult Run(std::vector<std::string> args, RunOptions opts = {}) {
    opts.cwd = repo_.path();
    opts.env.push_back({"TZ", kTZ});
    return RunPlumet(args, opts);
  }
  std::vector<std::string> CaptureArgs(std::vector<std::string> more) {
    std::vector<std::string> args{"-i", capture_, "-post-url", server_.URL(), "-token", "t0k"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // The hashes of the "backtest" records, in the order logged.
  static std::vector<std::string> Tested(const std::string& out) {
    std::vector<std::string> hashes;
    const std::string key = "msg=backtest hash=";
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
      hashes.push_back(out.substr(at + key.size(), 40));
    }
    return hashes;
  }

  TempDir tmp_;
  Repo repo_{tmp_.Path("repo")};
  ResultsServer server_;
  std::string capture_;
  std::string c1_, c2_, c3_;
};

TEST_F(BacktestTest, LoopTestsOldestFirstAndBackdatesUploads) {
  RunResult r = Run(CaptureArgs({"-backtest-n", "3"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Tested(r.out), (std::vector<std::string>{c2_, c3_, c1_}));
  EXPECT_NE(r.out.find("msg=backtest hash=" + c2_ + " ct=2024-01-02T08:00:00.000+02:00"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("msg=\"finish backtest loop\" n=3 took="), std::string::npos) << r.out;

  std::vector<std::string> bodies = server_.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const std::string want[3][3] = {
      {c2_, "2024-01-02T08:00:00+02:00", "2024-01-02T08:00:02.5+02:00"},
      {c3_, "2024-01-02T09:00:00+02:00", "2024-01-02T09:00:02.5+02:00"},
      {c1_, "2024-01-02T10:00:00+02:00", "2024-01-02T10:00:02.5+02:00"},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(member(bodies[i], "git_commit_hash"), want[i][0]);
    EXPECT_EQ(member(bodies[i], "git_branch"), "main");
    EXPECT_NE(bodies[i].find("\"git_clean\":true"), std::string::npos);
    EXPECT_EQ(member(bodies[i], "start"), want[i][1]);
    EXPECT_EQ(member(bodies[i], "finish"), want[i][2]);
    // Failing tests neither stop the loop nor change the exit status.
    EXPECT_NE(bodies[i].find("\"result\":\"fail\""), std::string::npos);
  }
  EXPECT_EQ(repo_.Branch(), "main");
  EXPECT_EQ(repo_.Head(), c3_);
}

TEST_F(BacktestTest, SelectsCommitsBySinceCountAndStopCommit) {
  // Move c1 three days back so a date separates it from the others (git
  // reads a bare date as that day at the current time of day).
  Git(repo_.path(), {"reset", "-q", "--hard", c1_});
  Git(repo_.path(), {"commit", "-q", "--amend", "--allow-empty", "-m", "one"},
      {{"GIT_COMMITTER_DATE", "@" + std::to_string(k0800 - 3 * 86400) + " +0000"}});
  c1_ = repo_.Head();
  c2_ = Commit(k0800, "two");
  c3_ = Commit(k0900, "three");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"since", {"-backtest-since", "2024-01-01"}, {c2_, c3_}},
      {"since after the newest", {"-backtest-since", "2030-01-01"}, {}},
      {"count", {"-backtest-n", "2"}, {c2_, c3_}},
      {"after full hash", {"-backtest-acommit", c1_}, {c2_, c3_}},
      {"after abbreviated hash", {"-backtest-acommit", c2_.substr(0, 9)}, {c3_}},
      {"after a branch name", {"-backtest-acommit", "main"}, {c1_, c2_, c3_}},
      {"count and stop", {"-backtest-n", "1", "-backtest-acommit", c1_}, {c3_}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(CaptureArgs(c.args));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Tested(r.out), c.want);
    EXPECT_NE(r.out.find("msg=\"finish backtest loop\" n=" + std::to_string(c.want.size())),
              std::string::npos)
        << r.out;
    EXPECT_EQ(repo_.Branch(), "main");
    EXPECT_EQ(repo_.Head(), c3_);
  }
}

TEST_F(BacktestTest, OneCommitKeepsTheNameAsWritten) {
  const std::string abbrev = c2_.substr(0, 8);
  RunResult r = Run(CaptureArgs({"-backtest-one", abbrev}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("msg=backtest "), std::string::npos);
  EXPECT_EQ(r.out.find("finish backtest loop"), std::string::npos);
  std::vector<std::string> bodies = server_.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(member(bodies[0], "git_commit_hash"), abbrev);
  EXPECT_EQ(member(bodies[0], "start"), "2024-01-02T08:00:00+02:00");
  EXPECT_EQ(repo_.Branch(), "main");
  EXPECT_EQ(repo_.Head(), c3_);
}

TEST_F(BacktestTest, DetachedStartIsRestored) {
  Git(repo_.path(), {"checkout", "-q", c2_});
  RunResult r = Run(CaptureArgs({"-backtest-n", "3"}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // HEAD at c2 lists c2 and c1 only.
  EXPECT_EQ(Tested(r.out), (std::vector<std::string>{c2_, c1_}));
  for (const std::string& body : server_.Bodies()) {
    EXPECT_EQ(member(body, "git_branch"), "<absent>");
  }
  EXPECT_EQ(repo_.Branch(), "");
  EXPECT_EQ(repo_.Head(), c2_);
}

TEST_F(BacktestTest, FailingCheckoutStopsTheLoop) {
  // b.txt is the same in c1 and c3 but differs in c2: a local change to it
  // travels to c1, and git refuses to carry it to c2.
  repo_.Write("b.txt", "x\n");
  Git(repo_.path(), {"reset", "-q", "--hard", c1_});
  c1_ = Commit(k0800, "one");
  repo_.Write("b.txt", "y\n");
  c2_ = Commit(k0900, "two");
  repo_.Write("b.txt", "x\n");
  c3_ = Commit(k1000, "three");
  repo_.Write("b.txt", "local\n");

  RunResult r = Run(CaptureArgs({"-backtest-n", "3"}));
  // Tested less than asked: a failure, not a success.
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Tested(r.out), (std::vector<std::string>{c1_, c2_}));
  EXPECT_NE(r.out.find("level=ERROR msg=\"error checking backtest status\" hash=" + c2_ +
                       " err=\"exit status 1\\nerror: Your local changes"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("finish backtest loop"), std::string::npos);
  EXPECT_EQ(server_.Bodies().size(), 1u);
  EXPECT_EQ(repo_.Branch(), "main");
  EXPECT_EQ(repo_.Read("b.txt"), "local\n");
}

TEST_F(BacktestTest, UnknownAndOptionLikeNames) {
  struct Case {
    const char* name;
    std::string err;
  };
  const Case cases[] = {
      {"nosuch", "err=\"exit status 128\\nfatal: invalid reference: nosuch\\n\""},
      {"-f",
       "err=\"refusing to check out \\\"-f\\\": a commit name must not start with \\\"-\\\"\""},
  };
  repo_.Write("a.txt", "local\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run(CaptureArgs({"-backtest-one", c.name}));
    ASSERT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("msg=\"error checking backtest status\" hash=" + std::string(c.name) +
                         " " + c.err),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(server_.Bodies().empty());
    EXPECT_EQ(repo_.Branch(), "main");
    EXPECT_EQ(repo_.Read("a.txt"), "local\n");
  }
}

TEST_F(BacktestTest, ShallowCloneWithFewerCommitsThanAskedIsWarnedAbout) {
  const std::string clone = tmp_.Path("clone");
  Git(tmp_.path(), {"clone", "-q", "--depth", "1", "file://" + repo_.path(), clone});
  RunOptions opts;
  opts.cwd = clone;
  opts.env.push_back({"TZ", kTZ});
  RunResult r = RunPlumet(CaptureArgs({"-backtest-n", "3"}), opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Tested(r.out).size(), 1u);
  EXPECT_NE(r.out.find("level=WARN msg=\"the history holds fewer commits than asked for: this is a "
                       "shallow clone; fetch the whole history (with actions/checkout: "
                       "fetch-depth: 0)\" asked=3 found=1"),
            std::string::npos)
      << r.out;
  // A full history with fewer commits than asked has nothing to warn about.
  RunResult full = Run(CaptureArgs({"-backtest-n", "5"}));
  EXPECT_EQ(full.out.find("shallow clone"), std::string::npos) << full.out;
}

TEST_F(BacktestTest, GhaLimitsHoldForTheWholeBacktest) {
  // Every commit has 100 failures with distinct messages: their excerpts
  // alone would take more than a third of a job summary.
  std::string stream;
  const std::string big(30000, 'o');
  for (int i = 0; i < 100; i++) {
    const std::string t = "TestF" + std::to_string(i);
    stream += testing::EventLine("", "run", "m/p", t);
    stream += testing::EventLine(
        "", "output", "m/p", t,
        "    f_test.go:" + std::to_string(i + 1) + ": wrong " + std::to_string(i) + "\\n");
    stream += testing::EventLine("", "output", "m/p", t, big + "\\n");
    stream += testing::EventLine("", "fail", "m/p", t);
  }
  stream += testing::EventLine("", "fail", "m/p", "");
  const std::string capture = tmp_.Write("many.json", stream);
  const std::string summary = tmp_.Path("step-summary.md");
  RunOptions opts;
  opts.env.push_back({"GITHUB_STEP_SUMMARY", summary});
  RunResult r = Run({"-gha", "-i", capture, "-backtest-n", "3"}, opts);
  EXPECT_EQ(r.status, 0) << r.out;
  size_t annotations = 0;
  for (size_t at = r.out.find("\n::error "); at != std::string::npos;
       at = r.out.find("\n::error ", at + 1)) {
    annotations++;
  }
  EXPECT_EQ(annotations, 10u) << r.out;
  const std::string md = testing::ReadFile(summary);
  EXPECT_LT(md.size(), size_t{1} << 20);
  size_t commits = 0;
  for (size_t at = md.find("## Commit "); at != std::string::npos;
       at = md.find("## Commit ", at + 1)) {
    commits++;
  }
  EXPECT_EQ(commits, 3u) << md.substr(0, 2000);
  // Appended once, for the whole backtest.
  EXPECT_NE(r.out.find("name=gha-summary"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("name=gha-summary"), r.out.rfind("name=gha-summary")) << r.out;
}

TEST_F(BacktestTest, FatalRunFailureRestoresBeforeExit) {
  for (const auto& args : {std::vector<std::string>{"-backtest-n", "3"},
                           std::vector<std::string>{"-backtest-one", c2_}}) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> all{"-i", tmp_.Path("missing.json")};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = Run(all);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("subprocess error"), std::string::npos) << r.out;
    EXPECT_EQ(repo_.Branch(), "main");
    EXPECT_EQ(repo_.Head(), c3_);
  }
}

// Interrupted at a past commit (Ctrl-C, a CI time-out, a closed terminal, a
// reader of the output that went away): the starting branch is checked out
// again before the tool ends. A stand-in for `go` sends the signal to the
// tool while the tests "run", or takes long enough for the reader to go.
TEST_F(BacktestTest, InterruptedRunRestoresTheStart) {
  const std::string bin = tmp_.Path("bin");
  std::filesystem::create_directories(bin);
  const std::string goPath = tmp_.Write(
      "bin/go",
      "#!/bin/sh\nif [ -n \"$SIG\" ]; then kill -$SIG $PPID; exec sleep 2; fi\nsleep 0.5\n");
  std::filesystem::permissions(goPath, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string withBin = bin + ":" + (path ? path : "");
  for (const char* sig : {"INT", "TERM", "HUP"}) {
    SCOPED_TRACE(sig);
    RunOptions opts;
    opts.env = {{"PATH", withBin}, {"SIG", sig}};
    RunResult r = Run({"-backtest-n", "3", "./..."}, opts);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Tested(r.out).size(), 1u) << r.out;
    EXPECT_EQ(repo_.Branch(), "main");
    EXPECT_EQ(repo_.Head(), c3_);
  }

  // Standard output into a pipe whose reader quits after the first byte.
  RunOptions piped;
  piped.cwd = repo_.path();
  piped.env = {{"PATH", withBin}, {"TZ", kTZ}};
  RunResult r = testing::RunCommand(
      {"/bin/sh", "-c", "\"$0\" -backtest-n 3 ./... | head -c 1", testing::PlumetBinary()}, piped);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(repo_.Branch(), "main") << r.err;
  EXPECT_EQ(repo_.Head(), c3_);
}

TEST_F(BacktestTest, WithoutARepositoryOrGit) {
  TempDir plain;
  RunOptions opts;
  opts.cwd = plain.path();
  opts.env.push_back(
      {"GIT_CEILING_DIRECTORIES", std::filesystem::path(plain.path()).parent_path().string()});
  RunResult one = RunPlumet(CaptureArgs({"-backtest-one", "main"}), opts);
  EXPECT_EQ(one.status, 1);
  EXPECT_NE(one.out.find("msg=\"error getting git status, exit status 128\""), std::string::npos)
      << one.out << one.err;
  RunResult loop = RunPlumet(CaptureArgs({"-backtest-n", "2"}), opts);
  EXPECT_EQ(loop.status, 1);
  EXPECT_NE(loop.out.find("error getting git history, exit status 128\\nfatal: not a git"),
            std::string::npos)
      << loop.out << loop.err;

  // No git on the search path at all.
  RunOptions noGit;
  noGit.cwd = repo_.path();
  noGit.env.push_back({"PATH", plain.path()});
  RunResult r = RunPlumet(CaptureArgs({"-backtest-one", c1_}), noGit);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("msg=\"error getting git status, no git binary found\""), std::string::npos)
      << r.out << r.err;
  EXPECT_TRUE(server_.Bodies().empty());
  EXPECT_EQ(repo_.Branch(), "main");
}

// A real module whose middle commit has a failing test; the test also leaves
// an untracked file that the starting branch tracks, so in the second case the
// final checkout cannot be made.
class BacktestGoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.Write("go.mod", "module example.com/m\n\ngo 1.19\n");
    for (int i = 0; i < 3; ++i) {
      std::string verdict = i == 1 ? "t.Fatal(\"broken\")" : "";
      repo_.Write("m_test.go", "package m\n\nimport \"testing\"\n\nfunc TestX(t *testing.T) {" +
                                   verdict + "}\n");
      hashes_.push_back(repo_.Commit(k0800 + i * 3600, "c" + std::to_string(i)));
    }
  }
  RunResult Run(std::vector<std::string> args) {
    RunOptions opts;
    opts.cwd = repo_.path();
    opts.env = testing::GoEnv();
    opts.env.push_back({"TZ", kTZ});
    args.insert(args.begin(), {"-post-url", server_.URL()});
    return RunPlumet(args, opts);
  }

  TempDir tmp_;
  Repo repo_{tmp_.Path("repo")};
  ResultsServer server_;
  std::vector<std::string> hashes_;
};

TEST_F(BacktestGoTest, MiddleCommitFailsAndTheLoopGoesOn) {
  RunResult r = Run({"-backtest-n", "3", "./..."});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> bodies = server_.Bodies();
  ASSERT_EQ(bodies.size(), 3u) << r.out << r.err;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(member(bodies[i], "git_commit_hash"), hashes_[i]);
    EXPECT_EQ(member(bodies[i], "result"), i == 1 ? "fail" : "pass");
    EXPECT_EQ(member(bodies[i], "start").substr(0, 19),
              fmt::format("2024-01-02T{:02}:00:00", 8 + i));
  }
  EXPECT_EQ(repo_.Branch(), "main");
  EXPECT_EQ(repo_.Head(), hashes_[2]);
}

TEST_F(BacktestGoTest, RestoreThatFailsIsReported) {
  // The tip tracks gen.txt; at the first commit the test writes it anew.
  repo_.Write("gen.txt", "tracked\n");
  repo_.Commit(k0800 + 4 * 3600, "track gen.txt");
  Git(repo_.path(), {"checkout", "-q", hashes_[0]});
  repo_.Write(
      "m_test.go",
      "package m\n\nimport (\n\t\"os\"\n\t\"testing\"\n)\n\n"
      "func TestX(t *testing.T) { os.WriteFile(\"gen.txt\", []byte(\"new\\n\"), 0o644) }\n");
  std::string writer = repo_.Commit(k0800 - 3600, "writer");
  Git(repo_.path(), {"checkout", "-q", "main"});

  // The next step of a CI job must not run on the wrong commit: status 1.
  RunResult r = Run({"-backtest-one", writer, "./..."});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("error restoring original hash: main\nexit status 1\nerror: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("gen.txt"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  // The tree stays at the tested commit.
  EXPECT_EQ(repo_.Head(), writer);
  EXPECT_EQ(repo_.Read("gen.txt"), "new\n");
}

}  // namespace
}  // namespace plumet
