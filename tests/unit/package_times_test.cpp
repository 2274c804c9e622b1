// SPDX-License-Identifier: MIT
// Package times read back from the summaries the tool writes.
#include <gtest/gtest.h>

#include <string>

#include "base/gzip.h"
#include "base/io.h"
#include "summary/outputs.h"
#include "summary/package_times.h"
#include "support/analysed.h"
#include "support/testutil.h"

namespace plumet {
namespace {

using testing::Analysed;
using testing::EventLine;

// Two packages; in m/a the subtest is inside its root test's time, in m/b the
// subtest's root has no events of its own, so the subtest counts.
const std::string kStream =
    EventLine("2024-05-06T10:00:00Z", "run", "m/a", "TestA") +
    EventLine("2024-05-06T10:00:00Z", "run", "m/a", "TestA/sub") +
    EventLine("2024-05-06T10:00:01Z", "pass", "m/a", "TestA/sub") +
    EventLine("2024-05-06T10:00:02Z", "pass", "m/a", "TestA") +
    EventLine("2024-05-06T10:00:02Z", "run", "m/a", "TestB") +
    EventLine("2024-05-06T10:00:02.5Z", "fail", "m/a", "TestB") +
    EventLine("2024-05-06T10:00:00Z", "run", "m/b", "TestC/x,\\\"y\\\"") +
    EventLine("2024-05-06T10:00:00.25Z", "pass", "m/b", "TestC/x,\\\"y\\\"");

TEST(PackageTimes, ReadsBothSummaryFormsAsTheAnalysisSums) {
  Analysed an(kStream);
  StringWriter csv;
  ASSERT_TRUE(PrintStatsCSV(an.a, csv).has_value());
  std::string json;
  auto doc = MakeSummaryDocument(an.a, an.record);
  for (std::string_view p : doc->Parts()) json += p;

  const PackageSeconds want{{"m/a", 2.5}, {"m/b", 0.25}};
  EXPECT_EQ(an.a.PackageTestTimes(), want);
  for (const std::string& text : {csv.str(), json}) {
    auto got = ParsePackageTimes(text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
  // Documents one after another (cat of several runs): the mean per package.
  auto two = ParsePackageTimes(
      json + R"({"packages":{"m/a":{"tests":[{"name":"TestA","result":"pass","elapsed":3.5}]}},)"
             R"("tags":null,"start":"0001-01-01T00:00:00Z","finish":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(two.has_value()) << two.error().message();
  EXPECT_EQ(*two, (PackageSeconds{{"m/a", 3.0}, {"m/b", 0.25}}));
  // CRLF line ends and a header alone.
  auto crlf = ParsePackageTimes("TestPackage,TestName,Result,Seconds\r\nm/x,T,pass,1.500\r\n");
  ASSERT_TRUE(crlf.has_value());
  EXPECT_EQ(*crlf, (PackageSeconds{{"m/x", 1.5}}));
  EXPECT_EQ(ParsePackageTimes("TestPackage,TestName,Result,Seconds\n").value(), PackageSeconds{});
}

TEST(PackageTimes, DamageIsAnErrorSayingWhere) {
  const std::string h = "TestPackage,TestName,Result,Seconds\n";
  const std::string doc = R"({"packages":{"m/a":{"tests":[{"name":"T","elapsed":1}]}}})";
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "empty summary"},
      {" \n", "empty summary"},
      {"hello,world\n", "not a CSV or JSON summary: first line \"hello,world\""},
      {h + "m/a,T,pass,1.0\nm/a,U,pass\n", "line 3: 3 fields, want 4"},
      {h + "m/a,T,pass,abc\n", "line 2: bad seconds \"abc\""},
      {h + "m/a,T,pass,-1\n", "line 2: bad seconds \"-1\""},
      {h + "m/a,T,pass,\n", "line 2: bad seconds \"\""},
      {h + "m/a,\"T\nx,pass,1\n", "line 2: unterminated quote"},
      {h + "m/a,\"T\"x,pass,1\n", "line 2: text after a closing quote"},
      {doc.substr(0, 30), "document 1: cut short"},
      {doc + "\n" + doc.substr(0, 20), "document 2: cut short"},
      {R"({"packages":[]})", "document 1: no \"packages\" object"},
      {R"({"Action":"start","Package":"m/a"})",
       "document 1: a go test -json event stream, not a summary (-csv-out or -json-out writes "
       "one)"},
      {R"({"packages":{"m/a":{}}})", "document 1: package \"m/a\": no \"tests\" list"},
      {R"({"packages":{"m/a":{"tests":[{"name":"T","elapsed":"1"}]}}})",
       "document 1: package \"m/a\": test 1: no \"name\" text and \"elapsed\" seconds"},
      {"{\"packages\":{}} x", "invalid JSON"},
  };
  for (const Case& c : cases) {
    auto got = ParsePackageTimes(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_NE(got.error().message().find(c.message), std::string::npos)
        << "text: " << c.text << "\nmessage: " << got.error().message();
  }
}

TEST(PackageTimes, FilesPlainGzipMissingAndDamaged) {
  testing::TempDir d;
  const std::string csv = "TestPackage,TestName,Result,Seconds\nm/a,T,pass,2.000\n";
  StringWriter gz;
  {
    GzipWriter w(gz);
    ASSERT_TRUE(w.Write(csv).has_value());
    ASSERT_TRUE(w.Close().has_value());
  }
  // Compressed or not is told by the content, not the name.
  for (const auto& [name, content] : {std::pair{"t.csv", csv}, std::pair{"t.csv.gz", gz.str()},
                                      std::pair{"named.csv", gz.str()}}) {
    auto got = ReadPackageTimes(d.Write(name, content));
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, (PackageSeconds{{"m/a", 2.0}})) << name;
  }
  auto missing = ReadPackageTimes(d.Path("none.csv"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());

  const std::string cut = d.Write("cut.csv.gz", gz.str().substr(0, gz.str().size() - 6));
  auto bad = ReadPackageTimes(cut);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind(cut + ": ", 0), 0u) << bad.error().message();
  const std::string junk = d.Write("junk.json", "{\"packages\":");
  bad = ReadPackageTimes(junk);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), junk + ": document 1: cut short");
}

// Each test's median over the summaries given: several files and documents,
// tests some of them lack, zero times, and nothing from a summary that does
// not read whole.
TEST(TestMedians, MedianOfEachTestOverTheSummaries) {
  const std::string h = "TestPackage,TestName,Result,Seconds\n";
  auto doc = [](const std::string& tests) {
    return R"({"packages":{"m/a":{"tests":[)" + tests + "]}}}\n";
  };
  TestTimeSamples samples;
  // Three files: a CSV, two JSON documents one after the other, a CSV with a
  // subtest, a zero time and a name with a comma.
  ASSERT_TRUE(ParsePackageTimes(h + "m/a,TestOdd,pass,1.000\nm/a,TestEven,pass,1.000\n" +
                                    "m/b,TestZero,pass,0.000\n",
                                &samples)
                  .has_value());
  ASSERT_TRUE(ParsePackageTimes(doc(R"({"name":"TestOdd","elapsed":5},)"
                                    R"({"name":"TestEven","elapsed":3},)"
                                    R"({"name":"TestOnce","elapsed":0.25})") +
                                    doc(R"({"name":"TestOdd","elapsed":2})"),
                                &samples)
                  .has_value());
  ASSERT_TRUE(ParsePackageTimes(h + "m/a,TestOdd/sub,pass,0.500\nm/b,TestZero,pass,0.000\n" +
                                    "m/b,\"TestC/x,y\",fail,4.000\n",
                                &samples)
                  .has_value());
  // Damaged after a good first document: none of it counts.
  ASSERT_FALSE(
      ParsePackageTimes(doc(R"({"name":"TestOdd","elapsed":100})") + "{\"packages\":", &samples)
          .has_value());
  ASSERT_FALSE(
      ParsePackageTimes(h + "m/a,TestOdd,pass,100\nm/a,TestOdd,pass,x\n", &samples).has_value());

  const TestMedians m = std::move(samples).Medians();
  EXPECT_EQ(m.Size(), 6u);
  EXPECT_EQ(m.Find("m/a", "TestOdd"), 2.0);    // 1, 5, 2
  EXPECT_EQ(m.Find("m/a", "TestEven"), 2.0);   // 1, 3: the mean of the middle two
  EXPECT_EQ(m.Find("m/a", "TestOnce"), 0.25);  // one summary has it
  EXPECT_EQ(m.Find("m/a", "TestOdd/sub"), 0.5);
  EXPECT_EQ(m.Find("m/b", "TestZero"), 0.0);
  EXPECT_EQ(m.Find("m/b", "TestC/x,y"), 4.0);
  // Missing: no summary has it, or it is in another package.
  EXPECT_EQ(m.Find("m/a", "TestMissing"), std::nullopt);
  EXPECT_EQ(m.Find("m/b", "TestOdd"), std::nullopt);
  EXPECT_EQ(m.Find("m/a\x1eTestOdd", ""), std::nullopt);

  // Read from files, the samples of each add up the same way.
  testing::TempDir d;
  TestTimeSamples fromFiles;
  for (const char* secs : {"4.000", "1.000", "9.000", "3.000"}) {
    const std::string path =
        d.Write(std::string("t") + secs + ".csv", h + "m/a,T,pass," + secs + "\n");
    ASSERT_TRUE(ReadPackageTimes(path, nullptr, kMaxTimesBytes, &fromFiles).has_value());
  }
  EXPECT_EQ(std::move(fromFiles).Medians().Find("m/a", "T"), 3.5);
}

TEST(PackageTimes, ALimitOnWhatAFileHoldsAndDecompressesTo) {
  testing::TempDir d;
  // A small gzip file of 4 MiB of blanks: a bomb to a limit of 1 MiB.
  const std::string text(4 << 20, ' ');
  StringWriter gz;
  {
    GzipWriter w(gz);
    ASSERT_TRUE(w.Write(text).has_value());
    ASSERT_TRUE(w.Close().has_value());
  }
  ASSERT_LT(gz.str().size(), size_t{1} << 20);
  for (const std::string& path : {d.Write("bomb.csv.gz", gz.str()), d.Write("big.csv", text)}) {
    auto got = ReadPackageTimes(path, nullptr, size_t{1} << 20);
    ASSERT_FALSE(got.has_value()) << path;
    EXPECT_EQ(got.error().message(),
              path + ": holds more than 1048576 bytes, too many for a summary");
  }
  // What is not a regular file is skipped, and says why.
  std::string skipped;
  auto dir = ReadPackageTimes(d.path(), &skipped);
  ASSERT_TRUE(dir.has_value());
  EXPECT_FALSE(dir->has_value());
  EXPECT_EQ(skipped, "not a regular file");
}

}  // namespace
}  // namespace plumet
