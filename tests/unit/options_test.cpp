// SPDX-License-Identifier: MIT
#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "cli/entry.h"
#include "support/testutil.h"

namespace plumet {
namespace {

using Args = std::vector<std::string>;
using testing::ScopedEnv;

// A small option set of both kinds, with and without environment variables.
struct Fixture {
  bflagset fs;
  StringWriter usage;
  Fixture() {
    // The arguments are the name, the environment variable, the default and the help text. An
    // empty variable name means the option has none, and its usage line then lacks the env part.
    // The order of these calls is also the order of the usage lines.
    fs.StringFlag("csv-out", "OPTTEST_CSV", "", "csv path");
    fs.BoolFlag("progress", "OPTTEST_PROGRESS", false, "log progress");
    fs.StringFlag("conf", "OPTTEST_CONF", ".conf", "config file");
    fs.BoolFlag("on", "", true, "defaults to true");
    fs.StringFlag("post-url", "", "", "url");
    // The pointer refers to a member of this same object, so a Fixture has to stay where it was
    // built: in a copy, fs.out would still point at the first one's usage.
    fs.out = &usage;
  }
  // Loads the values from the environment and clears what was recorded before, so tests call it
  // ahead of ParseFlagsErr and ParseFile.
  Status env() { return fs.EnvOrDefault(); }
};

TEST(OptionsArgs, BoolForms) {
  struct Case {
    Args args;
    bool progress;
    Args remainder;
  };
  // A bool reads a value only after an equals sign, so in "-progress false" the option becomes
  // true and the word false is left over. One or two dashes are accepted. Three dashes or a
  // different letter case match nothing, and such an argument is handed on without an error.
  const Case cases[] = {
      {{"-progress"}, true, {}},
      {{"--progress"}, true, {}},
      {{"-progress=false"}, false, {}},
      {{"-progress=0"}, false, {}},
      {{"-progress=F"}, false, {}},
      {{"-progress=TRUE"}, true, {}},
      {{"-progress", "false"}, true, {"false"}},
      {{"-Progress"}, false, {"-Progress"}},
      {{"---progress"}, false, {"---progress"}},
  };
  for (const Case& c : cases) {
    // A new option set for each case keeps a recorded value from reaching the next one.
    Fixture f;
    ASSERT_TRUE(f.env());
    ParsedArgs r = f.fs.ParseFlagsErr(c.args);
    EXPECT_FALSE(r.err) << c.args[0];
    EXPECT_EQ(f.fs.GetBool("progress"), c.progress) << c.args[0];
    EXPECT_EQ(r.remainder, c.remainder) << c.args[0];
  }
}

TEST(OptionsArgs, BoolWithoutValueIsOppositeOfDefault) {
  Fixture f;
  ASSERT_TRUE(f.env());
  EXPECT_TRUE(f.fs.GetBool("on"));
  // The default of "on" is true, so naming it bare records false, where the same form of
  // "progress" records true.
  EXPECT_FALSE(f.fs.ParseFlagsErr({"-on"}).err);
  EXPECT_FALSE(f.fs.GetBool("on"));
  // Whatever was recorded before, the bare flag gives the opposite of the default.
  EXPECT_FALSE(f.fs.ParseFlagsErr({"-progress=false", "-progress"}).err);
  EXPECT_TRUE(f.fs.GetBool("progress"));
}

TEST(OptionsArgs, StringForms) {
  struct Case {
    Args args;
    std::string value;
    Args remainder;
  };
  // Without an equals sign a string option takes the next argument whatever it looks like. In
  // "-csv-out -- x" the two dashes become the value and do not end the options, and x is left
  // over. Only the first equals sign splits, so -csv-out=a=b gives a=b. An empty value is accepted
  // in both forms.
  const Case cases[] = {
      {{"-csv-out", "out.csv"}, "out.csv", {}},
      {{"-csv-out=out.csv"}, "out.csv", {}},
      {{"--csv-out=out.csv"}, "out.csv", {}},
      {{"-csv-out="}, "", {}},
      {{"-csv-out=a=b"}, "a=b", {}},
      {{"-csv-out", "-v"}, "-v", {}},
      {{"-csv-out", "--", "x"}, "--", {"x"}},
      {{"-csv-out", ""}, "", {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.env());
    ParsedArgs r = f.fs.ParseFlagsErr(c.args);
    EXPECT_FALSE(r.err) << c.args[0];
    EXPECT_EQ(f.fs.GetString("csv-out"), c.value) << c.args[0];
    EXPECT_EQ(r.remainder, c.remainder) << c.args[0];
  }
}

TEST(OptionsArgs, PassThrough) {
  struct Case {
    Args args;
    Args remainder;
  };
  // The first free-standing "--" is removed and what follows it is handed on unread: in "a -- -h
  // --" the -h is not a request for help and the second "--" survives. Unknown arguments keep
  // their order and may stand among known options. A dash or two followed at once by an equals
  // sign has an empty name and passes through as well.
  const Case cases[] = {
      {{"-run", "TestX", "./...", "-count=1"}, {"-run", "TestX", "./...", "-count=1"}},
      {{"-", "", "x", "-Progress"}, {"-", "", "x", "-Progress"}},
      {{"--"}, {}},
      {{"-progress", "--", "-csv-out", "x"}, {"-csv-out", "x"}},
      {{"a", "--", "-h", "--"}, {"a", "-h", "--"}},
      {{"-=x", "--=y"}, {"-=x", "--=y"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.env());
    ParsedArgs r = f.fs.ParseFlagsErr(c.args);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.remainder, c.remainder);
    // An empty usage text proves that the -h behind "--" was not acted on.
    EXPECT_TRUE(f.usage.str().empty());
  }
}

TEST(OptionsArgs, Errors) {
  struct Case {
    Args args;
    std::string message;
  };
  // Messages are compared in full, spelling included, so any change to their wording in the parser
  // has to be made here too. The argument is quoted with the dashes the user typed, one or two.
  const Case cases[] = {
      {{"-progress="}, "-progress= got invalid bool string \"\""},
      {{"--progress=maybe"}, "--progress=maybe got invalid bool string \"maybe\""},
      {{"-csv-out"}, "flag \"-csv-out\" expacts a value but was at end"},
      {{"x", "--csv-out"}, "flag \"--csv-out\" expacts a value but was at end"},
      // Bytes that are not UTF-8: the argument as written, the value escaped.
      {{"-progress=\xff\xe3\x80"},
       "-progress=\xff\xe3\x80 got invalid bool string \"\\xff\\xe3\\x80\""},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.env());
    ParsedArgs r = f.fs.ParseFlagsErr(c.args);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), c.message);
    // On an error nothing is handed on, not even the x that came before --csv-out in the fourth
    // case.
    EXPECT_TRUE(r.remainder.empty());
  }
}

