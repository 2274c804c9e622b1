// SPDX-License-Identifier: MIT
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace plumet {
namespace {

// 2023-11-14T22:13:20.123456789Z
const Instant kTime = FromUnixUTC(1700000000, 123456789);
// The same instant as kTime with an offset of 3600 seconds: text records show 23:13:20.123+01:00
// where kTime gives 22:13:20.123Z.
const Instant kTimePlus1h{1700000000, 123456789, 3600};

const std::vector<std::string> kArgs{"test", "-json", "./..."};
const std::vector<std::string> kOne{"one"};
const std::vector<std::string> kNone{};
// std::map iterates in key order, so the records list fail, pass, skip although pass is written
// first here.
const std::map<std::string, int64_t> kCounts{{"pass", 10}, {"fail", 2}, {"skip", 0}};
const std::map<std::string, int64_t> kNoCounts{};

// Returns a record as a string without writing it; the StringWriter is there because the
// constructor takes a writer. The fixed kTime lets callers compare the whole line. The word enum
// is needed because Logger also has a method called Format, which hides the type of that name. The
// default loc is evaluated at the call, so it names the caller's line.
std::string format(enum Logger::Format f, Level level, std::string_view msg,
                   std::initializer_list<Attr> attrs, bool addSource = false,
                   const std::source_location& loc = std::source_location::current()) {
  StringWriter w;
  Logger l(Logger::Options{Level::Debug, addSource, f}, w);
  return l.Format(level, msg, attrs, loc, kTime);
}

std::string text(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  return format(Logger::Format::Text, Level::Info, msg, attrs);
}
std::string json(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  return format(Logger::Format::Json, Level::Info, msg, attrs);
}

TEST(LogText, Records) {
  // Text records cut the time to milliseconds, so the .123456789 of kTime appears as .123.
  const std::string p = "time=2023-11-14T22:13:20.123Z level=INFO ";
  // Each got is computed while the table is built, so the loop below only compares. In these rows
  // a value is quoted when it is empty or holds a space, an equals sign, a double quote, a control
  // character or a broken byte. A backslash alone does not cause quoting: C:\dir\x stays bare.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {text("hello"), p + "msg=hello\n"},
      {text("hello world"), p + "msg=\"hello world\"\n"},
      {text(""), p + "msg=\"\"\n"},
      {text("subprocess done", {{"n", 42}, {"neg", int64_t{-7}}, {"ok", true}, {"bad", false}}),
       p + "msg=\"subprocess done\" n=42 neg=-7 ok=true bad=false\n"},
      // Quoting of string values.
      {text("m", {{"empty", ""}, {"path", "/a b/c"}, {"eq", "a=b"}, {"q", "say \"hi\""}}),
       p + R"(msg=m empty="" path="/a b/c" eq="a=b" q="say \"hi\"")" + "\n"},
      {text("m", {{"bs", "C:\\dir\\x"}, {"uni", "h\xc3\xa9llo"}, {"sym", "<a>&{b}:[c]"}}),
       p + "msg=m bs=C:\\dir\\x uni=h\xc3\xa9llo sym=<a>&{b}:[c]\n"},
      {text("m", {{"nl", "a\nb"}, {"tab", "a\tb"}, {"del", "a\x7f"}, {"inv", "a\xff"}}),
       p + R"(msg=m nl="a\nb" tab="a\tb" del="a\x7f" inv="a\xff")" + "\n"},
      // U+00A0 (a space), U+200B (a format character), U+FFFD written out.
      {text("m", {{"nbsp", "a\xc2\xa0"}, {"zw", "a\xe2\x80\x8b"}, {"rep", "\xef\xbf\xbd"}}),
       p + R"(msg=m nbsp="a\u00a0" zw="a\u200b" rep=")" + "\xef\xbf\xbd\"\n"},
      // Keys are quoted by the same rule.
      {text("m", {{"key with space", "v"}, {"", "v"}, {"k=", "v"}}),
       p + R"(msg=m "key with space"=v ""=v "k="=v)" + "\n"},
      // Lists, count maps, durations, times, errors.
      {text("m", {{"args", kArgs}, {"one", kOne}, {"none", kNone}}),
       p + R"(msg=m args="[test -json ./...]" one=[one] none=[])" + "\n"},
      {text("m", {{"counts", kCounts}, {"none", kNoCounts}}),
       p + R"(msg=m counts="map[fail:2 pass:10 skip:0]" none=map[])" + "\n"},
      {text("m", {{"d", LogValue::Duration(1500000000)}, {"z", LogValue::Duration(0)}}),
       p + "msg=m d=1.5s z=0s\n"},
      {text("m", {{"t", kTimePlus1h}}), p + "msg=m t=2023-11-14T23:13:20.123+01:00\n"},
      {text("m", {{"err", Error(ErrorKind::io, "open x: no such file")}}),
       p + "msg=m err=\"open x: no such file\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogText, LevelsAndSource) {
  EXPECT_EQ(format(Logger::Format::Text, Level::Debug, "m", {}),
            "time=2023-11-14T22:13:20.123Z level=DEBUG msg=m\n");
  EXPECT_EQ(format(Logger::Format::Text, Level::Warn, "m", {}),
            "time=2023-11-14T22:13:20.123Z level=WARN msg=m\n");
  EXPECT_EQ(format(Logger::Format::Text, Level::Error, "m", {}),
            "time=2023-11-14T22:13:20.123Z level=ERROR msg=m\n");
  // Level 2 has no name of its own, so it is shown as its distance above INFO.
  EXPECT_EQ(format(Logger::Format::Text, static_cast<Level>(2), "m", {}),
            "time=2023-11-14T22:13:20.123Z level=INFO+2 msg=m\n");

  // Taking loc once makes the record and the expected text agree on the line number. Left to the
  // default argument, the record would carry the line of the format call instead.
  auto loc = std::source_location::current();
  std::string src = std::string(loc.file_name()) + ":" + std::to_string(loc.line());
  EXPECT_EQ(format(Logger::Format::Text, Level::Info, "m", {{"k", 1}}, true, loc),
            "time=2023-11-14T22:13:20.123Z level=INFO source=" + src + " msg=m k=1\n");
}

TEST(LogJson, Records) {
  // JSON records keep all nine digits of the fraction. An instant without a fraction, such as t0
  // below, has no decimal part.
  const std::string p = R"({"time":"2023-11-14T22:13:20.123456789Z","level":"INFO",)";
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {json("hello"), p + R"("msg":"hello"})" + "\n"},
      {json("a\"b\\c\nd\re\tf\x01g\x1f\b\f<>&\x7f\xff\xe2\x80\xa8\xe2\x80\xa9h\xc3\xa9"),
       p + R"("msg":"a\"b\\c\nd\re\tf\u0001g\u001f\u0008\u000c<>&)" + "\x7f" +
           R"(\ufffd\u2028\u2029h)" + "\xc3\xa9\"}\n"},
      {json("m", {{"n", 42}, {"ok", true}, {"s", ""}, {"d", LogValue::Duration(1500000000)}}),
       p + R"("msg":"m","n":42,"ok":true,"s":"","d":1500000000})" + "\n"},
      {json("m", {{"t", kTimePlus1h}, {"t0", FromUnixUTC(1700000000)}}),
       p + R"("msg":"m","t":"2023-11-14T23:13:20.123456789+01:00","t0":"2023-11-14T22:13:20Z"})" +
           "\n"},
      {json("m", {{"args", kArgs}, {"none", kNone}}),
       p + R"("msg":"m","args":["test","-json","./..."],"none":[]})" + "\n"},
      {json("m", {{"counts", kCounts}, {"none", kNoCounts}}),
       p + R"("msg":"m","counts":{"fail":2,"pass":10,"skip":0},"none":{}})" + "\n"},
      {json("m", {{"k\"ey", "v\n"}}), p + R"("msg":"m","k\"ey":"v\n"})" + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogJson, Source) {
  auto loc = std::source_location::current();
  std::string got = format(Logger::Format::Json, Level::Debug, "m", {}, true, loc);
  std::string want = R"({"time":"2023-11-14T22:13:20.123456789Z","level":"DEBUG","source":{)";
  // The source object stands between level and msg. The function and file names are pasted in
  // unescaped, so this expectation holds as long as they contain nothing that JSON must escape.
  want += R"("function":")" + std::string(loc.function_name()) + R"(","file":")" + loc.file_name() +
          R"(","line":)" + std::to_string(loc.line()) + R"(},"msg":"m"})" + "\n";
  EXPECT_EQ(got, want);
}

