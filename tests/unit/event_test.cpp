// SPDX-License-Identifier: MIT
#include "run/event.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace plumet {
namespace {

// Flattens a decode result into one string, so that a single comparison covers the result and the
// fields listed here. All failures become "error", which means two decoders need to agree on
// refusing a line but not on the message. A line with only the action "run" gives
// "|A=run|P=|N=|O=|F=".
std::string describe(const Status& s, const EventView& v) {
  if (!s) return "error";
  std::string out;
  // An absent time adds nothing, while a present one at the epoch adds "T0.0@0", so the two never
  // compare equal.
  if (v.Time) {
    out += "T" + std::to_string(v.Time->unixSec) + "." + std::to_string(v.Time->nsec) + "@" +
           std::to_string(v.Time->offsetSec);
  }
  out +=
      "|A=" + std::string(v.Action) + "|P=" + std::string(v.Package) + "|N=" + std::string(v.Test);
  if (v.Elapsed) out += "|E=" + std::to_string(*v.Elapsed);
  out += "|O=" + std::string(v.Output) + "|F=" + std::string(v.FailedBuild);
  return out;
}

// A row names only the fields it sets. The rest default to empty and are still checked for
// accepted lines, so a value landing in the wrong field fails too.
struct Case {
  std::string line;
  bool ok;
  std::string action = "", package = "", test = "", output = "";
};

TEST(EventDecode, AcceptsAndRejectsLikeGo) {
  // Invalid UTF-8 is replaced byte by byte, not sequence by sequence: in the row with \xff,
  // \xE2\x82 and \xED\xA0\x80 the expected output has one, two and three replacement characters.
  const std::vector<Case> cases = {
      {R"({"Action":"run","Package":"p","Test":"TestA"})", true, "run", "p", "TestA"},
      {"null", true},
      {"{}", true},
      {R"({"action":"pass","PACKAGE":"p","tEsT":"T"})", true, "pass", "p", "T"},
      // KELVIN SIGN and LONG S fold to k and s.
      {"{\"Pac\xE2\x84\xAA"
       "age\":\"p\",\"Te\xC5\xBFt\":\"T\"}",
       true, "", "p", "T"},
      // Exact match wins over a folded one whatever the order; later keys overwrite.
      {R"({"package":"a","Package":"b","package":"c"})", true, "", "c"},
      {R"({"Action":"a","Action":null})", true, "a"},
      {R"({"Action":"x","Unknown":[1,{"k":[true,false,null]},"s"],"Other":-1.5e3})", true, "x"},
      {R"({"Output":"tab\there \"q\" \u00e9 \ud83d\ude00\n"})", true, "", "", "",
       "tab\there \"q\" \xC3\xA9 \xF0\x9F\x98\x80\n"},
      // Lone surrogates and invalid UTF-8 become U+FFFD.
      {R"({"Output":"a\ud800b"})", true, "", "", "",
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"Output":"a\ud800\u0041"})", true, "", "", "",
       "a\xEF\xBF\xBD"
       "A"},
      {R"({"Output":"\udc00\ud83d"})", true, "", "", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"Output\":\"a\xff"
       "b\xE2\x82"
       "c\xED\xA0\x80\"}",
       true, "", "", "",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"Bad\xff\":1,\"Action\":\"ok\"}", true, "ok"},
      {R"({"Elapsed":1e-400})", true},
      {R"({"Elapsed":123456789012345678901234567890})", true},
      {R"({"Time":null,"Elapsed":null,"Output":null})", true},
      // Not decodable.
      {"", false},
      {"[]", false},
      {"1", false},
      {R"("text")", false},
      {"true", false},
      {"nul", false},
      {"null x", false},
      {R"({"Action":"run"} x)", false},
      {R"({"Action":"run"}})", false},
      {R"({"Action":"run")", false},
      {R"({"Action":1})", false},
      {R"({"Action":["x"]})", false},
      {R"({"Test":{}})", false},
      {R"({"Elapsed":"1"})", false},
      {R"({"Elapsed":1e400})", false},
      {R"({"Time":"yesterday"})", false},
      {R"({"Time":5})", false},
      // Strict RFC 3339, as newer Go reads it: a one-digit hour, a comma
      // before the fraction and an offset of 24 hours or more are refused.
      {R"({"Time":"2024-01-02T3:04:05Z"})", false},
      {R"({"Time":"2024-01-02T03:04:05,5Z"})", false},
      {R"({"Time":"2024-01-02T03:04:05+24:00"})", false},
      {R"({"Time":"2024-01-02T03:04:05+23:60"})", false},
      {R"({"Time":"2024\u002d01-02T03:04:05Z"})", false},
      {R"({"x":01,"Action":"a"})", false},
      {R"({"x":tru,"Action":"a"})", false},
      {R"({"x":[1,2,],"Action":"a"})", false},
      {R"({"x":"\q","Action":"a"})", false},
      {R"({"x":"\u12"})", false},
      {"{\"Output\":\"a\x01\"}", false},
      {R"({"Action":"a",})", false},
      {R"({,"Action":"a"})", false},
      {R"({"Elapsed":1.})", false},
      {R"({"Elapsed":-})", false},
      {R"({"Elapsed":.5})", false},
      {"\xEF\xBB\xBF{}", false},
      {"{\"Action\":\"a\"}\x0c", false},
      {"{'Action':'a'}", false},
  };
  // One decoder serves all rows, so anything a refused line leaves behind in it would show up in
  // the rows after it.
  EventDecoder d;
  for (const Case& c : cases) {
    EventView v;
    auto s = d.Decode(c.line, v);
    EXPECT_EQ(s.has_value(), c.ok) << c.line << (s ? "" : " : " + s.error().message());
    // Fields are compared only after a successful decode; a refused line has none to check.
    if (!s || !c.ok) continue;
    EXPECT_EQ(v.Action, c.action) << c.line;
    EXPECT_EQ(v.Package, c.package) << c.line;
    EXPECT_EQ(v.Test, c.test) << c.line;
    EXPECT_EQ(v.Output, c.output) << c.line;
    EventView slow;
    // The row is decoded again by the slow path, which must give the same fields as Decode.
    EXPECT_EQ(describe(d.DecodeSlow(c.line, slow), slow), describe(s, v)) << c.line;
  }
}

