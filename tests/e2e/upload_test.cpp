// SPDX-License-Identifier: MIT
// The upload against real HTTP and HTTPS servers on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"
#include "summary/data/record.h"
#include "summary/stats.h"
#include "summary/upload.h"
#include "support/analysed.h"
#include "support/testutil.h"

namespace plumet {
namespace {

// Sends summaries of small test streams to loopback servers and checks three things: the result,
// the request that arrived and the log. An Analysed turns a JSON stream into an analysis, Upload
// posts its document with postJSONOut, and document() encodes the same analysis for a byte
// comparison. TestServer answers through a handler and records requests; RawServer replies with
// fixed bytes to test response parsing. The servers run on their own threads, so what they share
// with a test is guarded by a mutex or atomics, or is set before the upload starts. The stream
// below holds one test that runs for 2.5 seconds.
const char kStream[] =
    R"({"Time":"2024-05-06T10:00:00+02:00","Action":"run","Package":"m/p","Test":"TestA"}
{"Time":"2024-05-06T10:00:02.5+02:00","Action":"pass","Package":"m/p","Test":"TestA"}
)";

using testing::Analysed;

// One request as the server saw it, copied so that it outlives the handler call.
struct Recorded {
  std::string method, path, body;
  httplib::Headers headers;
  std::string header(const std::string& k) const {
    auto it = headers.find(k);  // case-insensitive
    return it == headers.end() ? "<none>" : it->second;
  }
  bool hasHeader(const std::string& k) const { return headers.find(k) != headers.end(); }
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A server on 127.0.0.1 with a free port, recording every request; plain
// HTTP or, given a certificate, HTTPS.
class TestServer {
 public:
  // Binding happens here, before the thread starts, so the port is known and url() is valid once
  // the constructor returns. An empty `cert` selects plain HTTP, and the scheme passed to url()
  // has to agree with that choice.
  explicit TestServer(Handler h, const std::string& cert = "", const std::string& key = "")
      : handler_(std::move(h)) {
    if (cert.empty()) {
      srv_ = std::make_unique<httplib::Server>();
    } else {
      srv_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    }
    // The request is recorded before the handler runs, so it counts even if the handler stalls or
    // the client gives up. The lock is released first: a handler that blocks must not hold up
    // requests() in the test thread.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> l(mu_);
        reqs_.push_back({req.method, req.path, req.body, req.headers});
      }
      handler_(req, res);
    };
    srv_->Post(".*", record);
    srv_->Get(".*", record);
    srv_->Put(".*", record);
    port_ = srv_->bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    // Waits up to about a second (500 times 2 ms) for the accept loop, so that a test does not
    // start uploading, or destroy the server, while the thread is still starting.
    for (int i = 0; i < 500 && !srv_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The thread uses srv_ and the handler, so it is stopped and joined before the members go away.
  // A handler that is still blocked delays this, which is why StalledServerIsGivenUp releases its
  // own first.
  ~TestServer() {
    srv_->stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Returns a copy taken under the lock, since server threads may append while the test looks at
  // the result. A test has to call it again to see later requests.
  std::vector<Recorded> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return reqs_;
  }

 private:
  Handler handler_;
  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Recorded> reqs_;
};

// An upload target together with a JSON log captured in memory. The target holds only a raw
// pointer to the logger, which this object keeps alive, and the log buffer is declared first so
// that it is destroyed last. The log grows over repeated runs, so a check after a second run also
// covers the first.
struct Upload {
  StringWriter logOut;
  std::shared_ptr<Logger> logger;
  UploadTarget ob;
  Upload(const std::string& url, Level level = Level::Debug) {
    logger = std::make_shared<Logger>(Logger::Options{level, true, Logger::Format::Json}, logOut);
    ob.log = logger.get();
    ob.postURL = url;
  }
  // Uses an empty RecordContext, as document() does. The two must stay alike, or the body
  // comparisons in the tests fail.
  Status run(const TestAnalysis& a, UploadLimits limits = {}) {
    ob.limits = limits;
    return postJSONOut(ob, *MakeSummaryDocument(a, RecordContext{}));
  }
  const std::string& log() const { return logOut.str(); }
};

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// The expected request body, encoded directly from the statistics record without passing through
// the upload code.
std::string document(const TestAnalysis& a) {
  std::string d;
  EXPECT_TRUE(data::AppendSummaryDocument(d, GetStatsRecord(a, RecordContext{})).has_value());
  return d;
}

// The stream has package output but no test event, so there is nothing to report. That counts as
// success: no request is made, and an INFO line says why in place of the usual "POST" line.
TEST(UploadPost, NothingSentWithoutTests) {
  Analysed an(R"({"Action":"output","Package":"m/p","Output":"x\n"})"
              "\n");
  TestServer srv([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  Upload up(srv.url("/r"));
  EXPECT_TRUE(up.run(an.a).has_value());
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_TRUE(has(up.log(), R"("level":"INFO",)")) << up.log();
  EXPECT_TRUE(has(up.log(), R"("msg":"no tests results, not POSTing"})")) << up.log();
  EXPECT_FALSE(has(up.log(), R"("msg":"POST")"));
}

// Only the 2xx answers count as success; 300 is already a rejection. Each case has its own server,
// so exactly one request is expected every time.
TEST(UploadPost, StatusClassesAndTheRequestSent) {
  Analysed an(kStream);
  struct Case {
    int status;
    const char* text;
    bool ok;
  } cases[] = {{200, "200 OK", true},
               {201, "201 Created", true},
               {204, "204 No Content", true},
               // The test server's own phrase: cpp-httplib 0.11 (Debian 12)
               // says "Multiple Choice", later versions (Debian 13) say
               // "Multiple Choices"; both are accepted below.
               {300, "300 Multiple Choice", false},
               {400, "400 Bad Request", false},
               {404, "404 Not Found", false},
               {500, "500 Internal Server Error", false}};
  for (const Case& c : cases) {
    TestServer srv([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      // The quotes in the body show that it is escaped when it is written into the JSON log: it
      // must appear there as nope \"x\".
      if (c.status >= 300) res.set_content("nope \"x\"", "text/plain");
    });
    Upload up(srv.url("/api/results?project=1"));
    Status st = up.run(an.a);
    EXPECT_EQ(st.has_value(), c.ok) << c.status;
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    // The recorded path leaves out the query, so "?project=1" from the URL does not appear here.
    EXPECT_EQ(reqs[0].path, "/api/results");
    EXPECT_EQ(reqs[0].body, document(an.a));
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(reqs[0].body.size()));
    EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
    // With an Expect header a client may hold back the body until the server sends an interim
    // answer, so the request must go out without one.
    EXPECT_FALSE(reqs[0].hasHeader("Expect"));
    std::string postLine = R"("msg":"POST","url":")" + up.ob.postURL + "\"}";
    EXPECT_TRUE(has(up.log(), postLine)) << up.log();
    if (c.ok) {
      // The closing quote and brace in the pattern pin the whole status text and make it the last
      // field of the log line.
      EXPECT_TRUE(has(up.log(), std::string(R"("msg":"POST sent","status":")") + c.text + "\"}"))
          << up.log();
    } else {
      EXPECT_TRUE(st.error().Is(ErrorKind::postRejected));
      EXPECT_EQ(st.error().message(), "POST rejected");
      EXPECT_TRUE(has(up.log(), std::string(R"("level":"ERROR",)")));
      auto rejected = [&](const std::string& status) {
        return has(up.log(), R"("msg":"json POST err from server","url":")" + up.ob.postURL +
                                 R"(","status":")" + status + R"(","body":"nope \"x\""})");
      };
      EXPECT_TRUE(rejected(c.text) || (c.status == 300 && rejected("300 Multiple Choices")))
          << up.log();
    }
  }
}