class LogClassic : public ::testing::Test {
 protected:
  // The member tz_ is constructed together with the fixture, before SetUp runs, so tzset already
  // finds TZ set to UTC here.
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }
  testing::ScopedEnv tz_{"TZ", "UTC"};
};

TEST_F(LogClassic, Records) {
  // The classic form writes the message without quotes even when it holds spaces, and its time
  // stops at whole seconds. Attribute values are still quoted as in the text form, as args shows
  // in the next check.
  EXPECT_EQ(format(Logger::Format::Classic, Level::Error, "flag parsing failed, bad", {}),
            "2023/11/14 22:13:20 ERROR flag parsing failed, bad\n");
  EXPECT_EQ(format(Logger::Format::Classic, Level::Info, "m x", {{"args", kArgs}, {"n", 1}}),
            "2023/11/14 22:13:20 INFO m x args=\"[test -json ./...]\" n=1\n");
  // A message that already ends the line gets no second line feed.
  EXPECT_EQ(format(Logger::Format::Classic, Level::Warn, "line\n", {}),
            "2023/11/14 22:13:20 WARN line\n");
  // The classic form shows local time whatever the instant's own offset.
  StringWriter w;
  Logger l(Logger::Options{Level::Info, false, Logger::Format::Classic}, w);
  // kTimePlus1h carries +01:00, yet the hour comes out as 22 and not 23 because TZ is UTC.
  EXPECT_EQ(l.Format(Level::Info, "m", {}, std::source_location::current(), kTimePlus1h),
            "2023/11/14 22:13:20 INFO m\n");
}