TEST(EventDecode, TimeElapsedAndFailedBuild) {
  auto e = DecodeEvent(
      R"({"Time":"2024-01-02T03:04:05.25+01:00","Action":"fail","Package":"p","Elapsed":1.5,"FailedBuild":"p [p.test]"})");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  ASSERT_TRUE(e->Time.has_value());
  EXPECT_EQ(e->Time->offsetSec, 3600);
  EXPECT_EQ(e->Time->nsec, 250000000);
  // The local time 03:04:05 at +01:00 is 02:04:05 UTC, and unixSec counts in UTC; the 3600 seconds
  // of offset are kept separately. The fraction .25 becomes 250000000 nanoseconds.
  EXPECT_EQ(e->Time->unixSec, 1704161045);
  EXPECT_EQ(e->Elapsed, 1.5);
  EXPECT_EQ(e->FailedBuild, "p [p.test]");

  // Time and Elapsed are optional: a later null (in any letter case) makes
  // them absent again, on both decoding paths, as it does for Go's pointer
  // fields. Text fields keep their value under a later null.
  for (const char* line :
       {R"({"Time":"2024-01-02T03:04:05Z","TIME":null,"Elapsed":1.5,"elapsed":null})",
        R"({"Time":"2024-01-02T03:04:05Z","Elapsed":1.5,"Time":null,"Elapsed":null,"x":1})"}) {
    // The first line clears the values through keys in another letter case, the second through
    // exact keys followed by an unknown one. Both must end with Time and Elapsed absent, whichever
    // path decodes them.
    EventDecoder d;
    EventView fast, slow;
    ASSERT_TRUE(d.Decode(line, fast)) << line;
    EXPECT_FALSE(fast.Time.has_value()) << line;
    EXPECT_FALSE(fast.Elapsed.has_value()) << line;
    ASSERT_TRUE(d.DecodeSlow(line, slow)) << line;
    EXPECT_FALSE(slow.Time.has_value()) << line;
    EXPECT_FALSE(slow.Elapsed.has_value()) << line;
  }
  // The reverse order: a null first does not block a later value.
  auto later =
      DecodeEvent(R"({"Time":null,"Time":"2024-01-02T03:04:05Z","Elapsed":null,"Elapsed":2})");
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->Time.has_value());
  EXPECT_EQ(later->Elapsed, 2.0);
  auto none = DecodeEvent(R"({"Action":"run"})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Time.has_value());
  EXPECT_FALSE(none->Elapsed.has_value());
}