// The logged part of an error body is at most 1000 bytes, and the dots appear as soon as that
// limit is reached, not only when something was cut. A body of 999 bytes is logged as it is; one
// of 1000 bytes is logged in full and still followed by "..."; one of 300000 bytes shows its first
// 1000 and the dots.
TEST(UploadPost, ErrorBodyCutAtThousandBytes) {
  Analysed an(kStream);
  struct Case {
    size_t size;
    bool dots;
  } cases[] = {{0, false}, {999, false}, {1000, true}, {1500, true}, {300000, true}};
  for (const Case& c : cases) {
    std::string body;
    // Plain letters need no JSON escaping, so the logged text can be compared with the body byte
    // for byte.
    for (size_t i = 0; i < c.size; ++i) body += static_cast<char>('a' + i % 26);
    TestServer srv([&](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content(body, "text/plain");
    });
    Upload up(srv.url("/"));
    EXPECT_FALSE(up.run(an.a).has_value());
    std::string want = body.substr(0, 1000) + (c.dots ? "..." : "");
    EXPECT_TRUE(has(up.log(), R"(","status":"503 Service Unavailable","body":")" + want + "\"}"))
        << c.size;
  }
}

// Recorded looks names up without regard to case, so this test shows that the values arrive and
// replace the defaults; the exact spelling is checked by CanonicalHeaderKeys.
TEST(UploadPost, HeadersCanonicalAndNeverLogged) {
  Analysed an(kStream);
  TestServer srv([](const httplib::Request&, httplib::Response& res) { res.status = 202; });
  Upload up(srv.url("/r"));
  up.ob.headers = {{"authorization", "Bearer s3cr3t-token"},
                   {"content-type", "text/plain"},
                   {"x-custom-HEADER", "v"}};
  EXPECT_TRUE(up.run(an.a).has_value());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer s3cr3t-token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(reqs[0].header("X-Custom-Header"), "v");
  // The caller's content type must take the place of application/json. If it were added beside the
  // default, the count would be 2.
  EXPECT_EQ(reqs[0].headers.count("Content-Type"), 1u);
  EXPECT_FALSE(has(up.log(), "s3cr3t")) << up.log();

  // A value that would add a header line of its own is refused, unlogged.
  up.ob.headers = {{"Authorization", "Bearer s3cr3t\r\nX-Evil: 1"}};
  EXPECT_FALSE(up.run(an.a).has_value());
  // The count is still 1 from the first run, which shows that the refused header stopped the
  // request before anything reached the server.
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_TRUE(has(up.log(), R"("msg":"error posting json","url":")")) << up.log();
  EXPECT_FALSE(has(up.log(), "s3cr3t")) << up.log();

  // A space is not allowed in a field name. Unlike a refused value, the name itself is quoted in
  // the error, with its quotes escaped for JSON.
  up.ob.headers = {{"bad name", "x"}};
  EXPECT_FALSE(up.run(an.a).has_value());
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_TRUE(has(up.log(), R"(invalid header field name \"bad name\")")) << up.log();
}

// The first letter and each letter after a dash become upper case and the other letters lower
// case, so X-API-KEY gives X-Api-Key. An underscore does not start a new word. A key holding a
// space or a non-ASCII character comes back unchanged.
TEST(UploadPost, CanonicalHeaderKeys) {
  struct Case {
    const char *in, *want;
  } cases[] = {{"authorization", "Authorization"},
               {"content-type", "Content-Type"},
               {"X-API-KEY", "X-Api-Key"},
               {"x--y", "X--Y"},
               {"-a", "-A"},
               {"www-authenticate", "Www-Authenticate"},
               {"bad key", "bad key"},
               {"ünïcode", "ünïcode"},
               {"a_b", "A_b"}};
  for (const Case& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

// The user name stays readable and the password becomes xxxxx. The 418 answer makes the
// well-formed URL fail too, so the error messages are covered for all three forms and not only the
// line logged before sending.
TEST(UploadPost, PasswordInURLIsRedactedInEveryMessage) {
  Analysed an(kStream);
  TestServer srv([](const httplib::Request&, httplib::Response& res) { res.status = 418; });
  for (const char* prefix : {"http://", "http:/", "http:///"}) {
    // The server is shared by the three forms, so only the growth of its request list belongs to
    // the current one.
    size_t before = srv.requests().size();
    Upload up(prefix + std::string("bob:hunter2@127.0.0.1:") + std::to_string(srv.port()) + "/r");
    EXPECT_FALSE(up.run(an.a).has_value());
    // Only the first form names the server; the others are refused unsent.
    EXPECT_EQ(srv.requests().size() - before, prefix == std::string("http://") ? 1u : 0u) << prefix;
    EXPECT_TRUE(has(up.log(), "bob:xxxxx@127.0.0.1")) << up.log();
    EXPECT_FALSE(has(up.log(), "hunter2")) << up.log();
  }
}

TEST(UploadPost, Redirects) {
  Analysed an(kStream);
  const std::string doc = document(an.a);
  // The handler reads this by reference on a server thread. It is changed only between uploads,
  // when no request is being handled.
  int finalStatus = 200;
  TestServer srv([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/to/")) {
      // /to/<code>/<rest>: redirect with <code> to /<rest>
      std::string rest = req.path.substr(4);
      // For /to/308/to/307/done the rest is "308/to/307/done" and the slash is at index 3: the
      // status is 308 and the Location is /to/307/done, which redirects once more. Chains are
      // built from the path alone.
      size_t slash = rest.find('/');
      res.status = std::stoi(rest.substr(0, slash));
      res.set_header("Location", rest.substr(slash));
      return;
    }
    if (req.path.starts_with("/loop")) {
      res.status = 302;
      res.set_header("Location", "/loop");
      return;
    }
    if (req.path == "/nolocation") {
      res.status = 301;
      return;
    }
    if (req.path == "/nohost") {
      // A Location that names no host: the address is part of the path.
      res.status = 307;
      res.set_header("Location", "http:/" + req.get_header_value("Host") + "/done");
      return;
    }
    res.status = finalStatus;
  });
  // After 301, 302 and 303 the next request is a GET without a body; after 307 and 308 it is a
  // POST with the document again. The status of the last hop decides the result, so a redirect
  // that ends in 500 fails. A redirect without a Location, or with one that names no host, fails
  // after the first request.
  struct Case {
    const char* path;
    int final;
    bool ok;
    std::vector<std::pair<std::string, std::string>> hops;  // method, path
  } cases[] = {
      {"/to/302/done", 200, true, {{"POST", "/to/302/done"}, {"GET", "/done"}}},
      {"/to/301/done", 201, true, {{"POST", "/to/301/done"}, {"GET", "/done"}}},
      {"/to/303/done", 200, true, {{"POST", "/to/303/done"}, {"GET", "/done"}}},
      {"/to/307/done", 200, true, {{"POST", "/to/307/done"}, {"POST", "/done"}}},
      {"/to/308/to/307/done",
       200,
       true,
       {{"POST", "/to/308/to/307/done"}, {"POST", "/to/307/done"}, {"POST", "/done"}}},
      {"/to/307/done", 500, false, {{"POST", "/to/307/done"}, {"POST", "/done"}}},
      {"/nolocation", 200, false, {{"POST", "/nolocation"}}},
      {"/nohost", 200, false, {{"POST", "/nohost"}}},
  };
  for (const Case& c : cases) {
    finalStatus = c.final;
    size_t before = srv.requests().size();
    Upload up(srv.url(c.path));
    up.ob.headers = {{"Authorization", "Bearer t"}};
    EXPECT_EQ(up.run(an.a).has_value(), c.ok) << c.path << up.log();
    auto reqs = srv.requests();
    // Has to be an ASSERT: the loop below indexes `reqs` by the expected hops and would read past
    // its end if fewer requests had arrived.
    ASSERT_EQ(reqs.size() - before, c.hops.size()) << c.path;
    for (size_t i = 0; i < c.hops.size(); ++i) {
      const Recorded& r = reqs[before + i];
      EXPECT_EQ(r.method, c.hops[i].first) << c.path << " hop " << i;
      EXPECT_EQ(r.path, c.hops[i].second) << c.path << " hop " << i;
      EXPECT_EQ(r.body, r.method == "POST" ? doc : "") << c.path << " hop " << i;
      EXPECT_EQ(r.header("Authorization"), "Bearer t");  // same host: kept
    }
  }

  // Ten redirects are followed, the eleventh is an error.
  size_t before = srv.requests().size();
  Upload up(srv.url("/loop"));
  Status st = up.run(an.a);
  EXPECT_FALSE(st.has_value());
  // The first POST plus ten followed redirects make eleven requests. The answer to the last is the
  // eleventh redirect, which is not followed.
  EXPECT_EQ(srv.requests().size() - before, 11u);
  EXPECT_TRUE(
      has(up.log(), R"("msg":"error posting json","url":")" + up.ob.postURL + R"(","err":")"))
      << up.log();
  EXPECT_TRUE(has(up.log(), "stopped after 10 redirects")) << up.log();
}

TEST(UploadPost, CredentialsNotForwardedToAnotherHost) {
  Analysed an(kStream);
  // Declared before `first`, whose handler reads its port, so it is still alive whenever that
  // handler can run.
  TestServer other([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  // "localhost" and "127.0.0.1" are different host names.
  TestServer first([&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "http://localhost:" + std::to_string(other.port()) + "/x");
  });
  Upload up(first.url("/"));
  up.ob.headers = {{"Authorization", "Bearer t"}, {"X-Other", "kept"}};
  EXPECT_TRUE(up.run(an.a).has_value()) << up.log();
  auto reqs = other.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
  EXPECT_EQ(reqs[0].header("X-Other"), "kept");
  EXPECT_EQ(reqs[0].body, document(an.a));
}

TEST(UploadPost, TransportAndRequestFailures) {
  Analysed an(kStream);
  // The server in the block below takes a free port and gives it up at the end of the scope, which
  // leaves a port where a connection should be refused.
  int freePort;
  {
    TestServer gone([](const httplib::Request&, httplib::Response&) {});
    freePort = gone.port();
  }
  struct Case {
    std::string url, msg;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(freePort) + "/r", "error posting json"},
      {"ftp://127.0.0.1/r", "error posting json"},
      {"127.0.0.1/r", "error posting json"},
      {"127.0.0.1:8080/r", "error creating post request"},  // no scheme, a colon
      {"://nothing", "error creating post request"},
      {"http://[::1/r", "error creating post request"},
      {std::string("http://127.0.0.1/a\nb"), "error creating post request"},
  };
  for (const Case& c : cases) {
    Upload up(c.url);
    Status st = up.run(an.a);
    EXPECT_FALSE(st.has_value()) << c.url;
    EXPECT_TRUE(has(up.log(), "\"msg\":\"" + c.msg + "\"")) << c.url << "\n" << up.log();
    // The two messages differ in their fields: the posting error names the URL, the creation error
    // goes straight to the cause.
    if (c.msg == "error posting json") {
      EXPECT_TRUE(has(up.log(), R"("msg":"error posting json","url":")")) << up.log();
    } else {
      EXPECT_TRUE(has(up.log(), R"("msg":"error creating post request","err":")")) << up.log();
    }
  }
}

TEST(UploadPost, URLsWithoutAHostSendNothing) {
  Analysed an(kStream);
  TestServer srv([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  // The port is one that really listens, so a client that took the host from the path would get a
  // 200 and leave a request behind, and the check after the loop would catch it.
  const std::string hostPort = "127.0.0.1:" + std::to_string(srv.port());
  // Without "//" right after the scheme, or with a third slash, the text
  // names no host: the host-like text that follows is part of the path.
  for (const std::string& url :
       {"http:/" + hostPort + "/r", "http:///" + hostPort + "/r", "https:" + hostPort + "/r",
        std::string("http://"), std::string("http://u:p@/r")}) {
    Upload up(url);
    Status st = up.run(an.a);
    EXPECT_FALSE(st.has_value()) << url;
    EXPECT_TRUE(has(up.log(), R"("msg":"error posting json","url":")")) << up.log();
    EXPECT_TRUE(has(up.log(), R"(: http: no Host in request URL"})")) << up.log();
  }
  EXPECT_TRUE(srv.requests().empty());
}

// The handler would hold its answer for 30 seconds and the upload must be back within 20, so it
// has to be the upload's own limits that end the wait, not the reply.
TEST(UploadPost, StalledServerIsGivenUp) {
  Analysed an(kStream);
  // The mutex, the condition variable and the flag are declared before the server, so they outlive
  // its threads, which wait on them.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  TestServer srv([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return release; });
    res.status = 200;
  });
  Upload up(srv.url("/slow"));
  auto t0 = std::chrono::steady_clock::now();
  Status st = up.run(an.a, UploadLimits{2, 1});
  auto took = std::chrono::steady_clock::now() - t0;
  {
    // The flag is set under the lock so that the waiting handler cannot miss the change. Without
    // the release, the server's destructor would wait for the rest of the 30 seconds.
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(st.has_value());
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(has(up.log(), R"("msg":"error posting json")")) << up.log();
  // The request was recorded before the handler stalled. A count of one shows that the upload did
  // not try again after giving up.
  EXPECT_EQ(srv.requests().size(), 1u);

  UploadLimits defaults;
  EXPECT_EQ(defaults.connectTimeoutSec, 30);
  EXPECT_EQ(defaults.stallTimeSec, 60);
}

// The proxy variables point at port 1, where no server is expected, so an upload that used them
// would fail. The no_proxy variables are given no value, so a success cannot come from an
// exemption set in the environment.
TEST(UploadPost, LoopbackIsNotProxied) {
  Analysed an(kStream);
  TestServer srv([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  testing::ScopedEnv p1("http_proxy", "http://127.0.0.1:1");
  testing::ScopedEnv p2("HTTPS_PROXY", "http://127.0.0.1:1");
  testing::ScopedEnv p3("no_proxy", std::nullopt);
  testing::ScopedEnv p4("NO_PROXY", std::nullopt);
  Upload up(srv.url("/r"));
  EXPECT_TRUE(up.run(an.a).has_value()) << up.log();
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(UploadPost, BackdatingMovesOnlyTheUploadedCopy) {
  Analysed an(kStream);
  TestServer srv([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  Upload up(srv.url("/r"));
  up.ob.fakeStart = Instant{1704182400, 0, 3600};  // 2024-01-02T09:00:00+01:00
  // Taken before the upload and compared again after it, to show that backdating leaves the
  // analysis itself unchanged.
  const std::string own = document(an.a);
  EXPECT_TRUE(up.run(an.a).has_value());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The finish moves along with the start, so the run keeps its length: 2.5 seconds after 09:00:00
  // is 09:00:02.5, written in the offset of the new start.
  EXPECT_TRUE(has(reqs[0].body,
                  R"("start":"2024-01-02T09:00:00+01:00","finish":"2024-01-02T09:00:02.5+01:00"})"
                  "\n"))
      << reqs[0].body;
  EXPECT_TRUE(
      has(own, R"("start":"2024-05-06T10:00:00+02:00","finish":"2024-05-06T10:00:02.5+02:00"})"))
      << own;
  EXPECT_EQ(document(an.a), own);

  // A stream without timestamps: both become the commit's time.
  Analysed untimed(R"({"Action":"run","Package":"m/p","Test":"TestA"})"
                   "\n");
  EXPECT_TRUE(up.run(untimed.a).has_value());
  reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(has(reqs[1].body,
                  R"("start":"2024-01-02T09:00:00+01:00","finish":"2024-01-02T09:00:00+01:00"})"))
      << reqs[1].body;
}

// A server on 127.0.0.1 that answers every connection with a fixed byte
// string and then closes it: responses no well-behaved server library sends.
class RawServer {
 public:
  // When the reply goes out: after the whole request, or as soon as its head
  // has arrived (then the rest is read and dropped before closing, as servers
  // that refuse a body do).
  enum class Reply { afterRequest, afterHead };
  // The port in `addr` is left at 0, so the kernel picks a free one and getsockname reads it back.
  // The thread starts last because serve() uses the listening socket.
  explicit RawServer(std::string reply, Reply when = Reply::afterRequest)
      : reply_(std::move(reply)), when_(when) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // serve() checks the flag at least every 20 ms while it is idle. The socket is closed only after
  // the join, since the thread still polls it until then.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/r"; }
  // The counter is atomic because the serving thread increments it while the test reads it.
  int connections() const { return connections_; }

 private:
  // Handles one connection at a time. The short poll timeout keeps accept4 from blocking for good,
  // so the destructor can end the loop.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      readRequest(c, when_ == Reply::afterHead);
      size_t off = 0;
      while (off < reply_.size()) {
        // send may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a connection
        // the client has closed into an error return; otherwise SIGPIPE could end the whole test
        // program.
        ssize_t n = send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      // Closing a socket that still has unread input can reset the connection and lose the reply
      // before the client has read it. The rest of the body is therefore drained until the client
      // closes or sends nothing for two seconds.
      if (when_ == Reply::afterHead) {
        char buf[65536];
        pollfd p{c, POLLIN, 0};
        while (poll(&p, 1, 2000) > 0 && recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    }
  }
  // Reads the head and, unless `headOnly`, the body of one request (by its
  // Content-Length).
  static void readRequest(int c, bool headOnly) {
    std::string got;
    char buf[65536];
    // The total size is unknown until the blank line after the head has been found, and the
    // largest value keeps the loop reading until then.
    size_t want = std::string::npos;
    while (got.size() < want) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, size_t(n));
      size_t end = got.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        // The 16 is the length of "Content-Length: ". With the head's end found at 100 and a
        // length of 20, the request is complete at 100 + 4 + 20 = 124 bytes. Without that header,
        // or with `headOnly`, reading stops once the head is in. The name is matched in exactly
        // this spelling.
        size_t body = cl == std::string::npos || headOnly ? 0 : std::stoul(got.substr(cl + 16));
        want = end + 4 + body;
      }
    }
  }

  std::string reply_;
  Reply when_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// An answer with a valid status line is judged by its code, whatever its phrase, and an interim
// 100 is skipped in favour of the answer after it. A malformed or incomplete head is a failed
// transport, even where the text contains 200.
TEST(UploadPost, OddResponsesFromTheServer) {
  Analysed an(kStream);
  struct Case {
    std::string reply;
    std::string wantLog;  // a piece of the log that must be there
    bool ok;
  } cases[] = {
      // The status text is logged as sent, reason phrase and all.
      {"HTTP/1.1 299 Fine By Me\r\nContent-Length: 0\r\n\r\n",
       R"("msg":"POST sent","status":"299 Fine By Me"})", true},
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", R"("msg":"POST sent","status":"200"})", true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       R"("msg":"POST sent","status":"201 Created"})", true},
      {"HTTP/1.0 404 Nope Nope \r\n\r\nno length, read to the end",
       R"("status":"404 Nope Nope ","body":"no length, read to the end"})", false},
      // A body cut short by the server still shows what arrived.
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\nhalf",
       R"("status":"500 Internal Server Error","body":"half"})", false},
      // Malformed status lines are transport errors, never a success.
      {"HTTP/1.1 200OK\r\nContent-Length: 0\r\n\r\n", R"("msg":"error posting json")", false},
      {"HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", R"("msg":"error posting json")", false},
      {"HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n", R"("msg":"error posting json")", false},
      {"HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n", R"("msg":"error posting json")", false},
      {"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", R"("msg":"error posting json")", false},
      {"HTTP/1.1 200\tOK\r\nContent-Length: 0\r\n\r\n", R"("msg":"error posting json")", false},
      {"HTTP/1.1 ", R"("msg":"error posting json")", false},
      // A header line that looks like a status line is refused, not taken
      // for a new status.
      {"HTTP/1.1 500 Internal Server Error\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfail",
       R"("msg":"error posting json")", false},
      {"garbage\r\n\r\n", R"("msg":"error posting json")", false},
      // The connection closes before the response is complete.
      {"", R"("msg":"error posting json")", false},
      {"HTTP/1.1 200 OK\r\n", R"("msg":"error posting json")", false},
      {"HTTP/1.1 200 OK\r\nContent-Le", R"("msg":"error posting json")", false},
  };
  for (const Case& c : cases) {
    RawServer srv(c.reply);
    Upload up(srv.url());
    Status st = up.run(an.a);
    EXPECT_EQ(st.has_value(), c.ok) << ::testing::PrintToString(c.reply) << "\n" << up.log();
    EXPECT_TRUE(has(up.log(), c.wantLog)) << ::testing::PrintToString(c.reply) << "\n" << up.log();
    // One connection per case: a broken answer must not make the upload connect again and send the
    // document twice.
    EXPECT_EQ(srv.connections(), 1) << ::testing::PrintToString(c.reply);
    // Callers can tell the two failures apart by kind: postRejected is kept for a server that gave
    // a readable answer, so a transport error must not carry it. The 404 and 500 cases are left
    // out here because they are real rejections.
    if (!c.ok && !st.has_value() && c.wantLog.find("error posting json") != std::string::npos) {
      EXPECT_FALSE(st.error().Is(ErrorKind::postRejected)) << ::testing::PrintToString(c.reply);
    }
  }
}

TEST(UploadPost, LargeDocumentIsSentWhole) {
  std::string s;
  // Each round adds a run and a pass event for its own test, spread over seven packages, which
  // gives 60000 tests and a document of more than 4 MiB.
  for (int i = 0; i < 60000; ++i) {
    std::string t = "TestNumber" + std::to_string(i) + "/with_a_longer_subtest_name";
    s += R"({"Time":"2024-05-06T10:00:00+02:00","Action":"run","Package":"example.com/m/p)" +
         std::to_string(i % 7) + R"(","Test":")" + t + "\"}\n";
    s += R"({"Time":"2024-05-06T10:00:01+02:00","Action":"pass","Package":"example.com/m/p)" +
         std::to_string(i % 7) + R"(","Test":")" + t + "\"}\n";
  }
  Analysed an(s);
  TestServer srv([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  Upload up(srv.url("/big"));
  EXPECT_TRUE(up.run(an.a).has_value()) << up.log();
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_GT(reqs[0].body.size(), 4u << 20);
  // Size and ending stand in for the whole body here; a failed comparison of the full texts would
  // print megabytes.
  EXPECT_EQ(reqs[0].body.size(), document(an.a).size());
  EXPECT_TRUE(reqs[0].body.ends_with("\"finish\":\"2024-05-06T10:00:01+02:00\"}\n"));
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(reqs[0].body.size()));

  // A server that refuses the body before it has read it.
  RawServer refusing("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\n\r\ntoo big\n",
                     RawServer::Reply::afterHead);
  // The 413 goes out while most of the document is still unsent. The upload has to pick up that
  // answer and report it as a rejection, not as a failed send.
  Upload up2(refusing.url());
  Status st = up2.run(an.a);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::postRejected)) << up2.log();
  EXPECT_TRUE(has(up2.log(), R"("status":"413 Payload Too Large","body":"too big\n"})"))
      << up2.log();
}

TEST(UploadPost, BackdatingClampsAnOverlongSpan) {
  // First and last times almost two thousand years apart: the span is cut
  // to the largest signed 64-bit count of nanoseconds.
  Analysed an(
      R"({"Time":"0001-01-01T00:00:01Z","Action":"run","Package":"m/p","Test":"TestA"}
{"Time":"2024-05-06T10:00:02.5+02:00","Action":"pass","Package":"m/p","Test":"TestA"}
)");
  TestServer srv([](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  Upload up(srv.url("/r"));
  // The largest span is 9223372036.854775807 seconds, a little over 292 years. Added to this start
  // it gives the finish in April 2316 expected below, down to the last nanosecond.
  up.ob.fakeStart = Instant{1704182400, 0, 3600};  // 2024-01-02T09:00:00+01:00
  EXPECT_TRUE(up.run(an.a).has_value()) << up.log();
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(
      has(reqs[0].body,
          R"("start":"2024-01-02T09:00:00+01:00","finish":"2316-04-13T08:47:16.854775807+01:00"})"))
      << reqs[0].body;

  // Backdated past the last year a document can hold: nothing is sent.
  Analysed normal(kStream);
  Upload late(srv.url("/r"));
  // The stream lasts 2.5 seconds, so the finish would fall in the year 10000, which cannot be
  // encoded.
  late.ob.fakeStart = Instant{253402300799, 0, 0};  // 9999-12-31T23:59:59Z
  Status st = late.run(normal.a);
  EXPECT_FALSE(st.has_value());
  // The one request is from the first upload to the same server.
  EXPECT_EQ(srv.requests().size(), 1u);
  // The "POST" line is logged before the document is encoded, so it appears even though nothing is
  // sent. By itself it is no proof of a request.
  EXPECT_TRUE(has(late.log(), R"("msg":"POST","url":")")) << late.log();
  EXPECT_TRUE(has(late.log(), R"("level":"ERROR",)")) << late.log();
  EXPECT_TRUE(has(late.log(), R"("msg":"error encoding stats json","err":")")) << late.log();
}

class UploadTls : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = dir_.Path("cert.pem");
    key_ = dir_.Path("key.pem");
    auto r = testing::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key_, "-out",
                                  cert_, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                  "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  testing::TempDir dir_;
  std::string cert_, key_;
};

TEST_F(UploadTls, SelfSignedCertificateNeedsInsecure) {
  Analysed an(kStream);
  TestServer srv([](const httplib::Request&, httplib::Response& res) { res.status = 201; }, cert_,
                 key_);
  Upload strict(srv.url("/r", "https"));
  EXPECT_FALSE(strict.run(an.a).has_value());
  EXPECT_TRUE(has(strict.log(), R"("msg":"error posting json")")) << strict.log();
  // The strict client ends the connection during the TLS handshake, before any HTTP is exchanged,
  // so neither the document nor a header reaches the server.
  EXPECT_TRUE(srv.requests().empty());

  Upload insecure(srv.url("/r", "https"));
  // Accepting the certificate is a choice made for each target; the strict upload above uses the
  // default. Headers and body then arrive just as they do over plain HTTP, and the token still
  // stays out of the log.
  insecure.ob.client.insecure = true;
  insecure.ob.headers = {{"Authorization", "Bearer tls-token"}};
  EXPECT_TRUE(insecure.run(an.a).has_value()) << insecure.log();
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, document(an.a));
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tls-token");
  EXPECT_TRUE(has(insecure.log(), R"("msg":"POST sent","status":"201 Created"})"))
      << insecure.log();
  EXPECT_FALSE(has(insecure.log(), "tls-token"));
}

}  // namespace
}  // namespace plumet
