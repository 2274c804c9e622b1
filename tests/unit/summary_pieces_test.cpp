// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"
#include "summary/outputs.h"
#include "summary/pieces.h"
#include "support/analysed.h"
#include "support/testutil.h"

namespace plumet {
namespace {

// Runs an analysis of `lines` with `prep` watching it; each package's piece
// is made as soon as the package is reported done.
struct Watched {
  StringWriter text, logOut;
  Logger logger{Logger::Options{}, logOut};
  TestAnalysis a;

  Watched(const std::string& lines, SummaryPrep& prep) {
    a.TextOut = &text;
    a.Logger = &logger;
    struct Waiting final : PackageObserver {
      SummaryPrep& p;
      explicit Waiting(SummaryPrep& x) : p(x) {}
      void PackageDone(const TestAnalysis& an, uint32_t pkg) override {
        p.PackageDone(an, pkg);
        while (p.Idle()) {
        }
      }
    } waiting(prep);
    a.OnPackageDone = &waiting;
    testing::StringReader r(lines);
    EXPECT_TRUE(a.Analyze(r).has_value());
    a.OnPackageDone = nullptr;
  }
};

using testing::EventLine;

// Both summary files as doSummaryFiles writes them.
std::pair<std::string, std::string> summaryFiles(const TestAnalysis& a, SummaryPrep* prep) {
  testing::TempDir dir;
  StringWriter logs;
  Logger logger(Logger::Options{}, logs);
  SummaryRequest ob;
  ob.log = &logger;
  ob.record.LogMode = SendLogError;
  ob.csvOutPath = dir.Path("s.csv");
  ob.jsonOutPath = dir.Path("s.json");
  doSummaryFiles(ob, a, prep);
  return {testing::ReadFile(ob.csvOutPath), testing::ReadFile(ob.jsonOutPath)};
}

TEST(SummaryPieces, LateEventsOfADonePackageAreNotLost) {
  std::string s;
  // p1: done, then nothing more: its piece is used.
  s += EventLine("2025-01-01T00:00:00Z", "run", "ex/p1", "TestB");
  s += EventLine("2025-01-01T00:00:01Z", "pass", "ex/p1", "TestB");
  s += EventLine("2025-01-01T00:00:00Z", "run", "ex/p1", "TestA");
  s += EventLine("2025-01-01T00:00:02Z", "fail", "ex/p1", "TestA", "boom\\n");
  s += EventLine("2025-01-01T00:00:03Z", "fail", "ex/p1", "");
  // p2: done, then a late output that stretches a test's time.
  s += EventLine("2025-01-01T00:00:00Z", "run", "ex/p2", "TestC");
  s += EventLine("2025-01-01T00:00:01Z", "pass", "ex/p2", "TestC");
  s += EventLine("2025-01-01T00:00:01Z", "pass", "ex/p2", "");
  s += EventLine("2025-01-01T00:00:09Z", "output", "ex/p2", "TestC", "late\\n");
  // p3: done, then a new test, then done again.
  s += EventLine("2025-01-01T00:00:00Z", "run", "ex/p3", "TestD");
  s += EventLine("2025-01-01T00:00:01Z", "skip", "ex/p3", "TestD");
  s += EventLine("2025-01-01T00:00:01Z", "pass", "ex/p3", "");
  s += EventLine("2025-01-01T00:00:02Z", "run", "ex/p3", "TestE");
  s += EventLine("2025-01-01T00:00:04Z", "pass", "ex/p3", "TestE");
  s += EventLine("2025-01-01T00:00:04Z", "pass", "ex/p3", "");
  // p4: done, then a late failure of a done test.
  s += EventLine("2025-01-01T00:00:00Z", "run", "ex/p4", "TestF");
  s += EventLine("2025-01-01T00:00:00.5Z", "pass", "ex/p4", "");
  s += EventLine("2025-01-01T00:00:00.7Z", "fail", "ex/p4", "TestF", "late fail\\n");

  // p5: done three times with a new test each time; the third is not taken
  // early.
  for (int i = 0; i < 3; ++i) {
    std::string t = "TestG" + std::to_string(i);
    s += EventLine("2025-01-01T00:00:00Z", "run", "ex/p5", t);
    s += EventLine("2025-01-01T00:00:01Z", "pass", "ex/p5", t);
    s += EventLine("2025-01-01T00:00:01Z", "pass", "ex/p5", "");
  }

  SummaryPrep prep(PieceKinds::CsvAndJson, SendLogError);
  Watched w(s, prep);
  const TestAnalysis& a = w.a;
  auto pkg = [&a](std::string_view name) {
    for (auto p : a.PackagesWithTests())
      if (a.PackageName(p) == name) return p;
    ADD_FAILURE() << name;
    return TestAnalysis::PackageId{};
  };
  EXPECT_NE(prep.Piece(pkg("ex/p1"), a.PackageStamp(pkg("ex/p1"))), nullptr);
  EXPECT_EQ(prep.Piece(pkg("ex/p2"), a.PackageStamp(pkg("ex/p2"))), nullptr);
  EXPECT_NE(prep.Piece(pkg("ex/p3"), a.PackageStamp(pkg("ex/p3"))), nullptr);
  EXPECT_EQ(prep.Piece(pkg("ex/p4"), a.PackageStamp(pkg("ex/p4"))), nullptr);
  EXPECT_EQ(prep.Piece(pkg("ex/p5"), a.PackageStamp(pkg("ex/p5"))), nullptr);

  auto [csv, json] = summaryFiles(a, &prep);
  EXPECT_EQ(csv,
            "TestPackage,TestName,Result,Seconds\n"
            "ex/p1,TestA,fail,2.000\n"
            "ex/p1,TestB,pass,1.000\n"
            "ex/p2,TestC,pass,9.000\n"
            "ex/p3,TestD,skip,1.000\n"
            "ex/p3,TestE,pass,2.000\n"
            "ex/p4,TestF,fail,0.700\n"
            "ex/p5,TestG0,pass,1.000\n"
            "ex/p5,TestG1,pass,1.000\n"
            "ex/p5,TestG2,pass,1.000\n");
  EXPECT_NE(json.find("{\"name\":\"TestF\",\"result\":\"fail\",\"elapsed\":0.7,\"log\":"
                      "\"late fail\\n\"}"),
            std::string::npos)
      << json;
  // The same bytes as without any piece made early.
  EXPECT_EQ(summaryFiles(a, nullptr), std::make_pair(csv, json));
}

TEST(SummaryPieces, LongRowsGoOutAsABufferedWriterWritesThem) {
  // Rows around and over the 4,096-byte buffer, between short ones.
  std::string s;
  const size_t lens[] = {10, 5000, 20, 4090, 4096, 4097, 30, 9000, 8200, 40, 12};
  for (size_t i = 0; i < std::size(lens); ++i) {
    std::string name =
        "Test" + std::string(1, static_cast<char>('a' + i)) + std::string(lens[i], 'x');
    s += EventLine("2025-01-01T00:00:00Z", "pass", "ex/p", name);
  }
  testing::StringReader r(s);
  StringWriter text, logOut;
  Logger logger(Logger::Options{}, logOut);
  TestAnalysis a;
  a.TextOut = &text;
  a.Logger = &logger;
  ASSERT_TRUE(a.Analyze(r).has_value());

  // The writes a 4,096-byte buffer makes of these rows, record by record.
  StringWriter all;
  ASSERT_TRUE(PrintStatsCSV(a, all).has_value());
  std::vector<std::string> rows;
  for (size_t from = 0; from < all.str().size();) {
    size_t end = all.str().find('\n', from) + 1;
    rows.push_back(all.str().substr(from, end - from));
    from = end;
  }
  std::vector<size_t> want;
  size_t n = 0;
  for (const std::string& row : rows) {
    size_t len = row.size();
    while (len > 4096 - n) {
      if (n == 0) {
        want.push_back(len);
        len = 0;
        break;
      }
      len -= 4096 - n;
      want.push_back(4096);
      n = 0;
    }
    n += len;
  }
  if (n > 0) want.push_back(n);

  testing::FakeWriter rec;
  ASSERT_TRUE(PrintStatsCSV(a, rec).has_value());
  EXPECT_EQ(rec.got, all.str());
  EXPECT_EQ(rec.Sizes(), want);
}

TEST(WriteParts, FileGetsEveryPartInOrderThroughShortWrites) {
  // More parts than one writev takes, empty ones among them, through a
  // socket whose small buffer makes the writes short.
  std::vector<std::string> store;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    store.push_back(i % 7 == 0 ? "" : std::string(static_cast<size_t>(i % 50 + 1), 'a' + i % 26));
    want += store.back();
  }
  std::vector<std::string_view> parts(store.begin(), store.end());
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  });
  FdWriter w(sv[0]);
  EXPECT_TRUE(w.WriteParts(parts).has_value());
  close(sv[0]);
  reader.join();
  close(sv[1]);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace plumet