// Consecutive times share their date and minute; each must still decode
// exactly as ParseRFC3339 reads it alone.
TEST(EventDecode, TimesMatchRFC3339Parser) {
  // The order of the rows is part of the test. Bad seconds, fractions and offsets follow good
  // times of the same minute, then the minute, the day and finally the year change, so a part
  // wrongly carried over from an earlier row would give a different result.
  const std::vector<std::string> times = {
      "2024-03-01T10:00:00Z",
      "2024-03-01T10:00:01.5Z",
      "2024-03-01T10:00:59.123456789Z",
      "2024-03-01T10:00:60Z",
      "2024-03-01T10:00:1xZ",
      "2024-03-01T10:00:02.Z",
      "2024-03-01T10:00:02.1234567891Z",
      "2024-03-01T10:00:03+01:00",
      "2024-03-01T10:00:04+01:00",
      "2024-03-01T10:00:04-05:00",
      "2024-03-01T10:00:04+01:0",
      "2024-03-01T10:00:04",
      "2024-03-01T10:01:04Z",
      "2024-02-30T10:01:04Z",
      "2024-03-01T10:01:04z",
      "2024-03-01T10:01:05ZZ",
      "2024-03-01T10:01:05.000000001Z",
      "0001-01-01T00:00:00Z",
  };
  // The decoder must live across the loop; a new one for each row would have no previous time to
  // share.
  EventDecoder d;
  for (const std::string& t : times) {
    std::string line = R"({"Time":")" + t + R"(","Action":"run"})";
    EventView v;
    auto s = d.Decode(line, v);
    // The standalone parser supplies the expected result, including whether the time is refused,
    // so the table needs no values of its own.
    auto want = ParseRFC3339(t);
    ASSERT_EQ(s.has_value(), want.has_value()) << t;
    if (!want) continue;
    EXPECT_EQ(v.Time->unixSec, want->unixSec) << t;
    EXPECT_EQ(v.Time->nsec, want->nsec) << t;
    EXPECT_EQ(v.Time->offsetSec, want->offsetSec) << t;
  }
}

// Elapsed is the correctly rounded double of its text, also for long
// mantissas that a fast float parser may get wrong.
TEST(EventDecode, ElapsedIsCorrectlyRounded) {
  // Several entries lie exactly between two doubles: 9007199254740993 is 2^53 + 1 and must round
  // to the even neighbour 9007199254740992, and the long 1.000... is 1 + 2^-53 and must round to
  // 1. Others reach down to the smallest subnormal.
  const std::vector<std::string> numbers = {
      "1.5",
      "0.0000000003000000000000000000000001",
      "0.0000000003000000000000000000000001e-00",
      "0.0030000000000000000000000000000001e-300",
      "0.00000060000000000000000000000000031e-30",
      "1.00000000000000011102230246251565404236316680908203125",
      "123456789012345678901234567890",
      "9007199254740993",
      "2.2250738585072011e-308",
      "4.9e-324",
      "-0",
      "1E5",
  };
  EventDecoder d;
  for (const std::string& n : numbers) {
    // Each number is tried as the last value, ended by a brace, and in the middle, ended by a
    // comma.
    for (const std::string& line :
         {R"({"Elapsed":)" + n + "}", R"({"Action":"pass","Elapsed":)" + n + R"(,"Test":"T"})"}) {
      EventView v;
      ASSERT_TRUE(d.Decode(line, v)) << line;
      ASSERT_TRUE(v.Elapsed.has_value()) << line;
      double want = std::strtod(n.c_str(), nullptr);
      // Comparing the bytes also checks the sign of zero: for "-0" an ordinary comparison would
      // accept +0.
      EXPECT_EQ(std::memcmp(&*v.Elapsed, &want, sizeof want), 0)
          << line << " got " << *v.Elapsed << " want " << want;
    }
  }
}