TEST(OptionsArgs, ErrorKeepsEarlierValues) {
  Fixture f;
  ASSERT_TRUE(f.env());
  // Reading stops at the second argument: csv-out was recorded before it and stays, while post-url
  // comes after it and keeps its default.
  ParsedArgs r = f.fs.ParseFlagsErr({"-csv-out=a", "-progress=x", "-post-url=b"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(f.fs.GetString("csv-out"), "a");
  EXPECT_EQ(f.fs.GetString("post-url"), "");
}

// String options show X and bools t|f, with a tab before the help text. A default that is empty or
// false is left out. Otherwise a string's default is shown with a colon, "(default: .conf)", and a
// bool's without one, "(default true)".
const char kFixtureUsage[] =
    "-csv-out X\tcsv path (env: OPTTEST_CSV)\n"
    "-progress t|f\tlog progress (env: OPTTEST_PROGRESS)\n"
    "-conf X\tconfig file (default: .conf) (env: OPTTEST_CONF)\n"
    "-on t|f\tdefaults to true (default true)\n"
    "-post-url X\turl\n";

TEST(OptionsArgs, Help) {
  {
    Fixture f;
    ASSERT_TRUE(f.env());
    // Asking for help does not end the reading: x is still collected and progress still set, and
    // the usage error is returned at the end. Both -h and --help=1 print the lines, so the text is
    // expected twice.
    ParsedArgs r = f.fs.ParseFlagsErr({"-h", "x", "--help=1", "-progress"});
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->Is(ErrorKind::usagePrinted));
    EXPECT_EQ(r.err->message(), "usage");
    EXPECT_EQ(r.remainder, Args{"x"});
    EXPECT_TRUE(f.fs.GetBool("progress"));
    EXPECT_EQ(f.usage.str(), std::string(kFixtureUsage) + kFixtureUsage);
  }
  {
    // A later fault replaces the pending usage error; the lines were written once.
    Fixture f;
    ASSERT_TRUE(f.env());
    // The bad bool ends the reading before -help is reached, which is why one copy of the usage is
    // expected and not two.
    ParsedArgs r = f.fs.ParseFlagsErr({"-h", "-progress=maybe", "-help"});
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.err->Is(ErrorKind::usagePrinted));
    EXPECT_EQ(f.usage.str(), kFixtureUsage);
  }
}