TEST(LogLogger, LevelCheckAndOneWritePerRecord) {
  // Each record must arrive in one piece.
  testing::FakeWriter w;
  Logger l(Logger::Options{Level::Info, false, Logger::Format::Text}, w);
  l.Debug("dropped", {{"k", "v"}});
  EXPECT_TRUE(w.writes.empty());
  l.Info("kept", {{"k", "v w"}});
  l.Error("bad");
  // Two records above the threshold must give two writes, and the dropped one none. ASSERT stops
  // the test here if there are fewer, before writes[0] and writes[1] are read.
  ASSERT_EQ(w.writes.size(), 2u);
  EXPECT_THAT(w.writes[0], ::testing::StartsWith("time="));
  EXPECT_THAT(w.writes[0], ::testing::EndsWith(" level=INFO msg=kept k=\"v w\"\n"));
  EXPECT_THAT(w.writes[1], ::testing::EndsWith(" level=ERROR msg=bad\n"));
}

// Both arguments false give the Info threshold and text without a source; both true give Debug,
// JSON and the source. The mixed settings are not tried, so this test does not tell which argument
// does what.
TEST(LogLogger, SlogBuild) {
  auto plain = slogBuild(false, false);
  EXPECT_FALSE(plain->Enabled(Level::Debug));
  EXPECT_TRUE(plain->Enabled(Level::Info));
  auto loc = std::source_location::current();
  EXPECT_EQ(plain->Format(Level::Info, "m", {}, loc, kTime),
            "time=2023-11-14T22:13:20.123Z level=INFO msg=m\n");

  auto verbose = slogBuild(true, true);
  EXPECT_TRUE(verbose->Enabled(Level::Debug));
  EXPECT_THAT(verbose->Format(Level::Debug, "m", {}, loc, kTime),
              ::testing::StartsWith(R"({"time":"2023-11-14T22:13:20.123456789Z","level":"DEBUG",)"
                                    R"("source":{"function":)"));
}

TEST(LogLogger, ConcurrentRecordsStayWhole) {
  // Through the real standard output lock: records from several threads
  // never interleave within a line.
  testing::TempDir dir;
  std::string outPath = dir.Path("out.txt");
  // Keeps the real standard output so that it can be put back after descriptor 1 has been pointed
  // at the file. No assertion stands between the two dup2 calls, because a fatal one would return
  // early and leave the output redirected.
  int saved = ::dup(1);
  FILE* f = std::fopen(outPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::dup2(::fileno(f), 1);
  {
    auto logger = slogBuild(false, false);
    // With 5000 bytes in each record, other threads have ample room to cut in if a record were not
    // written as a unit.
    std::string big(5000, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is copied because the loop goes on changing it while the threads run. The logger and big
      // are taken by reference, which holds because the threads are joined before this block ends.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) logger->Info("rec", {{"t", t}, {"big", big}});
      });
    }
    // Destroying a std::thread that has not been joined terminates the program, and the logger
    // must outlive its last user.
    for (auto& th : threads) th.join();
  }
  ::dup2(saved, 1);
  ::close(saved);
  std::fclose(f);
  std::string out = dir.Read("out.txt");
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    std::string_view mid = " level=INFO msg=rec t=";
    size_t at = line.find(mid);
    ASSERT_NE(at, std::string::npos) << line.substr(0, 100);
    EXPECT_EQ(line.substr(0, 5), "time=");
    // The added 1 skips the thread number, which is a single digit because t runs from 0 to 3.
    // Comparing the whole rest of the line exposes any foreign bytes inside the x run as well as a
    // shortened one.
    EXPECT_EQ(line.substr(at + mid.size() + 1), " big=" + std::string(5000, 'x'));
    ++lines;
    pos = nl + 1;
  }
  // Four threads with 200 records each make 800, so a lost record fails the test even when the
  // remaining lines are whole.
  EXPECT_EQ(lines, 800u);
}

TEST(LogDefault, ClassicUntilSetThenInstalled) {
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(
      DefaultLogger().Format(Level::Error, "early", {}, std::source_location::current(), kTime),
      "2023/11/14 22:13:20 ERROR early\n");
  StringWriter w;
  auto mine = std::make_shared<Logger>(Logger::Options{}, w);
  // Refers to the logger that serves while none is installed. The address comparison at the end
  // shows that passing nullptr brings back this very object, not a new one that merely behaves
  // alike.
  Logger& before = DefaultLogger();
  SetDefaultLogger(mine);
  DefaultLogger().Info("to mine");
  EXPECT_THAT(w.str(), ::testing::EndsWith(" level=INFO msg=\"to mine\"\n"));
  // The installed logger writes into w, a local, so it must stop being the default before the test
  // returns.
  SetDefaultLogger(nullptr);
  EXPECT_EQ(&DefaultLogger(), &before);
  ::tzset();
}

}  // namespace
}  // namespace plumet
