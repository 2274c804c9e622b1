// SPDX-License-Identifier: MIT
// The built binary's start-up: usage, version, init, option sources and the
// fatal messages of each start-up step.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/instant.h"
#include "base/io.h"
#include "base/quote.h"
#include "cli/build_info.h"
#include "cli/entry.h"
#include "cli/options.h"
#include "support/testutil.h"

namespace plumet {
namespace {

using plumet::testing::RunCommand;
using plumet::testing::RunOptions;
using plumet::testing::RunPlumet;
using plumet::testing::RunResult;
using plumet::testing::TempDir;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The option lines as the option table defines them (pinned by the unit test).
std::string usageLines() {
  bflagset fs;
  fs.Register(OptionTable());
  StringWriter w;
  EXPECT_TRUE(fs.WriteUsage(&w));
  return w.str();
}

class CliTest : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, Env env = {}) {
    RunOptions o;
    o.cwd = dir.path();
    o.env = std::move(env);
    o.timeoutSec = 60;
    return RunPlumet(args, o);
  }
  TempDir dir;
};

// A fatal error found before the logger is built: one classic line on
// standard error, status 1.
void expectEarlyFatal(const RunResult& r, const std::string& msg) {
  EXPECT_EQ(r.status, 1);
  ASSERT_GE(r.err.size(), 20u) << r.err;
  EXPECT_TRUE(
      std::regex_match(r.err.substr(0, 20), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")))
      << r.err;
  EXPECT_EQ(r.err.substr(20), "ERROR " + msg + "\n");
}

// A fatal error found after the logger is built: one text record on
// standard output, status 1.
void expectLateFatal(const RunResult& r, const std::string& msg) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("time=")) << r.out;
  std::string tail = " level=ERROR msg=" + Quote(msg) + "\n";
  EXPECT_TRUE(r.out.ends_with(tail)) << r.out << "\nwanted tail: " << tail;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

TEST_F(CliTest, Usage) {
  const std::string want = usageLines() + kUsageTrailer;
  for (const char* h : {"-h", "--h", "-help", "--help", "-help=x"}) {
    RunResult r = run({"-csv-out", "a.csv", h, "./..."});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_EQ(r.out, want) << h;
    EXPECT_EQ(r.err, "") << h;
  }
  // Every help argument writes the lines; the trailer comes once.
  RunResult r = run({"-h", "-help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usageLines() + usageLines() + kUsageTrailer);
  EXPECT_EQ(dir.Read("a.csv"), "");
}

TEST_F(CliTest, UsageWithFaultyOptionFails) {
  RunResult r = run({"-h", "-progress=maybe"});
  EXPECT_EQ(r.out, usageLines() + usageLines());
  expectEarlyFatal(r, "flag parsing failed, -progress=maybe got invalid bool string \"maybe\"");
}

TEST_F(CliTest, UnwritableStdout) {
  RunOptions o;
  o.cwd = dir.path();
  auto runFull = [&](const std::string& args) {
    return RunCommand({"sh", "-c", "exec \"$0\" " + args + " >/dev/full", testing::PlumetBinary()},
                      o);
  };
  // A usage trailer that cannot be written is a failure.
  RunResult r = runFull("-h");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" ERROR usage print wat, "), std::string::npos) << r.err;
  // The version and init notes are best effort: the status stays 0.
  r = runFull("-version");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = runFull("-init http://x");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.Read(".plumet"), "post-url=http://x\n");
}