TEST(OptionsUsage, PrefixSuffixAndWriteError) {
  Fixture f;
  // Prefix and suffix are written exactly as given, so they have to bring their own line feeds.
  f.fs.UsagePrefix = "P\n";
  f.fs.UsageSuffix = "S\n";
  StringWriter w;
  ASSERT_TRUE(f.fs.WriteUsage(&w));
  EXPECT_EQ(w.str(), std::string("P\n") + kFixtureUsage + "S\n");

  auto broken = testing::FakeWriter::Failing("broken pipe");
  // The writer's error comes back from WriteUsage with its message unchanged, so the caller can
  // report the real cause.
  Status s = f.fs.WriteUsage(&broken);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "broken pipe");
}

TEST(OptionsEnv, Values) {
  {
    // The variables have to be in place before f.env() is called, since that is when they are
    // read; setting one afterwards would have no effect on the fixture.
    ScopedEnv a("OPTTEST_CSV", " x.csv ");
    ScopedEnv b("OPTTEST_PROGRESS", "TRUE");
    ScopedEnv c("OPTTEST_CONF", "");
    Fixture f;
    ASSERT_TRUE(f.env());
    EXPECT_EQ(f.fs.GetString("csv-out"), " x.csv ");  // verbatim, no trimming
    EXPECT_TRUE(f.fs.GetBool("progress"));
    EXPECT_EQ(f.fs.GetString("conf"), ".conf");  // empty counts as unset
  }
  // Bool values are not trimmed either, so " true" with its leading space is refused just like
  // yes, and the message shows the space inside its quotes.
  for (const char* bad : {" true", "yes"}) {
    ScopedEnv a("OPTTEST_PROGRESS", bad);
    ScopedEnv b("OPTTEST_CSV", "x.csv");
    Fixture f;
    Status s = f.env();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              std::string("env \"OPTTEST_PROGRESS\" has bad bool string \"") + bad + "\"");
    // Nothing after the faulty variable was recorded; reads fall back to defaults.
    EXPECT_EQ(f.fs.GetString("csv-out"), "");
  }
}

TEST(OptionsEnv, ForgetsEarlierValues) {
  Fixture f;
  ASSERT_TRUE(f.env());
  ASSERT_FALSE(f.fs.ParseFlagsErr({"-csv-out=a"}).err);
  // The second call starts afresh and drops the "a" given on the command line. The environment
  // therefore has to be loaded before the arguments are parsed, not after.
  ASSERT_TRUE(f.env());
  EXPECT_EQ(f.fs.GetString("csv-out"), "");
}

Status parseFile(Fixture& f, const std::string& text) {
  // Reads of 7 bytes cut through names, values and line ends, so the parser cannot get by on
  // finding a whole line in one read.
  testing::StringReader r(text, 7);
  return f.fs.ParseFile(r);
}

