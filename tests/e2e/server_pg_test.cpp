// SPDX-License-Identifier: MIT
// plumet-server on PostgreSQL end to end: uploads by HTTP and by plumet into
// a private PostgreSQL cluster, and a restart of the database while the
// server runs (503 while it is down, then served again without a restart).
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/server_pg_cluster.h"
#include "support/server_proc.h"
#include "support/testutil.h"

namespace plumet::testing {
namespace {

// Both arguments go into the JSON without escaping, so they must hold no quotes or backslashes.
// Start and finish are fixed, so equal arguments give byte-identical documents, which is what
// makes the second upload in the first test a true retry.
std::string doc(const std::string& commit, const std::string& test) {
  return R"({"packages":{"m/p":{"tests":[{"name":")" + test +
         R"(","result":"pass","elapsed":0.5}]}},"git_clean":true,"git_commit_hash":")" + commit +
         R"(","git_branch":"main","tags":{"backtest":"true"},"start":"2024-05-01T10:00:00Z",)"
         R"("finish":"2024-05-01T10:00:01Z"})"
         "\n";
}

int getStatus(const std::string& url, const std::string& path, std::string* body = nullptr) {
  HttpAnswer a = Fetch(url, path);
  if (body != nullptr) *body = a.body;
  return a.status;
}

// Every test gets a cluster, a database and a project "demo" of its own, so exact run ids such as
// 1 and 2 can be expected. The ServerProc is a local of the test body and is therefore destroyed
// before cluster_.
class ServerPgE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests may use
    // cluster_ and token_ without checking them.
    if (!PgCluster::Installed()) {
      GTEST_SKIP() << "PostgreSQL is not installed (scripts/install-deps)";
    }
    // Without fsync a crash of the operating system could lose data, but stopping and starting the
    // database process does not, so the restart test still holds.
    auto c = PgCluster::Make({"fsync=off"});
    ASSERT_TRUE(c) << c.error().message();
    cluster_ = std::move(*c);
    auto uri = cluster_->NewDatabase();
    ASSERT_TRUE(uri) << uri.error().message();
    db_ = *uri;
    token_ = AddProject(db_, "demo");
    ASSERT_FALSE(token_.empty());
  }
  std::unique_ptr<PgCluster> cluster_;
  std::string db_;
  std::string token_;
};

TEST_F(ServerPgE2E, IngestAndRetryAndPlumetUpload) {
  ServerProc srv(db_);
  ASSERT_TRUE(srv.Start()) << srv.Log();
  const std::string d = doc("c1", "TestA <b>");
  auto created = Upload(srv.URL(), token_, d);
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_NE(created.body.find(R"("run_id":1)"), std::string::npos) << created.body;
  auto again = Upload(srv.URL(), token_, d);
  EXPECT_EQ(again.status, 200) << "a retry is stored once";
  auto refused = Upload(srv.URL(), "plm_0000", doc("c2", "TestA"));
  EXPECT_EQ(refused.status, 401);

  // plumet itself, from a capture.
  RunResult r = RunPlumet({"-i", FixtureDir() + "/captures/mixed.json", "-post-url",
                           srv.URL() + "/api/v1/upload", "-token", token_, "-plumet-verbose"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("201 Created"), std::string::npos) << r.out;

  std::string body;
  EXPECT_EQ(getStatus(srv.URL(), "/api/v1/projects/demo/runs/1", &body), 200);
  EXPECT_NE(body.find("TestA \\u003cb\\u003e"), std::string::npos) << body;
  EXPECT_EQ(getStatus(srv.URL(), "/p/demo", &body), 200);
  // Run 1 is the first upload and run 2 is plumet's. A run 3 would mean that the retry or the
  // refused upload had been stored too.
  EXPECT_EQ(getStatus(srv.URL(), "/api/v1/projects/demo/runs/2"), 200);
  EXPECT_EQ(getStatus(srv.URL(), "/api/v1/projects/demo/runs/3"), 404);
  EXPECT_EQ(srv.Stop(), 0);
}

TEST_F(ServerPgE2E, DatabaseRestartGives503ThenRecovers) {
  ServerProc srv(db_);
  ASSERT_TRUE(srv.Start()) << srv.Log();
  auto first = Upload(srv.URL(), token_, doc("c1", "TestA"));
  ASSERT_EQ(first.status, 201) << first.body;

  ASSERT_TRUE(cluster_->Stop());
  auto down = Upload(srv.URL(), token_, doc("c2", "TestA"));
  // A status of -1 means that no HTTP answer came at all, so this check tells a dead server from
  // one that reports its database as down.
  ASSERT_NE(down.status, -1) << "the server itself keeps answering";
  EXPECT_EQ(down.status, 503) << down.body;
  EXPECT_EQ(getStatus(srv.URL(), "/api/v1/projects/demo"), 503);

  // Back up: the very next requests are served, on new connections.
  ASSERT_TRUE(cluster_->Start());
  // Reading several times in a row matters: a stale connection left from before the restart could
  // fail a later request even if the first one succeeded.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(getStatus(srv.URL(), "/api/v1/projects/demo"), 200) << i;
  }
  auto after = Upload(srv.URL(), token_, doc("c3", "TestA"));
  EXPECT_EQ(after.status, 201) << after.body;
  std::string runs;
  EXPECT_EQ(getStatus(srv.URL(), "/api/v1/projects/demo", &runs), 200);
  EXPECT_NE(runs.find(R"("commit":"c3")"), std::string::npos) << runs;
  EXPECT_EQ(runs.find(R"("commit":"c2")"), std::string::npos)
      << "nothing of the refused upload was stored: " << runs;
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace plumet::testing