TEST_F(CliTest, Version) {
  const std::string want =
      Version[0] != '\0'
          ? std::string("plumet version ") + Version + "\n\t(commit " + GitCommit + " build " +
                BuildDate + ")\n"
          : std::string("plumet build ") + BuildDate + " (commit " + GitCommit + ")\n";
  EXPECT_TRUE(std::regex_match(std::string(GitCommit), std::regex("[0-9a-f]{40}")));
  EXPECT_TRUE(std::regex_match(std::string(BuildDate), std::regex(R"(\d{8}_\d{6})")));

  RunResult r = run({"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.err, "");

  // The version request is answered before any option fault is reported.
  r = run({"-version", "-progress=maybe"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
  r = run({"--version=true"}, {{"PLUMET_PROGRESS", "yes"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
  dir.Write(".plumet", "bogus line\n");
  r = run({"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);

  // A configuration line turns every start into a version request.
  dir.Write(".plumet", "version=true\n");
  r = run({"./..."});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);

  // With the fault first the parse never reaches the version flag.
  dir.Write(".plumet", "");
  r = run({"-progress=maybe", "-version"});
  EXPECT_EQ(r.out, "");
  expectEarlyFatal(r, "flag parsing failed, -progress=maybe got invalid bool string \"maybe\"");
}

TEST_F(CliTest, Init) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const char* url = "https://results.example/p?a=b";

  RunResult r = run({"-init", url});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "wrote .plumet\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.Read(".plumet"), std::string("post-url=") + url + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path(".plumet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // A broken file is rewritten whole: init comes before the file's fault is reported.
  dir.Write(".plumet", "first line without equals\nsecond\nthird=x\n" + std::string(200, '#'));
  r = run({"-init=http://b"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.Read(".plumet"), "post-url=http://b\n");

  // Always ".plumet" in the working directory, whatever plumet-conf says.
  r = run({"-plumet-conf", "other.conf", "-init", "http://c"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.Read(".plumet"), "post-url=http://c\n");
  EXPECT_EQ(dir.Read("other.conf"), "");

  // An init line in the configuration file acts like the argument; an
  // argument overrides it.
  dir.Write(".plumet", "init=http://d\n");
  r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.Read(".plumet"), "post-url=http://d\n");
  dir.Write(".plumet", "init=http://d\n");
  r = run({"-init", "http://e"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.Read(".plumet"), "post-url=http://e\n");
}

TEST_F(CliTest, InitFailures) {
  // A bad bool environment variable is reported first; the file stays as it was.
  dir.Write(".plumet", "post-url=old\n");
  RunResult r = run({"-init", "http://x"}, {{"PLUMET_JSONLOG", "maybe"}});
  expectEarlyFatal(r, "flag parsing bad env, env \"PLUMET_JSONLOG\" has bad bool string \"maybe\"");
  EXPECT_EQ(dir.Read(".plumet"), "post-url=old\n");

  // ".plumet" that cannot be opened for writing.
  TempDir d2;
  ASSERT_EQ(::mkdir(d2.Path(".plumet").c_str(), 0755), 0);
  RunOptions o;
  o.cwd = d2.path();
  r = RunPlumet({"-init", "http://x"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" ERROR .plumet: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// When several things are wrong at once, the earliest start-up step decides
// what the user sees: usage, then version, then argument, environment, init
// and configuration faults, and only then the later checks.
TEST_F(CliTest, EarlyExitsWinOverLaterFaults) {
  const std::string usage = usageLines() + kUsageTrailer;
  const std::string version = VersionText(Version, GitCommit, BuildDate);
  const std::string oldConf = "post-url=old\n";
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string conf;  // content of .plumet
    int status;
    std::string out;
    std::string confAfter;  // content of .plumet afterwards
  };
  const Case cases[] = {
      // Usage comes before every other check.
      {{"-h", "-backtest-n=x", "-init", "http://x"},
       {{"PLUMET_PROGRESS", "yes"}},
       "broken\n",
       0,
       usage,
       "broken\n"},
      // Version comes before init and the late checks.
      {{"-version", "-init", "http://x", "-backtest-n=x"}, {}, oldConf, 0, version, oldConf},
      // Init comes before the backtest count is checked.
      {{"-init", "http://x", "-backtest-n=x"},
       {},
       oldConf,
       0,
       "wrote .plumet\n",
       "post-url=http://x\n"},
  };
  for (const Case& c : cases) {
    TempDir d;
    d.Write(".plumet", c.conf);
    RunOptions o;
    o.cwd = d.path();
    o.env = c.env;
    RunResult r = RunPlumet(c.args, o);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(d.Read(".plumet"), c.confAfter);
  }
  // An argument fault ends the start before init writes anything.
  dir.Write(".plumet", oldConf);
  RunResult r = run({"-init", "http://x", "-progress=maybe"});
  expectEarlyFatal(r, "flag parsing failed, -progress=maybe got invalid bool string \"maybe\"");
  EXPECT_EQ(dir.Read(".plumet"), oldConf);
}

TEST_F(CliTest, EarlyFatalMessages) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string conf;  // content of .plumet; empty: no file
    std::string msg;
  };
  const Case cases[] = {
      {{"-csv-out"},
       {},
       "",
       "flag parsing failed, flag \"-csv-out\" expacts a value but was at end"},
      {{"-progress="}, {}, "", "flag parsing failed, -progress= got invalid bool string \"\""},
      {{},
       {{"PLUMET_INSECURE", "yes"}},
       "",
       "flag parsing bad env, env \"PLUMET_INSECURE\" has bad bool string \"yes\""},
      {{},
       {{"PLUMET_PROGRESS", " true"}},
       "",
       "flag parsing bad env, env \"PLUMET_PROGRESS\" has bad bool string \" true\""},
      // Step order: the argument fault before the environment fault before
      // the configuration fault.
      {{"-igz=2"},
       {{"PLUMET_VERBOSE", "on"}},
       "x\n",
       "flag parsing failed, -igz=2 got invalid bool string \"2\""},
      {{},
       {{"PLUMET_VERBOSE", "on"}},
       "x\n",
       "flag parsing bad env, env \"PLUMET_VERBOSE\" has bad bool string \"on\""},
      {{}, {}, "# c\n\nno equals here\n", ".plumet: :3 no '='"},
      {{},
       {},
       "csv-out=a\nprogress=maybe\nnoeq\n",
       ".plumet: :2 progress got invalid bool string \"maybe\""},
      {{}, {}, "nosuch = 1\n", ".plumet: :1 nosuch did not match any flags"},
      {{}, {}, "PLUMET_TOKEN=secret\n", ".plumet: :1 PLUMET_TOKEN did not match any flags"},
      {{}, {}, "=true\n", ".plumet: :1  did not match any flags"},
      {{}, {}, "help\n", ".plumet: :1 no '='"},
      // The send-logs name is checked after the configuration file.
      {{"-send-logs=x"},
       {},
       "",
       "send-logs must be one of never, error, always (or err), got \"x\""},
      {{},
       {{"PLUMET_SENDLOG", "Always"}},
       "",
       "send-logs must be one of never, error, always (or err), got \"Always\""},
      {{"-send-logs=x"}, {}, "bad\n", ".plumet: :1 no '='"},
  };
  for (const Case& c : cases) {
    TempDir d;
    if (!c.conf.empty()) d.Write(".plumet", c.conf);
    RunOptions o;
    o.cwd = d.path();
    o.env = c.env;
    RunResult r = RunPlumet(c.args, o);
    SCOPED_TRACE(c.msg);
    expectEarlyFatal(r, c.msg);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, ConfigPath) {
  // -plumet-conf and PLUMET_CONF name the file; a plumet-conf line inside it
  // changes nothing, since only one file is read.
  dir.Write(".plumet", "bad-default\n");
  dir.Write("other.conf", "plumet-conf=third.conf\nbad-other\n");
  dir.Write("env.conf", "bad-env\n");
  expectEarlyFatal(run({}), ".plumet: :1 no '='");
  expectEarlyFatal(run({"-plumet-conf", "other.conf"}), "other.conf: :2 no '='");
  expectEarlyFatal(run({}, {{"PLUMET_CONF", "env.conf"}}), "env.conf: :1 no '='");
  expectEarlyFatal(run({"--plumet-conf=other.conf"}, {{"PLUMET_CONF", "env.conf"}}),
                   "other.conf: :2 no '='");
  // A file that cannot be opened or read contributes nothing and is not reported.
  for (const char* conf : {"missing.conf", "."}) {
    RunResult r = run({"-plumet-conf", conf, "-backtest-n=x"});
    expectLateFatal(r,
                    "backtest-n must be an integer, strconv.Atoi: parsing \"x\": invalid syntax");
  }
}

TEST_F(CliTest, LateFatalMessages) {
  expectLateFatal(run({"-backtest-n", "x"}),
                  "backtest-n must be an integer, strconv.Atoi: parsing \"x\": invalid syntax");
  // The count is checked in every mode, also next to backtest-one.
  expectLateFatal(run({"-backtest-one", "abc", "-backtest-n=99999999999"}),
                  "backtest-n must be an integer, strconv.Atoi: parsing \"99999999999\": value "
                  "out of range");
  Result<Instant> bad = ParseDate("2024-13-01");
  ASSERT_FALSE(bad);
  expectLateFatal(run({"-backtest-since", "2024-13-01"}),
                  "backtest-since must be a yyyy-mm-dd date, " + bad.error().message());
}

TEST_F(CliTest, Precedence) {
  // default < environment < configuration file < argument, seen through the
  // log form of a late fatal error and the value it names.
  const std::string msgX =
      "backtest-n must be an integer, strconv.Atoi: parsing \"x\": invalid syntax";
  const std::string msgY =
      "backtest-n must be an integer, strconv.Atoi: parsing \"y\": invalid syntax";
  expectLateFatal(run({"-backtest-n=x"}), msgX);

  RunResult r = run({"-backtest-n=x"}, {{"PLUMET_JSONLOG", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("{\"time\":\"")) << r.out;
  EXPECT_NE(r.out.find("\"level\":\"ERROR\",\"msg\":\"backtest-n must be an integer, "
                       "strconv.Atoi: parsing \\\"x\\\": invalid syntax\"}\n"),
            std::string::npos)
      << r.out;

  dir.Write(".plumet", "plumet-jsonlog=false\nbacktest-n=x\n");
  expectLateFatal(run({}, {{"PLUMET_JSONLOG", "1"}}), msgX);
  expectLateFatal(run({"-backtest-n", "y"}, {{"PLUMET_JSONLOG", "1"}}), msgY);
  r = run({"-plumet-jsonlog"}, {{"PLUMET_JSONLOG", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("{\"time\":\"")) << r.out;

  // A string option with an environment variable, through all four levels.
  const std::string sendLogs = "send-logs must be one of never, error, always (or err), got ";
  TempDir d;
  RunOptions o;
  o.cwd = d.path();
  o.env = {{"PLUMET_SENDLOG", "env"}};
  expectEarlyFatal(RunPlumet({}, o), sendLogs + "\"env\"");
  d.Write(".plumet", "  send-logs =  file  \n");
  expectEarlyFatal(RunPlumet({}, o), sendLogs + "\"file\"");
  expectEarlyFatal(RunPlumet({"-send-logs", "arg"}, o), sendLogs + "\"arg\"");
}

// ---- run modes, with a fake go that prints its arguments ----

class CliModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(testing::FixtureDir() + "/fakego/args.sh", std::ios::binary);
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(script.empty());
    std::string go = dir.Write("bin/go", script);
    std::filesystem::permissions(go, std::filesystem::perms::owner_all);
    dir.Write("work/.keep", "");
  }
  RunOptions opts() const {
    RunOptions o;
    o.cwd = dir.Path("work");
    const char* path = std::getenv("PATH");
    o.env = {{"PATH", dir.Path("bin") + ":" + (path ? path : "")},
             // Keep git from finding a repository above the temporary directory.
             {"GIT_CEILING_DIRECTORIES", dir.path()}};
    return o;
  }
  RunResult run(const std::vector<std::string>& args) const { return RunPlumet(args, opts()); }
  TempDir dir;
};

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST_F(CliModeTest, SingleRun) {
  struct Case {
    std::vector<std::string> args;
    std::string goArgs;
  };
  const Case cases[] = {
      {{}, "args: test -json\n"},
      // A count of 0 or below selects no backtest.
      {{"-backtest-n", "0"}, "args: test -json\n"},
      {{"-backtest-n=-3", "-run", "TestX"}, "args: test -json -run TestX\n"},
      // A help argument after "--" belongs to go test.
      {{"-progress", "--", "-h", "--help"}, "args: test -json -h --help\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    SCOPED_TRACE(c.goArgs);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, c.goArgs)) << r.out;
    EXPECT_FALSE(has(r.out, "-post-url X")) << r.out;
    EXPECT_TRUE(has(r.out, " msg=summary ")) << r.out;
  }
  // Nothing but what the fake go wrote is left in the working directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path("work")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(CliModeTest, EmptyArgumentVector) {
  // perl can start a program with no argv[0] at all.
  RunResult r =
      RunCommand({"perl", "-e", "exec { $ARGV[0] } () or exit 9", testing::PlumetBinary()}, opts());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "args: test -json\n")) << r.out;
}

TEST_F(CliModeTest, ClosedStdoutKeepsFilesExact) {
  // Started with standard output closed, the files the run opens must not
  // take its place: console text and log records would land in the copy of
  // the stream. (Writing to the closed stream fails, which the run may
  // report; the status is not the point here.)
  RunResult r = RunCommand(
      {"sh", "-c", "exec \"$0\" -copy-out copy.json -progress >&-", testing::PlumetBinary()},
      opts());
  EXPECT_EQ(dir.Read("work/copy.json"), "args: test -json\n") << r.err;
}

TEST_F(CliModeTest, BacktestSelection) {
  // backtest-one wins and the malformed date is never examined.
  RunResult r = run({"-backtest-one", "H", "-backtest-since", "2024-13-01"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(has(r.out, "backtest-since")) << r.out;
  EXPECT_TRUE(has(r.out, "level=ERROR")) << r.out;
  EXPECT_FALSE(has(r.out, "args: ")) << r.out;
  // Each of the other backtest options selects the commit list.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-backtest-n", "2"},
                                               {"-backtest-acommit", "abc"},
                                               {"-backtest-since", "2024-02-29"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "level=ERROR msg=\"error getting git history, ")) << r.out;
    EXPECT_FALSE(has(r.out, "args: ")) << r.out;
  }
}

// ---- the run context's HTTP settings, seen by a results server ----

class Server {
 public:
  explicit Server(std::unique_ptr<httplib::Server> srv) : srv_(std::move(srv)) {
    srv_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu_);
      auto it = req.headers.find("Authorization");
      auth_.push_back(it == req.headers.end() ? "<none>" : it->second);
      res.status = 200;
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Server() {
    srv_->stop();
    thread_.join();
  }
  std::string url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/results";
  }
  // The Authorization header of each request received ("<none>" when absent).
  std::vector<std::string> auth() {
    std::lock_guard<std::mutex> l(mu_);
    return auth_;
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> auth_;
};

const char kCapture[] =
    R"({"Time":"2024-03-01T10:00:00Z","Action":"run","Package":"m/p","Test":"TestA"}
{"Time":"2024-03-01T10:00:01Z","Action":"pass","Package":"m/p","Test":"TestA","Elapsed":1}
)";

TEST_F(CliTest, TokenHeaderAndPrecedence) {
  Server srv(std::make_unique<httplib::Server>());
  dir.Write("cap.json", kCapture);
  auto post = [&](std::vector<std::string> args, Env env = {}) {
    args.insert(args.begin(), {"-i", "cap.json", "-post-url", srv.url("http")});
    RunResult r = run(args, std::move(env));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(has(r.out, "s3cret")) << r.out;
  };
  post({});
  post({"-token="}, {{"PLUMET_TOKEN", ""}});
  post({}, {{"PLUMET_TOKEN", "s3cret-env"}});
  dir.Write(".plumet", "token = s3cret-file\n");
  post({}, {{"PLUMET_TOKEN", "s3cret-env"}});
  post({"-token", "s3cret-arg"}, {{"PLUMET_TOKEN", "s3cret-env"}});
  post({"-token="}, {{"PLUMET_TOKEN", "s3cret-env"}});
  EXPECT_EQ(srv.auth(),
            (std::vector<std::string>{"<none>", "<none>", "Bearer s3cret-env", "Bearer s3cret-file",
                                      "Bearer s3cret-arg", "<none>"}));
}

TEST_F(CliTest, InsecureSsl) {
  const std::string cert = dir.Path("cert.pem");
  const std::string key = dir.Path("key.pem");
  RunResult gen =
      RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days",
                  "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  Server srv(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
  dir.Write("cap.json", kCapture);
  const std::vector<std::string> args{"-i",     "cap.json", "-post-url", srv.url("https"),
                                      "-token", "t"};

  // The self-signed certificate is refused by default: the upload fails,
  // which is logged and does not change the status.
  RunResult r = run(args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(srv.auth().empty());

  std::vector<std::string> insecure = args;
  insecure.push_back("-insecure-ssl");
  r = run(insecure);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = run(args, {{"PLUMET_INSECURE", "T"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(srv.auth(), (std::vector<std::string>{"Bearer t", "Bearer t"}));
}

}  // namespace
}  // namespace plumet