TEST(OptionsFile, Lines) {
  Fixture f;
  ASSERT_TRUE(f.env());
  // Blank lines and lines whose first visible character is # are skipped. Names and values are
  // trimmed at both ends, while a # inside a value is kept, as in x?a=b#frag. That value also
  // shows that only the first equals sign splits the line.
  ASSERT_TRUE(parseFile(f,
                        "\n"
                        "   \t \n"
                        "# comment\n"
                        "   # indented=comment\n"
                        "  csv-out  =  first \r\n"
                        "post-url=x?a=b#frag\n"
                        "csv-out=second\n"
                        "progress = T\n"
                        "conf=\n"
                        "\r\n"
                        "\xc2\xa0on=false\xe3\x80\x80"));
  // The option is given twice, and the later line replaces "first".
  EXPECT_EQ(f.fs.GetString("csv-out"), "second");
  EXPECT_EQ(f.fs.GetString("post-url"), "x?a=b#frag");
  EXPECT_TRUE(f.fs.GetBool("progress"));
  EXPECT_EQ(f.fs.GetString("conf"), "");  // a recorded empty text, not the default
  // The default is true, so false proves that the last line was matched although U+00A0 stands
  // before its name, U+3000 follows its value and no line feed ends it.
  EXPECT_FALSE(f.fs.GetBool("on"));
}

TEST(OptionsFile, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"csv-out=a\nprogress=maybe\npost-url=c\n", ":2 progress got invalid bool string \"maybe\""},
      {"\n\n# c\nnoequals\n", ":4 no '='"},
      {"progress=\n", ":1 progress got invalid bool string \"\""},
      {"nosuch=1\n", ":1 nosuch did not match any flags"},
      {"Csv-out=1\n", ":1 Csv-out did not match any flags"},
      {"h=1\n", ":1 h did not match any flags"},
      {"help=\n", ":1 help did not match any flags"},
      {"progress=\xff\xe3\x80\n", ":1 progress got invalid bool string \"\\xff\\xe3\\x80\""},
      // Environment-variable names and the empty name select nothing.
      {"OPTTEST_CSV=x\n", ":1 OPTTEST_CSV did not match any flags"},
      {"=true\n", ":1  did not match any flags"},
      {"  = x\n", ":1  did not match any flags"},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.env());
    // Unlike unknown arguments on the command line, which are handed on, an unknown name in a file
    // is an error.
    Status s = parseFile(f, c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), c.message);
  }
  // Lines before the fault stay recorded; lines after it are not read.
  Fixture f;
  ASSERT_TRUE(f.env());
  ASSERT_FALSE(parseFile(f, cases[0].text));
  EXPECT_EQ(f.fs.GetString("csv-out"), "a");
  EXPECT_EQ(f.fs.GetString("post-url"), "");
}

TEST(OptionsFile, LongLineEndsReading) {
  const std::string longest(65535 - 8, 'a');  // "csv-out=" + value = 65,535 bytes
  {
    Fixture f;
    ASSERT_TRUE(f.env());
    ASSERT_TRUE(parseFile(f, "csv-out=" + longest + "\npost-url=u\n"));
    EXPECT_EQ(f.fs.GetString("csv-out"), longest);
    EXPECT_EQ(f.fs.GetString("post-url"), "u");
  }
  {
    // One byte more (here a carriage return) and the reading stops silently.
    Fixture f;
    ASSERT_TRUE(f.env());
    // The final line "bad" has no equals sign and would be reported if it were read. Success here
    // therefore shows that nothing after the overlong line is looked at, while progress=1 from
    // before it stays recorded.
    ASSERT_TRUE(parseFile(f, "progress=1\ncsv-out=" + longest + "\r\npost-url=u\nbad\n"));
    EXPECT_TRUE(f.fs.GetBool("progress"));
    EXPECT_EQ(f.fs.GetString("csv-out"), "");
    EXPECT_EQ(f.fs.GetString("post-url"), "");
  }
  {
    // The same for a last line without a line feed.
    Fixture f;
    ASSERT_TRUE(f.env());
    ASSERT_TRUE(parseFile(f, "csv-out=" + longest + "b"));
    EXPECT_EQ(f.fs.GetString("csv-out"), "");
  }
}

