// SPDX-License-Identifier: MIT
// The CSV and JSON summaries, the copy-out file and the upload, as the built
// binary writes them after real runs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace plumet {
namespace {

using testing::RunOptions;
using testing::RunPlumet;
using testing::RunResult;
using testing::TempDir;

struct Received {
  std::string body;
  std::string authorization;
  std::string contentType;
};

// A results server on 127.0.0.1 (HTTPS when given a certificate).
class ResultsServer {
 public:
  explicit ResultsServer(int status, const std::string& cert = "", const std::string& key = "") {
    if (cert.empty()) {
      srv_ = std::make_unique<httplib::Server>();
    } else {
      srv_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    }
    srv_->Post(".*", [this, status](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> l(mu_);
      got_.push_back(
          {req.body, req.get_header_value("Authorization"), req.get_header_value("Content-Type")});
      res.status = status;
      if (status >= 300) res.set_content("project unknown", "text/plain");
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    for (int i = 0; i < 500 && !srv_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~ResultsServer() {
    srv_->stop();
    thread_.join();
  }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/api/results";
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }

 private:
  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Received> got_;
};

std::string mixedCapture() {
  return testing::FixtureDir() + "/captures/mixed.json";
}

RunOptions in(const TempDir& dir) {
  RunOptions o;
  o.cwd = dir.path();
  return o;
}

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

const char kMixedCSV[] =
    "TestPackage,TestName,Result,Seconds\n"
    "example.com/a,TestFail,fail,0.500\n"
    "example.com/a,TestParent,pass,1.000\n"
    "example.com/a,TestParent/x,pass,0.500\n"
    "example.com/a,TestPass,pass,1.500\n"
    "example.com/a,TestSkip,skip,0.250\n";

const char kMixedDocument[] =
    R"({"packages":{"example.com/a":{"tests":[)"
    R"({"name":"TestPass","result":"pass","elapsed":1.5},)"
    R"({"name":"TestFail","result":"fail","elapsed":0.5,"log":"=== RUN   TestFail\n    a_test.go:9: it broke\n"},)"
    R"({"name":"TestSkip","result":"skip","elapsed":0.25},)"
    R"({"name":"TestParent","result":"pass","elapsed":1},)"
    R"({"name":"TestParent/x","result":"pass","elapsed":0.5}]}},)"
    R"("tags":null,"start":"2024-03-01T10:00:00Z","finish":"2024-03-01T10:00:03.5Z"})"
    "\n";

TEST(SummaryE2E, CaptureGivesExactCsvJsonAndUpload) {
  TempDir dir;
  ResultsServer srv(201);
  RunResult r = RunPlumet(
      {"-i", mixedCapture(), "-csv-out", "run-%T.csv.gz", "-json-out", "sum-%H.json", "-send-logs",
       "error", "-post-url", srv.url(), "-token", "tok-123", "-plumet-verbose", "t"},
      in(dir));
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  std::vector<std::string> csvFiles;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    std::string n = e.path().filename().string();
    if (n.starts_with("run-")) csvFiles.push_back(n);
  }
  ASSERT_EQ(csvFiles.size(), 1u);
  EXPECT_TRUE(std::regex_match(csvFiles[0], std::regex(R"(run-\d{8}_\d{6}\.csv\.gz)")))
      << csvFiles[0];
  EXPECT_EQ(testing::Gunzip(dir.Read(csvFiles[0])), kMixedCSV);
  // No git repository here: "%H" stays.
  EXPECT_EQ(dir.Read("sum-%H.json"), kMixedDocument);

  auto got = srv.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, kMixedDocument);
  EXPECT_EQ(got[0].authorization, "Bearer tok-123");
  EXPECT_EQ(got[0].contentType, "application/json");

  EXPECT_TRUE(has(r.out, "msg=wrote name=csv-out path=" + csvFiles[0] + "\n")) << r.out;
  EXPECT_TRUE(has(r.out, "msg=wrote name=json-out path=sum-%H.json\n")) << r.out;
  EXPECT_TRUE(has(r.out, "msg=\"POST sent\" status=\"201 Created\"\n")) << r.out;
  EXPECT_FALSE(has(r.out, "tok-123")) << r.out;
  EXPECT_LT(r.out.find("name=csv-out"), r.out.find("name=json-out"));
  EXPECT_LT(r.out.find("name=json-out"), r.out.find("POST sent"));
  EXPECT_LT(r.out.find("POST sent"), r.out.find("# slow tests"));
}

TEST(SummaryE2E, JsonToStandardOutputAndNoLogs) {
  TempDir dir;
  RunResult r = RunPlumet({"-i", mixedCapture(), "-json-out", "-", "-csv-out", "-"}, in(dir));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string doc = kMixedDocument;
  doc.replace(doc.find(R"(,"log":)"),
              std::string(R"(,"log":"=== RUN   TestFail\n    a_test.go:9: it broke\n")").size(),
              "");
  EXPECT_TRUE(has(r.out, std::string(kMixedCSV) + doc)) << r.out;
  EXPECT_FALSE(has(r.out, "msg=wrote")) << r.out;
}

TEST(SummaryE2E, FailuresAreLoggedAndTheRunGoesOn) {
  TempDir dir;
  ResultsServer srv(403);
  std::string url = srv.url();
  url.insert(url.find("127.0.0.1"), "ci:pa55word@");
  RunResult r = RunPlumet({"-i", mixedCapture(), "-csv-out", "missing/dir/x.csv", "-json-out",
                           "/dev/full", "-post-url", url},
                          in(dir));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out,
                  "level=ERROR msg=\"could not create csv output file\" "
                  "path=missing/dir/x.csv err="))
      << r.out;
  EXPECT_TRUE(has(r.out, "level=ERROR msg=\"error encoding stats json\" err=")) << r.out;
  EXPECT_FALSE(has(r.out, "msg=wrote")) << r.out;
  EXPECT_TRUE(
      has(r.out, "level=ERROR msg=\"json POST err from server\" url=http://ci:xxxxx@127.0.0.1:"))
      << r.out;
  EXPECT_TRUE(has(r.out, "status=\"403 Forbidden\" body=\"project unknown\"\n")) << r.out;
  EXPECT_FALSE(has(r.out, "pa55word")) << r.out;
  EXPECT_EQ(srv.received().size(), 1u);
  EXPECT_TRUE(has(r.out, "# slow tests")) << r.out;
  EXPECT_TRUE(has(r.out, "msg=summary ")) << r.out;
}

