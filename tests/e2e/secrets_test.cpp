// SPDX-License-Identifier: MIT
// Secrets stay where they belong: a password in the upload URL never shows
// in a log line or an error, and the project token and the upload URL never
// reach `go test` and its test binaries.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "summary/url_rules.h"
#include "support/testutil.h"

namespace plumet {
namespace {

using testing::RunOptions;
using testing::RunPlumet;
using testing::RunResult;
using testing::TempDir;

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST(Secrets, RedactedURLs) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"http://user:pw@host/p", "http://user:xxxxx@host/p"},
      {"HTTP://user:pw@host", "HTTP://user:xxxxx@host"},
      {"http://user@host/p", "http://user@host/p"},
      {"http://host/p?mail=a@b", "http://host/p?mail=a@b"},
      {"http://u:pw@x@host", "http://u:xxxxx@host"},
      {"mailto:a:b@c", "mailto:a:b@c"},
      {"not a url", "not a url"},
      // One or three slashes also start an authority for the HTTP client.
      {"http:/user:pw@host/p", "http:/user:xxxxx@host/p"},
      {"https:///user:pw@host", "https:///user:xxxxx@host"},
      {"//user:pw@host/p", "//user:xxxxx@host/p"},
      // A password holding an unencoded '/', '?', '#' or '@' ends the host
      // part early: everything up to the last '@' goes, a path with it.
      {"http://alice:s3cr/et@127.0.0.1:18080/ok", "http://alice:xxxxx@127.0.0.1:18080/ok"},
      {"http://alice:s3cr?et@h/ok", "http://alice:xxxxx@h/ok"},
      {"http://alice:s3cr#et@h/ok", "http://alice:xxxxx@h/ok"},
      {"http://alice:pa@ss/word@h/ok", "http://alice:xxxxx@h/ok"},
      {"https://user:p:w@h:8443/x?y=@z", "https://user:xxxxx@z"},
      {"http://host/p?u=a:b@c", "http://xxxxx@c"},
      {"http://al/ice:pw@h", "http://xxxxx@h"},
      // Texts that do not parse as URLs at all.
      {" http://alice:s3/cr@h", " http://alice:xxxxx@h"},
      {"http://bob:pw@h/\x01", "http://bob:xxxxx@h/\x01"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
}

// Answers 418 everywhere but at /moved, which redirects to a Location whose
// password ends the host part early, so the redirect cannot be followed.
class Server {
 public:
  Server() {
    srv_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/moved") {
        res.status = 307;
        res.set_header("Location", "http://carol:l0c/pw@127.0.0.1:" + std::to_string(port_) + "/");
        return;
      }
      res.status = 418;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Server() {
    srv_.stop();
    thread_.join();
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Every line a run prints about its upload, in both log forms and with the
// debug "POST" line: the error line, a redirect that fails, a URL that does
// not parse.
TEST(Secrets, PasswordInUploadURLIsNeverShown) {
  Server srv;
  const std::string at = "@127.0.0.1:" + srv.Port();
  struct Case {
    std::string url;
    std::string shown;   // the URL as every record shows it
    std::string secret;  // a part of the password
  };
  const Case cases[] = {
      {"http://alice:s3cr/et" + at + "/ok", "http://alice:xxxxx" + at + "/ok", "s3cr"},
      {"http://alice:s3cr?et" + at + "/ok", "http://alice:xxxxx" + at + "/ok", "s3cr"},
      {"http://alice:s3cr#et" + at + "/ok", "http://alice:xxxxx" + at + "/ok", "s3cr"},
      {"http://bob:hunter2" + at + "/ok\x01", "http://bob:xxxxx" + at + "/ok", "hunter2"},
      {"http://dave:pw0rd" + at + "/moved", "http://dave:xxxxx" + at + "/moved", "pw0rd"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(c.url + (json ? " json" : " text"));
      std::vector<std::string> args{"-i", testing::FixtureDir() + "/captures/mixed.json",
                                    "-plumet-verbose", "-post-url", c.url};
      if (json) args.push_back("-plumet-jsonlog");
      RunOptions o;
      o.cwd = dir.path();
      RunResult r = RunPlumet(args, o);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      for (const std::string& s : {c.secret, std::string("l0c")}) {
        EXPECT_FALSE(has(r.out, s)) << r.out;
        EXPECT_FALSE(has(r.err, s)) << r.err;
      }
      EXPECT_TRUE(
          has(r.out, json ? R"("msg":"POST","url":")" + c.shown : " msg=POST url=" + c.shown) ||
          has(r.out, " msg=POST url=\"" + c.shown))
          << r.out;
      EXPECT_TRUE(has(r.out, json ? R"("level":"ERROR")" : "level=ERROR")) << r.out;
    }
  }
}

// `go test` and every test binary run without the project token and the
// upload URL, in a single run and in a backtest; the rest of the environment
// reaches them.
TEST(Secrets, TokenAndUploadURLStayOutOfGoTest) {
  Server srv;
  TempDir dir;
  const std::string mod = dir.Path("mod");
  testing::CopyTree(testing::FixtureDir() + "/gomod/env", mod);
  testing::Git(mod, {"init", "-q", "-b", "main"});
  testing::Git(mod, {"add", "-A"});
  testing::Git(mod, {"commit", "-q", "-m", "env"});
  RunOptions o;
  o.cwd = mod;
  o.env = testing::GoEnv();
  o.env.push_back({"PLUMET_TOKEN", "tok-s3cret"});
  o.env.push_back({"PLUMET_POST_URL", "http://127.0.0.1:" + srv.Port() + "/r"});
  o.env.push_back({"ENV_FIXTURE_OTHER", "visible"});
  const std::string copy = dir.Path("copy.json");
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, std::vector<std::string>{"-backtest-n", "1"}}) {
    SCOPED_TRACE(mode.empty() ? "single run" : "backtest");
    std::vector<std::string> args = mode;
    args.insert(args.end(), {"-copy-out", copy, "-count=1", "./..."});
    std::filesystem::remove(copy);
    RunResult r = RunPlumet(args, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string got = testing::ReadFile(copy);
    EXPECT_TRUE(has(got, "token=[] url=[] other=[visible]")) << got;
    EXPECT_FALSE(has(got, "tok-s3cret")) << got;
  }
}

}  // namespace
}  // namespace plumet