TEST(EventDecode, NestingLimitOfTenThousand) {
  // The object itself is one level and the arrays add depth - 1 more, so nested(3) is {"x":[[]]}.
  // This puts 10000 exactly on the limit and 10001 one past it.
  auto nested = [](int depth) {
    return "{\"x\":" + std::string(static_cast<size_t>(depth - 1), '[') +
           std::string(static_cast<size_t>(depth - 1), ']') + "}";
  };
  EXPECT_TRUE(DecodeEvent(nested(10000)).has_value());
  EXPECT_FALSE(DecodeEvent(nested(10001)).has_value());
}

// The fast parser must never accept a line the exact decoder rejects, nor
// decode it differently. Random mutations of realistic lines probe that.
TEST(EventDecode, FastPathAgreesWithExactDecoder) {
  const std::vector<std::string> seeds = {
      R"({"Time":"2024-03-01T10:00:00.123456789+01:00","Action":"output","Package":"example.com/m/pkg","Test":"TestX/sub_1","Output":"    x_test.go:12: got \"a\\tb\" want \u00e9\n"})",
      R"({"Time":"2024-03-01T10:00:01Z","Action":"pass","Package":"example.com/m","Test":"TestY","Elapsed":0.01})",
      R"({"ImportPath":"example.com/m [example.com/m.test]","Action":"build-output","Output":"# example.com/m\n"})",
      R"({"Action":"fail","Package":"p","Elapsed":1e2,"FailedBuild":"p"})",
  };
  // Mostly characters that carry meaning in JSON, numbers and escapes, plus a control byte, bytes
  // that break UTF-8 and the capitals that begin field names. Such edits are likelier to hit a
  // grammar edge than random bytes.
  const std::string alphabet = "{}[]\":,\\u0aeE.-+ntfrl \x01\xff\xc3\xa9TAPOF";
  // The fixed seed makes each run try the same lines, so a failure can be repeated.
  std::mt19937 rng(12345);
  EventDecoder d;
  int accepted = 0;
  for (int iter = 0; iter < 40000; iter++) {
    std::string line = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; e++) {
      // The position may be one past the end, which is valid for an insertion; erasing and
      // replacing check for it and then leave the line as it is.
      size_t pos = rng() % (line.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (pos < line.size()) line.erase(pos, 1);
          break;
        case 1:
          line.insert(pos, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          if (pos < line.size()) line[pos] = alphabet[rng() % alphabet.size()];
          break;
      }
    }
    EventView fast, slow;
    auto fs = d.Decode(line, fast);
    // The fast result becomes a string before the same decoder runs again, so the comparison does
    // not depend on views into buffers that the second call may reuse.
    std::string fd = describe(fs, fast);
    auto ss = d.DecodeSlow(line, slow);
    // Equality works both ways: a line accepted by only one path fails, as does one that both
    // accept with different fields.
    ASSERT_EQ(fd, describe(ss, slow)) << line;
    accepted += fs.has_value();
  }
  // If nearly every mutation were refused, the paths would agree on errors alone and prove little,
  // so a minimum number of lines must decode.
  EXPECT_GT(accepted, 1000);
}

TEST(EventDecode, InPlaceAndCopiedAgree) {
  std::string line = R"({"Action":"output","Package":"p","Test":"T","Output":"x\n"})";
  // The bytes behind the line are 'z', not zeros, so a decoder that took padding for input would
  // fail or return something else.
  std::string padded = line + std::string(EventDecoder::kPadding, 'z');
  EventDecoder d;
  EventView a, b;
  // The view covers the line alone, while the second argument counts the padding too and so tells
  // how many bytes may be read from its start.
  ASSERT_TRUE(d.Decode(std::string_view(padded).substr(0, line.size()), padded.size(), a));
  // Copied out because the decoder is used again below.
  std::string out(a.Output);
  ASSERT_TRUE(d.Decode(line, b));
  EXPECT_EQ(out, "x\n");
  EXPECT_EQ(b.Output, "x\n");
}

TEST(EventDecode, MakeTestKey) {
  // The hex escape ends at 'T', which is no hex digit. A test name starting with a digit or with A
  // to F would need a split literal here.
  EXPECT_EQ(makeTestKey("a/b", "TestX/y"), std::string("a/b\x1eTestX/y"));
}

}  // namespace
}  // namespace plumet