TEST(SummaryE2E, RealGoRunWithCopyOut) {
  TempDir dir;
  testing::CopyTree(testing::FixtureDir() + "/gomod/fail", dir.Path("mod"));
  RunOptions o;
  o.cwd = dir.Path("mod");
  o.env = testing::GoEnv();
  RunResult r = RunPlumet({"-copy-out", "copy.json.gz", "-csv-out", "s.csv", "./..."}, o);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string csv = dir.Read("mod/s.csv");
  EXPECT_TRUE(std::regex_match(csv, std::regex("TestPackage,TestName,Result,Seconds\n"
                                               "example.com/fail,TestBad,fail,\\d+\\.\\d{3}\n"
                                               "example.com/fail,TestGood,pass,\\d+\\.\\d{3}\n")))
      << csv;
  std::string copy = testing::Gunzip(dir.Read("mod/copy.json.gz"));
  EXPECT_TRUE(has(copy, R"("Action":"fail","Package":"example.com/fail","Test":"TestBad")"))
      << copy;
  EXPECT_TRUE(has(r.out, "msg=wrote name=copy-out path=copy.json.gz\n")) << r.out;

  // The copy reads back as the same run.
  RunResult again = RunPlumet({"-i", "copy.json.gz", "-igz", "t", "-csv-out", "again.csv"}, o);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(dir.Read("mod/again.csv"), csv);
}

TEST(SummaryE2E, InsecureSslForSelfSignedServer) {
  TempDir dir;
  std::string cert = dir.Path("cert.pem"), key = dir.Path("key.pem");
  auto gen = testing::RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out",
                                  cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                  "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  ResultsServer srv(200, cert, key);

  RunResult strict = RunPlumet({"-i", mixedCapture(), "-post-url", srv.url("https")}, in(dir));
  EXPECT_EQ(strict.status, 0);
  EXPECT_TRUE(has(strict.out, "level=ERROR msg=\"error posting json\" url=" + srv.url("https")))
      << strict.out;
  EXPECT_TRUE(srv.received().empty());

  RunResult insecure = RunPlumet(
      {"-i", mixedCapture(), "-post-url", srv.url("https"), "-insecure-ssl", "t"}, in(dir));
  EXPECT_EQ(insecure.status, 0);
  EXPECT_FALSE(has(insecure.out, "level=ERROR")) << insecure.out;
  ASSERT_EQ(srv.received().size(), 1u);
}

}  // namespace
}  // namespace plumet