TEST(OptionsFile, FailingReaderIsSilent) {
  Fixture f;
  ASSERT_TRUE(f.env());
  testing::StringReader r("", 1, "boom");  // fails at the first read
  // A failed read counts as the end of the file, so callers cannot learn of it from the returned
  // status.
  EXPECT_TRUE(f.fs.ParseFile(r));
}

TEST(OptionsGet, DefaultsAndUnknown) {
  Fixture f;
  // Before any resolution reads fall back to the defaults.
  EXPECT_EQ(f.fs.GetString("conf"), ".conf");
  EXPECT_TRUE(f.fs.GetBool("on"));
  // An option must be read by the getter of its kind: asking for the bool progress as a string
  // ends the process just as an unknown name does. EXPECT_DEATH runs the statement in a child
  // process, so the test itself goes on.
  EXPECT_DEATH((void)f.fs.GetString("progress"), "get unknown flag");
  EXPECT_DEATH((void)f.fs.GetBool("nosuch"), "get unknown flag");
}

// The tool's own option table: names, order, defaults and usage lines.
TEST(OptionsTable, UsageLines) {
  bflagset fs;
  // EnvOrDefault is not called on this set, so PLUMET_ variables on the machine running the test
  // are not loaded into it.
  fs.Register(OptionTable());
  StringWriter w;
  ASSERT_TRUE(fs.WriteUsage(&w));
  // The comparison covers the whole text, so a new, moved or reworded option needs the same change
  // at the same place here. "(default 60s without the status line, 0 off)" on the heartbeat line
  // belongs to its help text: a default added by WriteUsage for a string option has a colon.
  EXPECT_EQ(w.str(),
            "-post-url X\turl to POST JSON summary to (env: PLUMET_POST_URL)\n"
            "-progress t|f\tlog each test result (env: PLUMET_PROGRESS)\n"
            "-plumet-conf X\tconfig file to read (default: .plumet) (env: PLUMET_CONF)\n"
            "-backtest-since X\tcheckout each git commit since yyyy-mm-dd and run tests, "
            "record backdated test results\n"
            "-backtest-n X\tcheckout last N git commits and run tests, record backdated test "
            "results\n"
            "-backtest-acommit X\tcheckout git commits after {hash} and run tests, record "
            "backdated test results\n"
            "-backtest-one X\tcheckout {hash} and run tests, record backdated test results\n"
            "-copy-out X\tpath to capture subcommand `go test -json` to (env: PLUMET_COPY_OUT)\n"
            "-csv-out X\tpath to write csv summary to (may end in .gz) (env: PLUMET_CSV_OUT)\n"
            "-json-out X\tpath to write JSON summary to (may end in .gz) (env: "
            "PLUMET_JSON_OUT)\n"
            "-token X\tproject token for test aggregator server (env: PLUMET_TOKEN)\n"
            "-plumet-verbose t|f\tverbose debug logging of plumet itself (env: "
            "PLUMET_VERBOSE)\n"
            "-plumet-jsonlog t|f\tjson logging of plumet itself (env: PLUMET_JSONLOG)\n"
            "-i X\tpath to read capture of `go test -json` from\n"
            "-igz t|f\tun-gzip input\n"
            "-insecure-ssl t|f\tallow insecure SSL connection (env: PLUMET_INSECURE)\n"
            "-version t|f\tprint version info and exit\n"
            "-init X\tset up .plumet config file with push-url\n"
            "-send-logs X\tsend logs to server for each test (never|error|always) (default: "
            "never) (env: PLUMET_SENDLOG)\n"
            "-junit-out X\tpath to write JUnit XML report to (may end in .gz) (env: "
            "PLUMET_JUNIT_OUT)\n"
            "-md-out X\tpath to write Markdown summary to (may end in .gz) (env: PLUMET_MD_OUT)\n"
            "-gha t|f\tGitHub Actions: annotate failed tests, append Markdown summary to "
            "GITHUB_STEP_SUMMARY (env: PLUMET_GHA)\n"
            "-pkg-lines t|f\tprint each package's own lines as go test does (ok/FAIL, "
            "coverage, benchmarks) (env: PLUMET_PKG_LINES)\n"
            "-shard X\trun only shard I/N (1-based) of the packages, split by recorded package "
            "times (env: PLUMET_SHARD)\n"
            "-shard-times X\tpath of earlier CSV or JSON summaries giving package times for "
            "-shard and -shard-plan, and test times: a running test over 3x its median (and "
            "1s) is marked slow as by -slow (comma-separated list or glob, may end in .gz) (env: "
            "PLUMET_SHARD_TIMES)\n"
            "-shard-plan X\tprint the plan for N shards as a GitHub Actions matrix and exit "
            "(env: PLUMET_SHARD_PLAN)\n"
            "-rerun-fails X\trun failed tests again up to N times, reporting those that then "
            "pass as flaky (default: 0) (env: PLUMET_RERUN_FAILS)\n"
            "-rerun-fails-max X\trerun nothing when more than this many tests failed (default: "
            "10) (env: PLUMET_RERUN_FAILS_MAX)\n"
            "-rerun-flaky X\twhether a test that failed and then passed on a rerun passes or "
            "fails the run (pass|fail) (default: pass) (env: PLUMET_RERUN_FLAKY)\n"
            "-status X\tlive status line on standard error: elapsed time, counts, running "
            "tests (auto|on|off; auto: on when standard error is a terminal, TERM is not dumb "
            "and CI is unset) (default: auto) (env: PLUMET_STATUS)\n"
            "-color X\tcolour failures, passes and skips on standard output "
            "(auto|always|never; auto: when it is a terminal, off with NO_COLOR, on with "
            "CLICOLOR_FORCE) (default: auto) (env: PLUMET_COLOR)\n"
            "-heartbeat X\twhen go test prints nothing for this long (e.g. 60s), name the "
            "running tests on standard error (default 60s without the status line, 0 off) "
            "(env: PLUMET_HEARTBEAT)\n"
            "-slow X\tname tests running longer than this (e.g. 30s) on the status line and "
            "in the heartbeat; without the status line, once each on standard error, also those "
            "over 3x their -shard-times median (env: PLUMET_SLOW)\n"
            "-quiet t|f\tprint no log records below warning level; end with a one-line "
            "verdict on standard error (env: PLUMET_QUIET)\n"
            "-verbose-output t|f\tprint every test's output live as go test -v shows it (a -v "
            "passed to go test changes nothing, as go test -json already reports everything) "
            "(env: PLUMET_VERBOSE_OUTPUT)\n"
            "-run-tags t|f\trecord run facts (go version, platform, build tags, CI run, shard, "
            "backtest, package failures) as tags of the JSON summary (env: PLUMET_RUN_TAGS)\n"
            "-strict t|f\tcheck outputs, upload URL and git state before the run; exit 1 when "
            "an output, report or upload fails (env: PLUMET_STRICT)\n");
  // One entry for each of the 37 usage lines above; the number has to change whenever an option is
  // added or removed.
  EXPECT_EQ(OptionTable().size(), 37u);
  // The trailer is checked by its length in bytes, not its wording, so an edit that makes it
  // longer or shorter has to update 295.
  EXPECT_EQ(std::string(kUsageTrailer).size(), 295u);
}

TEST(OptionsTable, VersionText) {
  // With a version number, the commit and build go on a second line that starts with a tab.
  // Without one, the build takes its place and everything fits on a single line. Both forms end
  // with a line feed.
  EXPECT_EQ(VersionText("1.2.3", "abc", "20240102_030405"),
            "plumet version 1.2.3\n\t(commit abc build 20240102_030405)\n");
  EXPECT_EQ(VersionText("", "abc", "20240102_030405"),
            "plumet build 20240102_030405 (commit abc)\n");
}

}  // namespace
}  // namespace plumet
