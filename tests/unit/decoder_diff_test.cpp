// SPDX-License-Identifier: MIT
// The fast event decoder against the exact one: for every line, both must
// agree on whether it decodes and on every decoded field.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "run/event.h"
#include "support/decoder_check.h"

namespace plumet {
namespace {

using namespace std::string_view_literals;

// One input line and the verdict expected on it. The fields that a good line yields are not listed
// here, since they are checked by comparing the two decoders.
struct Row {
  // A view keeps its length, so a line may hold a NUL byte. Such rows need the sv suffix: built
  // from a plain literal, the view would end at the NUL and the byte under test would be lost.
  std::string_view line;
  bool ok;  // whether the line decodes (as Go's encoding/json decides)
};

// Space, tab, CR and LF may stand around the tokens, but form feed, vertical tab, NUL and a byte
// order mark may not. Inside a string a raw tab, newline or NUL fails the line, while 0x7f and
// invalid UTF-8 pass.
TEST(DecoderDiff, MutatedLinesTable) {
  // Unknown keys are skipped, but what stands under them must still be valid JSON, so -01 or a
  // broken literal there fails the line. Type and range matter only under a known key: 1e999
  // passes under x, while 1e400 fails under Elapsed. Null is accepted for Time, Elapsed and
  // Action. A repeated key is no error, but a bad value fails the line even when a good one for
  // the same key follows.
  const std::vector<Row> rows = {
      // A value followed by ':' and more text, after each value kind and position.
      {R"({"Time":"2024-01-01T00:00:00Z":"x"},"Action":"pass","Package":"p","Test":"T"})", false},
      {R"({"Action":"pass","Time":"2024-01-01T00:00:00Z":"x"},"Package":"p","Test":"T"})", false},
      {R"({"Action":"pass","Package":"p","Test":"T","Time":"2024-01-01T00:00:00Z":"x"}})", false},
      {R"({"Time":"2024-01-01T00:00:00Z":},"Action":"pass"})", false},
      {R"({"Time":"2024-01-01T00:00:00Z":1},"Action":"pass"})", false},
      {R"({"Time":"2024-01-01T00:00:00Z":[]},"Action":"pass"})", false},
      {R"({"Time":"2024-01-01T00:00:00Z":{}},"Action":"pass"})", false},
      {R"({"Time":"2024-01-01T00:00:00Z":[},"Action":"pass"})", false},
      {R"({"Time":"2024-01-01T00:00:00Z":"x"]},"Action":"pass"})", false},
      {R"({"Time":"2024-01-01T00:00:00Z":"x",:"y"},"Action":"pass"})", false},
      {R"({"Time":"2024-01-01T00:00:00Z":"x"})", false},
      {R"({"Action":"pass":"x"},"Package":"p","Test":"T"})", false},
      {R"({"Output":"o":"x"},"Action":"pass"})", false},
      {R"({"Elapsed":1:"x"},"Action":"pass"})", false},
      {R"({"Elapsed":1.5e3:2},"Action":"pass"})", false},
      {R"({"Time":null:"x"},"Action":"pass"})", false},
      {R"({"Action":null:"x"},"Test":"T"})", false},
      {R"({"Elapsed":null:"x"},"Action":"pass"})", false},
      {R"({"x":true:"x"},"Action":"pass"})", false},
      {R"({"x":"y":"x"},"Action":"pass"})", false},
      {R"({"x":{}:"x"},"Action":"pass"})", false},
      {R"({"x":[]:1},"Action":"pass"})", false},
      {R"({"x":{"a":"b":"c"}},"Action":"pass"})", false},
      {R"({"x":["a":"b"],"Action":"pass"})", false},
      // Misplaced or missing commas and colons.
      {R"({"Time":"2024-01-01T00:00:00Z",,"Action":"pass"})", false},
      {R"({,"Action":"pass"})", false},
      {R"({"Action":"pass",})", false},
      {R"({"Action","pass"})", false},
      {R"({"Action":,"pass"})", false},
      {R"({"Action" "pass"})", false},
      {R"({"Action""pass"})", false},
      {R"({"Action"::"pass"})", false},
      {R"({"Action":"pass" "Test":"T"})", false},
      {R"({"Action":"pass":"Test":"T"})", false},
      {R"({"Time":"2024-01-01T00:00:00Z" "Action":"pass"})", false},
      {R"({"Elapsed":1 2})", false},
      {R"({"x":[1,,2],"Action":"pass"})", false},
      {R"({"x":[1 2],"Action":"pass"})", false},
      {R"({"x":[,1],"Action":"pass"})", false},
      {R"({"x":{"a":1,},"Action":"pass"})", false},
      {R"({:"pass"})", false},
      {R"({"Action":})", false},
      // Missing, extra and mismatched braces and brackets.
      {R"({"Action":"pass")", false},
      {R"("Action":"pass"})", false},
      {R"({{"Action":"pass"}})", false},
      {R"({"Action":"pass"}})", false},
      {R"({"Action":"pass"])", false},
      {R"([{"Action":"pass"}])", false},
      {R"({"Time":"2024-01-01T00:00:00Z"])", false},
      {R"({"Time":"2024-01-01T00:00:00Z"}})", false},
      {R"({"x":[1,2},"Action":"pass"})", false},
      {R"({"x":{"a":1],"Action":"pass"})", false},
      {R"({"x":[[[]],"Action":"pass"})", false},
      {R"({"x":[]]],"Action":"pass"})", false},
      {R"({"x":{}},"Action":"pass"})", false},
      {R"({)", false},
      {R"(})", false},
      {R"({})", true},
      {R"({ })", true},
      {R"({}{})", false},
      // Text before or after the value.
      {R"({"Action":"pass"}x)", false},
      {R"({"Action":"pass"} x)", false},
      {R"({"Action":"pass"}{})", false},
      {R"({"Action":"pass"},)", false},
      {R"({"Action":"pass"}:)", false},
      {R"({"Action":"pass"}null)", false},
      {R"({"Action":"pass"}")", false},
      {"{\"Action\":\"pass\"}\x00"sv, false},
      {"{\"Action\":\"pass\"}\x0c", false},
      {"{\"Action\":\"pass\"} \t\r\n", true},
      {" \t{\"Action\":\"pass\"}", true},
      {R"(x{"Action":"pass"})", false},
      {"\xef\xbb\xbf{\"Action\":\"pass\"}", false},
      {R"(null)", true},
      {R"( null )", true},
      {R"(null,)", false},
      {R"(nullnull)", false},
      {R"(nul)", false},
      {R"()", false},
      {R"( )", false},
      {R"([])", false},
      {R"("x")", false},
      {R"(1)", false},
      {R"(true)", false},
      // Escapes in values and keys.
      {R"({"Output":"\u0041\n\t\"\\\/\b\f\r","Action":"output"})", true},
      {R"({"Act\u0069on":"pass","\u0054est":"T"})", true},
      {R"({"Pac\u212aage":"p","Te\u017ft":"T"})", true},
      {R"({"Output":"\x"})", false},
      {R"({"Output":"\u00"})", false},
      {R"({"Output":"\u00g0"})", false},
      {R"({"Output":"\U0041"})", false},
      {R"({"Output":"\"})", false},
      {R"({"Output":"\ud83d\ude00"})", true},
      {R"({"Output":"\ud83d"})", true},
      {R"({"Output":"\ude00\ud83d"})", true},
      {R"({"Output":"\ud83d\u0041"})", true},
      {R"({"Output":"a\u0000b"})", true},
      {R"({"Time":"2024-01-01T00:00:00\u005a"})", false},
      {R"({"Time":"2024-01-01T00:00:00Z\n"})", false},
      {R"({"Action\"":"pass"})", true},
      {R"({"x\q":1})", false},
      // Nested values under unknown keys.
      {R"({"x":{"y":[1,{"z":null}],"Action":"no"},"Action":"pass"})", true},
      {R"({"x":[[[]]],"Action":"pass"})", true},
      {R"({"x":[{}, [], "s", -1.5e3, true, false, null],"Action":"pass"})", true},
      {R"({"ImportPath":"p [p.test]","Action":"build-output","Output":"# p\n"})", true},
      {R"({"x":{"Time":5},"Action":"pass"})", true},
      // Numbers in odd forms.
      {R"({"Elapsed":-0})", true},
      {R"({"Elapsed":0e0})", true},
      {R"({"Elapsed":1E+2})", true},
      {R"({"Elapsed":2.5e-3})", true},
      {R"({"Elapsed":1e-400})", true},
      {R"({"Elapsed":1e400})", false},
      {R"({"Elapsed":-1e400})", false},
      {R"({"Elapsed":1.7976931348623157e308})", true},
      {R"({"Elapsed":1.7976931348623159e308})", false},
      {R"({"Elapsed":12345678901234567890123})", true},
      {R"({"Elapsed":0.1000000000000000055511151231257827})", true},
      {R"({"Elapsed":01})", false},
      {R"({"Elapsed":-01})", false},
      {R"({"Elapsed":00})", false},
      {R"({"Elapsed":1.})", false},
      {R"({"Elapsed":.5})", false},
      {R"({"Elapsed":+1})", false},
      {R"({"Elapsed":-})", false},
      {R"({"Elapsed":1e})", false},
      {R"({"Elapsed":1e+})", false},
      {R"({"Elapsed":1.5.5})", false},
      {R"({"Elapsed":1e5e5})", false},
      {R"({"Elapsed":0x1})", false},
      {R"({"Elapsed":1_000})", false},
      {R"({"Elapsed":NaN})", false},
      {R"({"Elapsed":Infinity})", false},
      {R"({"Elapsed":1x})", false},
      {R"({"Elapsed":1-})", false},
      {R"({"Elapsed":1,"Action":"pass"})", true},
      {R"({"x":-01,"Action":"pass"})", false},
      {R"({"x":1e999,"Action":"pass"})", true},
      // Literals.
      {R"({"Action":nul})", false},
      {R"({"Action":nulll})", false},
      {R"({"Action":NULL})", false},
      {R"({"Action":null1})", false},
      {R"({"Action":true})", false},
      {R"({"x":tru,"Action":"pass"})", false},
      {R"({"x":falsey,"Action":"pass"})", false},
      {R"({"x":true,"Action":"pass"})", true},
      // Wrong value types.
      {R"({"Time":1})", false},
      {R"({"Time":true})", false},
      {R"({"Time":{}})", false},
      {R"({"Time":[]})", false},
      {R"({"Time":""})", false},
      {R"({"Time":" 2024-01-01T00:00:00Z"})", false},
      {R"({"Time":"2024-01-01T00:00:00Z "})", false},
      {R"({"Elapsed":"1"})", false},
      {R"({"Elapsed":[1]})", false},
      {R"({"Elapsed":true})", false},
      {R"({"Output":1})", false},
      {R"({"Test":false})", false},
      {R"({"Package":{"a":"b"}})", false},
      {R"({"Action":["pass"]})", false},
      // Repeated keys, in any letter case.
      {R"({"Action":"a","Action":"b"})", true},
      {R"({"Action":"a","action":null})", true},
      {R"({"action":"a","ACTION":"b","Action":"c"})", true},
      {R"({"Time":"2024-01-01T00:00:00Z","Time":"2024-01-01T00:00:01.5+02:00"})", true},
      {R"({"Time":"2024-01-01T00:00:00Z","time":null})", true},
      {R"({"Time":null,"Time":"2024-01-01T00:00:00Z"})", true},
      {R"({"Time":"bad","Time":"2024-01-01T00:00:00Z"})", false},
      {R"({"Time":"2024-01-01T00:00:00Z","Time":"bad"})", false},
      {R"({"Elapsed":1,"elapsed":2})", true},
      {R"({"Elapsed":1,"Elapsed":null})", true},
      {R"({"Elapsed":1,"Elapsed":"x"})", false},
      {R"({"Output":"a","Output":"b","Output":"c"})", true},
      // Invalid UTF-8 and control bytes.
      {"{\"Output\":\"\xff\"}", true},
      {"{\"Output\":\"a\xe2\x82\"}", true},
      {"{\"Output\":\"\xc0\xaf\"}", true},
      {"{\"Output\":\"\xed\xa0\x80\"}", true},
      {"{\"Output\":\"\xf4\x90\x80\x80\"}", true},
      {"{\"Output\":\"\xf0\x9f\x98\x80 \xc3\xa9\"}", true},
      {"{\"Act\xffion\":\"a\",\"Action\":\"b\"}", true},
      {"{\"Pac\xe2\x84\xaa"
       "age\":\"p\"}",
       true},
      {"{\xff\"Action\":\"a\"}", false},
      {"{\"Action\":\"a\"\xff}", false},
      {"{\"Output\":\"a\tb\"}", false},
      {"{\"Output\":\"a\nb\"}", false},
      {"{\"Output\":\"a\x00"
       "b\"}"sv,
       false},
      {"{\"Output\":\"a\x7f"
       "b\"}",
       true},
      {"{\"Action\":\"a\"\t}", true},
      {"{\"Action\":\"a\"\x0b}", false},
      {"{\"Action\":\"a\"\x00}"sv, false},
      {"{\"Action\":\x0c\"a\"}", false},
      {"{ \"Action\" : \"a\" ,\r\n\"Test\" : \"T\" }", true},
  };
  // One decoder reads all the rows in turn, so anything it kept from a line it rejected would
  // still be in place when the next is decoded.
  EventDecoder d;
  for (const Row& r : rows) {
    // An empty text means that the two decoders agree. Otherwise it tells of the difference, so it
    // serves as the failure message.
    std::string diff = testing::DecoderDisagreement(d, r.line);
    EXPECT_TRUE(diff.empty()) << diff;
    // A new view for each row, so that no field of the row before can be left in it.
    EventView v;
    // Agreement alone would also hold if both decoders were wrong in the same way, so the exact
    // one is held to the table here. Together with the check above, this ties down the fast one
    // too.
    EXPECT_EQ(d.DecodeSlow(r.line, v).has_value(), r.ok) << r.line;
  }
}

// Every single-byte deletion, every insertion or replacement of one
// structural or scalar-starting byte, and every insertion of two structural
// bytes, at every position of a few valid event lines.
TEST(DecoderDiff, StructuralMutationsAtEveryPosition) {
  // The seeds hold strings with escapes, a time with nanoseconds and an offset, numbers with and
  // without an exponent, null, and an unknown key with nested values, so that mutations fall
  // inside and beside each of these.
  const std::vector<std::string> seeds = {
      R"({"Time":"2024-03-01T10:00:00.123456789+01:00","Action":"output","Package":"example.com/m/pkg","Test":"TestX/sub","Output":"    x_test.go:12: got \"a\\tb\" \u00e9\n"})",
      R"({"Time":"2024-03-01T10:00:01Z","Action":"pass","Package":"p","Test":"TestY","Elapsed":0.01})",
      R"({"Action":"fail","Package":"p","Elapsed":1e2,"FailedBuild":"p","Time":null})",
      R"({"Action":"build-output","Output":"# p\n","ImportPath":"p [p.test]","x":[true,{"k":null}]})",
  };
  const std::string_view structural = "{}[]:,\"";
  // To the seven structural bytes this adds a space, a backslash and bytes that can begin a
  // number, null or true, thirteen in all.
  const std::string_view single = "{}[]:,\" \\0-nt";
  EventDecoder d;
  size_t lines = 0, failures = 0;
  auto check = [&](const std::string& line) {
    lines++;
    // Only agreement is tested, with no expected verdict, because some mutations leave the line
    // valid, such as a space put beside a comma or a 0 inside the output text.
    std::string diff = testing::DecoderDisagreement(d, line);
    if (diff.empty()) return;
    // The first few disagreements tell enough.
    if (++failures <= 5) ADD_FAILURE() << diff;
  };
  for (const std::string& seed : seeds) {
    // The loop runs one past the last byte, so that bytes are also inserted after the closing
    // brace. Deletion and replacement need a byte to act on, hence their own checks of i.
    for (size_t i = 0; i <= seed.size(); i++) {
      std::string m;
      if (i < seed.size()) check(seed.substr(0, i) + seed.substr(i + 1));
      for (char c : single) {
        // The line is cut at i and the byte goes between the halves, so i = 0 puts it ahead of the
        // opening brace.
        check(seed.substr(0, i) + c + seed.substr(i));
        // Replacing a byte with itself would only give the seed again. A position before the end
        // thus makes one deletion, 13 insertions, 12 or 13 replacements and 49 pairs, up to 76
        // lines.
        if (i < seed.size() && seed[i] != c) {
          // Starts from the seed each time, so the line differs in this one byte and earlier
          // replacements do not pile up.
          m = seed;
          m[i] = c;
          check(m);
        }
      }
      for (char a : structural) {
        // Both orders and doubled bytes are tried. Two bytes can form what one cannot, such as a
        // whole extra value: {} put after the colon of "Elapsed":0.01 gives "Elapsed":{}0.01, with
        // two values in a row.
        for (char b : structural) check(seed.substr(0, i) + a + b + seed.substr(i));
      }
    }
  }
  // This total includes the disagreements beyond the five printed, and the line count shows how
  // large a share they are.
  EXPECT_EQ(failures, 0u) << "of " << lines << " mutated lines";
}

}  // namespace
}  // namespace plumet
