// SPDX-License-Identifier: MIT
// The results server's document reader and the escaping of its pages.
#include <gtest/gtest.h>

#include <string>

#include "server/document.h"
#include "server/html.h"
#include "support/testutil.h"

namespace plumet::server {
namespace {

// Gives the server's input and output helpers fixed data and checks what comes back.
// ParseSummaryDocument yields a filled document with its test count, or a parse error with a
// one-line reason; GunzipLimited unpacks a body up to a size limit; Esc and URLEncode prepare text
// for a page. The helpers share no state. Each result is asserted before its value or error is
// read.
TEST(ServerDocument, ReadsWhatPlumetWrites) {
  // The example document, members in another order, an unknown member and tags.
  auto p = ParseSummaryDocument(
      R"({"finish":"2025-03-04T10:15:31.5+01:00","extra":[1,{"x":null}],)"
      R"("tags":{"shard":"1/2","backtest":"true","go":"go1.22"},)"
      R"("packages":{"m/calc":{"tests":[{"name":"TestAdd","result":"pass","elapsed":0.25},)"
      R"({"elapsed":0.001,"name":"TestDiv/by_zero","result":"fail","log":"x \u003c y\n"}]},)"
      R"("m/b":{"tests":[{"name":"T","result":"","elapsed":5e-7}]}},)"
      R"("git_dirty":true,"git_commit_hash":"abc","start":"2025-03-04T10:15:30.123456+01:00"})"
      "\n");
  ASSERT_TRUE(p) << p.error().message();
  const IngestDoc& d = p->doc;
  EXPECT_EQ(p->tests, 3u);
  ASSERT_EQ(d.packages.size(), 2u);
  // Packages keep the order of the document: m/calc stays ahead of m/b.
  EXPECT_EQ(d.packages[0].name, "m/calc");
  ASSERT_EQ(d.packages[0].tests.size(), 2u);
  EXPECT_EQ(d.packages[0].tests[1].name, "TestDiv/by_zero");
  EXPECT_EQ(d.packages[0].tests[1].result, TestResult::fail);
  // Elapsed time arrives in seconds and is kept in whole microseconds, so 0.001 becomes 1000.
  EXPECT_EQ(d.packages[0].tests[1].elapsedUs, 1000);
  EXPECT_EQ(d.packages[0].tests[1].log, "x < y\n");
  // An empty result is a valid value with its own enumerator, unlike an unknown word such as
  // "maybe", which is refused below.
  EXPECT_EQ(d.packages[1].tests[0].result, TestResult::none);
  EXPECT_EQ(d.packages[1].tests[0].elapsedUs, 1) << "0.5 microseconds round to 1";
  EXPECT_TRUE(d.gitDirty);
  EXPECT_FALSE(d.gitClean);
  EXPECT_EQ(d.commit, "abc");
  // Tags are stored as JSON text with the keys sorted, although the document has shard first. The
  // backtest tag also sets the separate flag checked next.
  EXPECT_EQ(d.tagsJSON, R"({"backtest":"true","go":"go1.22","shard":"1/2"})");
  EXPECT_TRUE(d.backtest);
  // The offset +01:00 is kept, as 3600 seconds, along with the time.
  EXPECT_EQ(d.start.offsetSec, 3600);
  EXPECT_EQ(d.digest.size(), 32u);
}

TEST(ServerDocument, RefusesWhatIsNoSummary) {
  // The reason only has to appear somewhere in the message. Most rows break one rule of an
  // otherwise complete document; the last is a single go test event, which is a valid JSON object
  // but has no packages.
  const struct {
    const char* body;
    const char* reason;
  } cases[] = {
      {"", "not a summary document"},
      {"not json", "not a summary document"},
      {"[1,2]", "not a JSON object"},
      {R"({"start":"2024-01-01T00:00:00Z","finish":"2024-01-01T00:00:00Z"})", "no \"packages\""},
      {R"({"packages":{},"finish":"2024-01-01T00:00:00Z"})", "no \"start\""},
      {R"({"packages":{"p":{"tests":[{"name":"T","result":"maybe","elapsed":1}]}},"start":"2024-01-01T00:00:00Z","finish":"2024-01-01T00:00:00Z"})",
       "\"result\""},
      {R"({"packages":{"p":{"tests":[{"result":"pass","elapsed":1}]}},"start":"2024-01-01T00:00:00Z","finish":"2024-01-01T00:00:00Z"})",
       "no \"name\""},
      {R"({"packages":{"p":{"tests":[{"name":"T","result":"pass","elapsed":"1"}]}},"start":"2024-01-01T00:00:00Z","finish":"2024-01-01T00:00:00Z"})",
       "\"elapsed\""},
      {R"({"packages":{"p":[]},"start":"2024-01-01T00:00:00Z","finish":"2024-01-01T00:00:00Z"})",
       "package is not an object"},
      {R"({"packages":{},"start":"yesterday","finish":"2024-01-01T00:00:00Z"})", "RFC 3339"},
      {R"({"packages":{},"tags":{"a":1},"start":"2024-01-01T00:00:00Z","finish":"2024-01-01T00:00:00Z"})",
       "tag"},
      {R"({"Action":"run","Package":"p"})", "no \"packages\""},
  };
  for (const auto& c : cases) {
    auto p = ParseSummaryDocument(c.body);
    ASSERT_FALSE(p) << c.body;
    EXPECT_TRUE(p.error().Is(ErrorKind::parse)) << c.body;
    EXPECT_NE(p.error().message().find(c.reason), std::string::npos)
        << c.body << " -> " << p.error().message();
    EXPECT_EQ(p.error().message().find('\n'), std::string::npos) << "one line";
  }
}

TEST(ServerDocument, GunzipStopsAtTheLimit) {
  // A run of one letter packs into a small fraction of its size, so the limit has to apply to the
  // unpacked bytes and not to the input.
  const std::string plain(100000, 'a');
  const std::string gz = testing::Deflate(plain, 31);
  ASSERT_TRUE(LooksGzipped(gz));
  auto ok = GunzipLimited(gz, 200000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, plain);
  // The two failures differ in kind: too much output is an io error, while a stream that ends
  // early is a parse error even under a generous limit.
  auto big = GunzipLimited(gz, 1000);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrorKind::io));
  auto cut = GunzipLimited(gz.substr(0, gz.size() / 2), 200000);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrorKind::parse));
}

TEST(ServerHtml, EscapesEveryDocumentText) {
  // Bytes that are not UTF-8 and control characters such as NUL and ESC each become U+FFFD,
  // written EF BF BD; tab and newline pass through. Both kinds of quote are escaped, so the text
  // also fits inside an attribute. The NUL row gives its length, 11, because the string would
  // otherwise end at the NUL.
  const struct {
    std::string in, out;
  } cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a&b \"q\" 'x'", "a&amp;b &quot;q&quot; &#39;x&#39;"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {std::string("nul \0 esc \x1b", 11), "nul \xEF\xBF\xBD esc \xEF\xBF\xBD"},
      {"tab\tline\n", "tab\tline\n"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(Esc(c.in), c.out) << c.in;
  // The slash is encoded too, so a value cannot split a path, and a space becomes %20 rather than
  // a plus sign.
  EXPECT_EQ(URLEncode("a b/<&>"), "a%20b%2F%3C%26%3E");
}

}  // namespace
}  // namespace plumet::server
