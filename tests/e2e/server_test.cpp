// SPDX-License-Identifier: MIT
// plumet-server end to end: the built server binary on 127.0.0.1, fed by the
// built plumet (captures, real go, a real git history) and by HTTP clients.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "support/server_proc.h"
#include "support/testutil.h"

namespace plumet::testing {
namespace {

// A document of `n` passing tests with a name of its own.
std::string bigDoc(int n, const std::string& commit) {
  // An entry takes 48 to 51 bytes for the sizes used here, plus a comma, so 2000 tests make about
  // 103 KB and 3000 about 155 KB. The upload limit and compression tests depend on these sizes.
  std::string tests;
  for (int i = 0; i < n; ++i) {
    if (i > 0) tests += ',';
    // The doubled braces are fmt's escape for literal ones; only the single pair after Test is
    // replaced by the number.
    tests += fmt::format(R"({{"name":"Test{}","result":"pass","elapsed":0.001}})", i);
  }
  return SummaryDoc(tests, commit);
}

// The body is returned whatever the status was, so an error answer shows up in the caller's failed
// parse or search.
std::string get(const std::string& url, const std::string& path, int* status = nullptr) {
  HttpAnswer a = Fetch(url, path);
  if (status != nullptr) *status = a.status;
  return a.body;
}

// The number of runs the project's API lists.
int64_t runCount(const std::string& url, const std::string& project) {
  simdjson::dom::parser p;
  const std::string body = get(url, "/api/v1/projects/" + project + "?limit=2000");
  simdjson::dom::element doc;
  // An answer that is no JSON gives -1, which cannot be mistaken for the 0 of an empty project.
  if (p.parse(body).get(doc) != simdjson::SUCCESS) return -1;
  int64_t n = 0;
  // Runs are added up over the commits because one commit can hold several, as the shards of one
  // build do.
  for (auto c : doc["commits"].get_array()) n += static_cast<int64_t>(c["runs"].get_array().size());
  return n;
}

// The steps share one server and build on each other: run id 1 and the counts of 1 hold only
// because each upload before them was either a retry or refused.
TEST_F(ServerE2E, UploadAnswers) {
  // The limit lets the one-test documents through, while the document of 3000 tests further down,
  // about 155 KB, is over it and must get 413.
  ServerProc srv(db_, {"-max-body", "64K"});
  ASSERT_TRUE(srv.Start()) << srv.Log();
  const std::string doc = SummaryDoc(R"({"name":"TestA","result":"pass","elapsed":0.5})");

  auto created = Upload(srv.URL(), token_, doc);
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_NE(created.body.find(R"("run_id":1)"), std::string::npos) << created.body;
  EXPECT_NE(created.body.find("/p/demo/run/1"), std::string::npos) << created.body;
  auto again = Upload(srv.URL(), token_, doc);
  EXPECT_EQ(again.status, 200) << "a retry is stored once";
  EXPECT_NE(again.body.find(R"("run_id":1)"), std::string::npos);

  // Refusals change nothing.
  auto missing = Upload(srv.URL(), "", doc);
  auto unknown = Upload(srv.URL(), "plm_0000", doc);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(missing.body, unknown.body) << "the same answer for both";
  auto bad = Upload(srv.URL(), token_, R"({"packages":[]})");
  EXPECT_EQ(bad.status, 400);
  // The search finds the first newline, so its being the last character means that the message has
  // no other line break.
  EXPECT_EQ(bad.body.find('\n'), bad.body.size() - 1) << "one line: " << bad.body;
  // This is valid JSON, but a single go test event and not a summary document, so it must be
  // refused as well.
  auto events = Upload(srv.URL(), token_, R"({"Action":"run","Package":"p","Test":"T"})");
  EXPECT_EQ(events.status, 400);
  auto big = Upload(srv.URL(), token_, bigDoc(3000, "big"));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(runCount(srv.URL(), "demo"), 1);

  // A token writes only to its own project.
  const std::string other = AddProject(db_, "other");
  auto theirs = Upload(srv.URL(), other, SummaryDoc(R"({"name":"X","result":"pass","elapsed":1})"));
  EXPECT_EQ(theirs.status, 201);
  EXPECT_NE(theirs.body.find("/p/other/"), std::string::npos);
  EXPECT_EQ(runCount(srv.URL(), "demo"), 1);

  // A revoked token is refused.
  auto revoke = RunServerCommand({"-db", "sqlite:" + db_, "token", "revoke", "2"});
  // The command changed the database while srv was running. The 401 below therefore shows that the
  // server notices a revocation without a restart.
  EXPECT_EQ(revoke.status, 0) << revoke.err;
  auto refused =
      Upload(srv.URL(), other, SummaryDoc(R"({"name":"Y","result":"pass","elapsed":1})"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(srv.Stop(), 0);
}

// The counts build up through the test: the backtest uploads three runs and the real go run a
// fourth, which is why the last part reads run 4.
TEST_F(ServerE2E, PlumetUploadsCapturesAndBacktests) {
  ServerProc srv(db_);
  ASSERT_TRUE(srv.Start()) << srv.Log();
  const std::string url = srv.URL() + "/api/v1/upload";

  // A repository of three commits, each run from the same capture, backdated.
  const std::string repo = dir_.Path("repo");
  std::filesystem::create_directories(repo);
  Git(repo, {"init", "-q", "-b", "main"});
  std::vector<std::string> hashes;
  for (int i = 0; i < 3; ++i) {
    // The content must differ each time, or git would find nothing to commit and the loop would
    // not get three hashes.
    dir_.Write("repo/f.txt", std::to_string(i));
    Git(repo, {"add", "-A"});
    // The @ makes git read the number as seconds since the epoch. 1704175200 is
    // 2024-01-02T06:00:00Z, and the commits follow one hour apart, so their order by time is
    // certain.
    const std::string date = fmt::format("@{} +0000", 1704175200 + i * 3600);
    Git(repo, {"commit", "-q", "-m", "c"},
        {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
    // Git ends its output with a newline, which has to go before the hash can equal the one in the
    // API's answer.
    std::string h = Git(repo, {"rev-parse", "HEAD"});
    hashes.push_back(h.substr(0, h.find('\n')));
  }
  const std::string capture = FixtureDir() + "/captures/mixed.json";
  RunOptions opts;
  opts.cwd = repo;
  opts.env = {{"TZ", "UTC"}};
  RunResult r = RunPlumet(
      {"-i", capture, "-backtest-n", "3", "-post-url", url, "-token", token_, "-plumet-verbose"},
      opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("201 Created"), std::string::npos) << r.out;

  simdjson::dom::parser p;
  const std::string body = get(srv.URL(), "/api/v1/projects/demo");
  simdjson::dom::element doc;
  ASSERT_EQ(p.parse(body).get(doc), simdjson::SUCCESS) << body;
  std::vector<std::string> commits;
  for (auto c : doc["commits"].get_array()) commits.emplace_back(std::string_view(c["commit"]));
  EXPECT_EQ(commits, (std::vector<std::string>{hashes[2], hashes[1], hashes[0]}))
      << "commit-time order, newest first";
  // Newest first puts the oldest commit, made with i = 0, at index 2, so its start must be 06:00
  // and not the time of the test run.
  std::string_view start = doc["commits"].at(2)["start"];
  EXPECT_EQ(start, "2024-01-02T06:00:00Z") << "backdated to the commit";

  // A single run of real go in a copy of a fixture module.
  const std::string mod = dir_.Path("mod");
  CopyTree(FixtureDir() + "/gomod/pass", mod);
  RunOptions goOpts;
  goOpts.cwd = mod;
  goOpts.env = GoEnv();
  r = RunPlumet({"-post-url", url, "-token", token_, "./..."}, goOpts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Three backtest runs and this one make four.
  EXPECT_EQ(runCount(srv.URL(), "demo"), 4);
  const std::string test = get(srv.URL(), "/api/v1/projects/demo/runs/4");
  EXPECT_NE(test.find("TestTwo"), std::string::npos) << test;

  // times.json is read by plumet -shard-times.
  const std::string times = get(srv.URL(), "/api/v1/projects/demo/times.json");
  const std::string timesPath = dir_.Write("times.json", times);
  // Plumet exits with 1 on a times file it cannot parse, so status 0 shows that the server's
  // export is in a form it can read.
  r = RunPlumet({"-shard-times", timesPath, "-shard-plan", "2"}, goOpts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(ServerE2E, ShardsOfOneCommitAreOnePoint) {
  ServerProc srv(db_);
  ASSERT_TRUE(srv.Start()) << srv.Log();
  const std::string repo = dir_.Path("mod");
  CopyTree(FixtureDir() + "/gomod/shards", repo);
  Git(repo, {"init", "-q", "-b", "main"});
  Git(repo, {"add", "-A"});
  // The commit is made before either shard runs, so both uploads carry the same hash and can be
  // grouped under it.
  Git(repo, {"commit", "-q", "-m", "c"});
  RunOptions opts;
  opts.cwd = repo;
  opts.env = GoEnv();
  for (const char* shard : {"1/2", "2/2"}) {
    RunResult r = RunPlumet(
        {"-shard", shard, "-post-url", srv.URL() + "/api/v1/upload", "-token", token_, "./..."},
        opts);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  simdjson::dom::parser p;
  const std::string body = get(srv.URL(), "/api/v1/projects/demo");
  simdjson::dom::element doc;
  ASSERT_EQ(p.parse(body).get(doc), simdjson::SUCCESS) << body;
  // This is an ASSERT because the next line takes the first commit. Two commits here would mean
  // that the shards had become separate points.
  ASSERT_EQ(doc["commits"].get_array().size(), 1u) << body;
  EXPECT_EQ(doc["commits"].at(0)["runs"].get_array().size(), 2u) << body;
}

// 16 uploaders at once for 4 s, or for PLUMET_SOAK_SECONDS (60 makes the
// minute-long soak): every upload answered, every answer stored once.
TEST_F(ServerE2E, ConcurrentUploadersLoseNothing) {
  ServerProc srv(db_);
  ASSERT_TRUE(srv.Start()) << srv.Log();
  const char* soak = std::getenv("PLUMET_SOAK_SECONDS");
  // An unset, zero, negative or non-numeric value falls back to 4 seconds, since atoi returns 0
  // for text that is no number.
  const int seconds = soak != nullptr && std::atoi(soak) > 0 ? std::atoi(soak) : 4;
  std::atomic<int> stored{0}, errors{0}, retries{0};
  std::vector<std::thread> threads;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // The clock is read only between uploads, so one that has begun before the deadline is still
      // finished and counted.
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        // Thread and round make the commit unique, for example t3i7, so no upload can pass for a
        // retry of another and each one must become a run of its own.
        const std::string doc = bigDoc(200, fmt::format("t{}i{}", t, i));
        auto r = Upload(srv.URL(), token_, doc);
        if (r.status < 0) {
          // A connection the client lost is sent again, as a CI retry would;
          // the server answers 200 if the first one was stored.
          ++retries;
          r = Upload(srv.URL(), token_, doc);
        }
        // After a resend, 201 means that the first attempt was not stored and 200 that it was.
        // Either way there is one stored document, so both add one.
        if (r.status == 201 || r.status == 200) {
          ++stored;
        } else {
          ++errors;
          ADD_FAILURE() << "upload: "
                        << (r.status >= 0 ? std::to_string(r.status) + " " + r.body : r.error);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  RecordProperty("uploads", stored.load());
  RecordProperty("retries", retries.load());
  EXPECT_EQ(errors.load(), 0) << srv.Log();
  EXPECT_GT(stored.load(), 16);
  // Resending would otherwise hide a server that drops connections often, so the retries are held
  // to an average of one per thread.
  EXPECT_LE(retries.load(), 16);
  // The expected count is exact: a lost upload would make the list show fewer runs than stored,
  // and one stored twice would make it show more. The whole output is compared, so demo must be
  // the only project.
  auto list = RunServerCommand({"-db", DbOption(db_), "project", "list"});
  EXPECT_EQ(list.out, fmt::format("demo\t{} runs\n", stored.load())) << list.err;
}

// Uploaders collect the run ids of their 201 answers until the server is killed; a second server
// on the same database must then show each of those runs complete.
TEST_F(ServerE2E, KillDuringIngestKeepsEveryAcknowledgedUploadWhole) {
  auto srv = std::make_unique<ServerProc>(db_);
  ASSERT_TRUE(srv->Start()) << srv->Log();
  // The threads use this copy of the address, so they never touch the process object that the main
  // thread kills.
  const std::string url = srv->URL();
  std::atomic<bool> stop{false};
  std::vector<int64_t> acked;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // Large documents make each store take longer, which raises the chance that the kill lands
        // in the middle of one.
        auto r = Upload(url, token_, bigDoc(5000, fmt::format("k{}i{}", t, i)));
        // Anything but 201 is no promise by the server, including the connections lost at the
        // kill, so such uploads are not recorded.
        if (r.status != 201) continue;
        const size_t at = r.body.find("\"run_id\":");
        std::lock_guard lock(mu);
        // The searched text "run_id": is 9 characters long with its quotes and colon, so at + 9 is
        // the first digit. The conversion stops at the first character that is no digit.
        acked.push_back(std::stoll(r.body.substr(at + 9)));
      }
    });
  }
  // Killed with uploads in flight once some have been acknowledged (a fast
  // machine acknowledges hundreds a second; each is read back below).
  for (int waited = 0; waited < 600; ++waited) {
    {
      // The inner block gives the lock back before the sleep, so the uploaders can go on
      // recording. The wait ends at 24 acknowledged uploads or after 600 rounds of 10 ms, about 6
      // seconds; a slow machine goes on with fewer, but needs at least one.
      std::lock_guard lock(mu);
      if (acked.size() >= 24) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The kill has to come before stop is set. The other way round the uploaders could finish their
  // work first, and nothing would be in flight.
  srv->Kill9();
  stop = true;
  for (auto& th : threads) th.join();
  ASSERT_FALSE(acked.empty());

  ServerProc again(db_);
  ASSERT_TRUE(again.Start()) << again.Log();
  // Every acknowledged run is there, and whatever is stored is whole: every
  // run has all its results.
  simdjson::dom::parser p;
  const std::string body = get(again.URL(), "/api/v1/projects/demo?limit=2000");
  simdjson::dom::element doc;
  ASSERT_EQ(p.parse(body).get(doc), simdjson::SUCCESS);
  // This set may hold more than acked, because a run can be stored just before the kill cuts off
  // its answer. So the test asks only that each acknowledged id is stored, not that the two are
  // equal.
  std::set<int64_t> stored;
  for (auto c : doc["commits"].get_array()) {
    for (auto run : c["runs"].get_array()) {
      const int64_t id = run["id"];
      stored.insert(id);
      const std::string full = get(again.URL(), fmt::format("/api/v1/projects/demo/runs/{}", id));
      // A second parser is needed: parsing again with p would invalidate doc, which the loops are
      // still walking through.
      simdjson::dom::parser q;
      simdjson::dom::element rd;
      ASSERT_EQ(q.parse(full).get(rd), simdjson::SUCCESS);
      EXPECT_EQ(rd["tests"].get_array().size(), 5000u) << id;
    }
  }
  for (int64_t id : acked) EXPECT_EQ(stored.count(id), 1u) << "acknowledged run " << id;
}

// The server compresses its answers with gzip when the client takes it, and
// never with Brotli (whose cost the HTTP library would make the server pay
// at its highest quality for any client that offers it).
TEST_F(ServerE2E, AnswersAreGzipOrPlainNeverBrotli) {
  ServerProc srv(db_);
  ASSERT_TRUE(srv.Start()) << srv.Log();
  ASSERT_EQ(Upload(srv.URL(), token_, bigDoc(2000, "enc")).status, 201);
  const std::string path = "/api/v1/projects/demo/runs/1";
  const std::string plain = get(srv.URL(), path);
  // A large plain body makes the later comparison with a quarter of its size meaningful.
  ASSERT_GT(plain.size(), 100000u);

  struct Case {
    std::vector<std::string> offered;  // one header line each
    const char* encoding;              // the answer's Content-Encoding
  };
  // An empty encoding expects a plain answer. The cases cover a weight of zero, which forbids gzip
  // even next to a * that would allow it, names in capitals, the older name x-gzip, and an offer
  // spread over two header lines.
  const Case cases[] = {
      {{"gzip, deflate, br"}, "gzip"},
      {{"br"}, ""},
      {{"br, zstd"}, ""},
      {{"identity"}, ""},
      {{"br;q=1.0, gzip;q=0"}, ""},
      {{"GZIP;q=0.5"}, "gzip"},
      {{"*"}, "gzip"},
      {{"*, gzip;q=0.000"}, ""},
      {{"br", "x-gzip"}, "gzip"},
  };
  for (const Case& c : cases) {
    std::string what;
    httplib::Headers h;
    for (const std::string& v : c.offered) {
      // Headers is a multimap, so a second value under the same name is sent as a line of its own
      // and does not replace the first.
      h.emplace("Accept-Encoding", v);
      what += v + " | ";
    }
    httplib::Client raw(srv.URL());
    // Without this the client would unpack the body itself, and the size compared below would be
    // that of the plain text.
    raw.set_decompress(false);
    auto r = raw.Get(path, h);
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, 200) << what;
    // A header that is absent reads as an empty string, which is how the plain cases match.
    EXPECT_EQ(r->get_header_value("Content-Encoding"), c.encoding) << what;
    if (std::string_view(c.encoding) == "gzip") {
      EXPECT_LT(r->body.size(), plain.size() / 4) << what;
      // A client with default settings unpacks the same answer, which shows that the gzip data is
      // whole and not merely small.
      httplib::Client decoding(srv.URL());
      auto d = decoding.Get(path, h);
      ASSERT_TRUE(d) << what;
      EXPECT_EQ(d->body, plain) << what;
    }
  }
}

TEST_F(ServerE2E, ReadingOffLoopbackNeedsATokenOrConsent) {
  auto refused = RunServerCommand({"-db", "sqlite:" + db_, "-listen", "0.0.0.0:0", "serve"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE((refused.out + refused.err).find("-read-token"), std::string::npos)
      << refused.out << refused.err;

  ServerProc srv(db_, {"-read-token", "let-me-read"});
  ASSERT_TRUE(srv.Start()) << srv.Log();
  httplib::Client cli(srv.URL());
  auto api = cli.Get("/api/v1/projects");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 401);
  auto bearer = cli.Get("/api/v1/projects", {{"Authorization", "Bearer let-me-read"}});
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->status, 200);
  auto page = cli.Get("/p/demo");
  ASSERT_TRUE(page);
  // A page sends a browser on to the login form, while the API call above gets a plain 401 that a
  // program can act on.
  EXPECT_EQ(page->status, 303);
  EXPECT_TRUE(page->get_header_value("Location").starts_with("/login?next="))
      << page->get_header_value("Location");
  auto wrong = cli.Post("/login", "token=nope&next=/p/demo", "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 403);
  auto login =
      cli.Post("/login", "token=let-me-read&next=/p/demo", "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 303);
  EXPECT_EQ(login->get_header_value("Location"), "/p/demo");
  std::string cookie = login->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(cookie.find("let-me-read"), std::string::npos) << "the cookie holds no secret";
  // A client sends back only the name and value; what follows the first semicolon are attributes
  // meant for the browser. The HTTP client keeps no cookies, so the next request passes it by
  // hand.
  cookie = cookie.substr(0, cookie.find(';'));
  auto withCookie = cli.Get("/p/demo", {{"Cookie", cookie}});
  ASSERT_TRUE(withCookie);
  EXPECT_EQ(withCookie->status, 200);
  auto offsite = cli.Post("/login", "token=let-me-read&next=//evil.example/",
                          "application/x-www-form-urlencoded");
  ASSERT_TRUE(offsite);
  // A target of //evil.example/ starts with a slash like a local path, but browsers read it as
  // another host. The login must therefore fall back to / and not follow it.
  EXPECT_EQ(offsite->get_header_value("Location"), "/");
  // Uploads still need the project token, not the read token.
  auto up =
      Upload(srv.URL(), "let-me-read", SummaryDoc(R"({"name":"A","result":"pass","elapsed":1})"));
  EXPECT_EQ(up.status, 401);
}

TEST_F(ServerE2E, PruneKeepsTheNewestRuns) {
  {
    // The block ends this server before prune works on the same database; a new one is started
    // afterwards to count what is left.
    ServerProc srv(db_);
    ASSERT_TRUE(srv.Start()) << srv.Log();
    for (int i = 0; i < 5; ++i) {
      // Each run has its own commit and a start one day after the last, from 2024-05-01 for c0 to
      // 2024-05-05 for c4, so their age is never in doubt.
      auto r =
          Upload(srv.URL(), token_,
                 SummaryDoc(R"({"name":"A","result":"pass","elapsed":1})", fmt::format("c{}", i),
                            fmt::format("2024-05-0{}T10:00:00Z", i + 1)));
      ASSERT_EQ(r.status, 201) << r.body;
    }
  }
  auto pr = RunServerCommand({"-db", "sqlite:" + db_, "-keep-runs", "2", "prune"});
  EXPECT_EQ(pr.status, 0) << pr.err;
  // Five runs less the two to keep leaves three to remove.
  EXPECT_NE(pr.out.find("pruned 3 runs"), std::string::npos) << pr.out;
  ServerProc srv(db_);
  ASSERT_TRUE(srv.Start()) << srv.Log();
  EXPECT_EQ(runCount(srv.URL(), "demo"), 2);
}

TEST(ServerCLI, UsageVersionAndBadInput) {
  auto h = RunServerCommand({"-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("PLUMET_SERVER_DB"), std::string::npos);
  auto v = RunServerCommand({"-version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.out.starts_with("plumet-server version")) << v.out;
  TempDir dir;
  const std::string db = "sqlite:" + dir.Path("x.db");
  // Status 2 stands for a command line that is wrong in itself, status 1 for a well-formed command
  // that fails at its work, such as a project that does not exist or a database that cannot be
  // opened.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {{"-db", db, "frobnicate"}, 2, "unknown command"},
      {{"-db", db, "project", "add", "../etc"}, 2, "bad project name"},
      {{"-db", db, "-keep-runs", "many", "prune"}, 2, "-keep-runs"},
      {{"-nope"}, 2, "not defined"},
      {{"-db", db, "token", "add", "missing"}, 1, "no project missing"},
      {{"-db", "sqlite:" + dir.Path("no/such/dir/x.db"), "project", "list"}, 1, "database"},
  };
  for (const auto& c : cases) {
    auto r = RunServerCommand(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
  // The project is added through the environment variable and listed through -db, so finding it
  // shows that both name the same database.
  auto add = RunServerCommand({"project", "add", "fromenv"}, {{"PLUMET_SERVER_DB", db}});
  EXPECT_EQ(add.status, 0) << add.err;
  auto list = RunServerCommand({"-db", db, "project", "list"});
  EXPECT_NE(list.out.find("fromenv"), std::string::npos);
}

}  // namespace
}  // namespace plumet::testing
