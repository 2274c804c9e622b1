// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/log.h"
#include "summary/out_builder.h"
#include "support/testutil.h"

namespace plumet {
namespace {

namespace fs = std::filesystem;

// Runs outBuilder on real paths in a temporary directory and checks the bytes on disk, the
// returned value and the JSON log records. Each test makes its own Fixture, whose logger writes
// into logOut, so a record found there comes from that test alone. The usual path is build, write
// through writer(), Close, then read back the file and the log, since success is logged at Close.
// Failures show up either as an error from outBuilder or as a changed or absent record at Close.
struct Fixture {
  testing::TempDir dir;
  StringWriter logOut;
  // Must stay below logOut: members are built in declaration order, and the logger is given logOut
  // when it is built.
  Logger log{Logger::Options{Level::Debug, false, Logger::Format::Json}, logOut};
  // Empty by default, which leaves "%H" in a name as it stands.
  std::optional<std::string_view> hash;  // what "%H" stands for
};

// The log records written so far, one per line.
std::vector<std::string> records(const StringWriter& w) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < w.str().size()) {
    // Relies on every record ending in a newline: "a\nb\n" gives "a" and "b", and pos then equals
    // the size, which ends the loop.
    size_t nl = w.str().find('\n', pos);
    out.push_back(w.str().substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST(OutBuilder, PlainFileIsTruncatedAndLogsWroteOnClose) {
  Fixture f;
  // Longer than the new text, so bytes left over from a file that was not truncated would show in
  // the comparison.
  std::string path = f.dir.Write("out.csv", "old content that is longer\n");
  auto out = outBuilder(f.log, path, "csv-out", f.hash);
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(out->writer().Write("new\n").has_value());
  EXPECT_EQ(f.dir.Read("out.csv"), "new\n");  // unbuffered
  EXPECT_TRUE(f.logOut.str().empty());
  out->Close();
  auto recs = records(f.logOut);
  ASSERT_EQ(recs.size(), 1u);
  // The match runs to the closing brace, so it also pins path as the last field of the record.
  EXPECT_TRUE(
      has(recs[0], R"("level":"INFO","msg":"wrote","name":"csv-out","path":")" + path + "\"}"))
      << recs[0];
}

TEST(OutBuilder, CreatesWithMode0666UnderUmask) {
  Fixture f;
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test.
  mode_t old = umask(022);
  auto out = outBuilder(f.log, f.dir.Path("a.json"), "json-out", f.hash);
  umask(old);
  ASSERT_TRUE(out.has_value());
  out->Close();
  struct stat st {};
  ASSERT_EQ(stat(f.dir.Path("a.json").c_str(), &st), 0);
  // 0666 with the bits of 022 cleared is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(OutBuilder, GzipOnlyForTrailingLowerCaseGz) {
  Fixture f;
  struct Case {
    std::string name;
    bool gzip;
  } cases[] = {{"x.csv.gz", true}, {"x.gz.csv", false}, {"x.csv.GZ", false}, {"x.gzz", false}};
  for (const Case& c : cases) {
    auto out = outBuilder(f.log, f.dir.Path(c.name), "copy-out", f.hash);
    ASSERT_TRUE(out.has_value());
    std::string big;
    // About 49 kB of text, so the round trip covers far more than one short write.
    for (int i = 0; i < 5000; ++i) big += "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(out->writer().Write(big).has_value());
    out->Close();
    std::string got = f.dir.Read(c.name);
    if (c.gzip) {
      ASSERT_GE(got.size(), 10u);
      // The length is given because the literal holds NUL bytes; without it the string would end
      // after three bytes.
      EXPECT_EQ(got.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
      EXPECT_EQ(testing::Gunzip(got), big);
    } else {
      EXPECT_EQ(got, big) << c.name;
    }
  }
}

TEST(OutBuilder, TimestampAndHashSubstitution) {
  Fixture f;
  auto out = outBuilder(f.log, f.dir.Path("r-%T-%H-%T.csv"), "csv-out", f.hash);
  ASSERT_TRUE(out.has_value());
  out->Close();
  std::vector<std::string> names;
  // The names hold the current time, so the file is found by listing the directory, which has no
  // other entry.
  for (const auto& e : fs::directory_iterator(f.dir.path())) {
    names.push_back(e.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u);
  const std::string& n = names[0];
  // r-YYYYMMDD_HHMMSS-%H-YYYYMMDD_HHMMSS.csv, both stamps equal, %H kept.
  ASSERT_EQ(n.size(), std::string("r-20250304_101530-%H-20250304_101530.csv").size()) << n;
  // With "r-" in front, the first stamp fills 2 to 16, "-%H-" 17 to 20 and the second stamp 21 to
  // 35.
  EXPECT_EQ(n.substr(2, 15), n.substr(21, 15));
  EXPECT_EQ(n.substr(17, 4), "-%H-");
  EXPECT_EQ(n[10], '_');
  EXPECT_TRUE(std::all_of(n.begin() + 2, n.begin() + 10, ::isdigit)) << n;

  // With a hash set, both adjoining "%H" are replaced, with nothing added between them.
  f.hash = "0123abcd";
  auto out2 = outBuilder(f.log, f.dir.Path("h-%H%H.json"), "json-out", f.hash);
  ASSERT_TRUE(out2.has_value());
  out2->Close();
  EXPECT_TRUE(fs::exists(f.dir.Path("h-0123abcd0123abcd.json")));
}

TEST(OutBuilder, DashIsStandardOutputWithNoOpClose) {
  Fixture f;
  auto out = outBuilder(f.log, "-", "csv-out", f.hash);
  ASSERT_TRUE(out.has_value());
  // The cast makes both sides Writer pointers, so this compares identity: the very Stdout()
  // object, not another writer on the same descriptor.
  EXPECT_EQ(&out->writer(), static_cast<Writer*>(&Stdout()));
  out->Close();
  EXPECT_TRUE(f.logOut.str().empty());
}

TEST(OutBuilder, CreateFailuresAreLoggedAndReturned) {
  Fixture f;
  std::string missing = f.dir.Path("no/such/dir/out.csv.gz");
  std::string isDir = f.dir.path();
  for (const std::string& path : {missing, isDir}) {
    // Emptied for each path, so the count of one record below is for this path alone.
    f.logOut = StringWriter();
    auto out = outBuilder(f.log, path, "json-out", f.hash);
    ASSERT_FALSE(out.has_value());
    auto recs = records(f.logOut);
    ASSERT_EQ(recs.size(), 1u);
    // The text says csv for a "json-out" output too. The match stops where the err text begins,
    // because the reason differs between the two paths.
    EXPECT_TRUE(
        has(recs[0], R"("level":"ERROR","msg":"could not create csv output file","path":")" + path +
                         R"(","err":")"))
        << recs[0];
  }
  // Missing parent directories are not created on the way to the failure.
  EXPECT_FALSE(fs::exists(f.dir.Path("no")));
}

// A NUL byte (possible in a configuration-file value) must not cut the name
// short and silently write to another file.
TEST(OutBuilder, PathWithNulIsRefused) {
  Fixture f;
  // The NUL is added as a counted string, since in a literal it would end the text. Read as a C
  // string, the path would name "a", which the last check looks for.
  std::string path = f.dir.Path("a") + std::string(1, '\0') + "b.csv";
  auto out = outBuilder(f.log, path, "csv-out", f.hash);
  ASSERT_FALSE(out.has_value());
  // The first letter is left out so that either case of it matches.
  EXPECT_TRUE(has(out.error().message(), "nvalid argument")) << out.error().message();
  EXPECT_TRUE(has(f.logOut.str(), "could not create csv output file"));
  EXPECT_FALSE(fs::exists(f.dir.Path("a")));
}

}  // namespace
}  // namespace plumet

namespace plumet {
namespace {

// A gzip end that cannot be written leaves the file incomplete: warned,
// and not called written.
TEST(OutBuilder, GzipCloseFailureIsWarnedAndNotCalledWritten) {
  Fixture f;
  std::string path = f.dir.Path("full.csv.gz");
  // The link gives a name ending in ".gz", which turns on compression, while the writes reach a
  // device that always reports no space left.
  ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
  auto out = outBuilder(f.log, path, "csv-out", f.hash);
  ASSERT_TRUE(out.has_value());
  (void)out->writer().Write("a,b\n");  // the header is written at once, and fails
  out->Close();
  auto recs = records(f.logOut);
  // A single record means the warning takes the place of "wrote" rather than coming before it.
  ASSERT_EQ(recs.size(), 1u) << f.logOut.str();
  EXPECT_TRUE(
      has(recs[0], R"("level":"WARN","msg":"err on gzip close","path":")" + path + R"(","err":")"))
      << recs[0];
}

// A failed write through the output, or a failure only its owner knows of,
// leaves the file incomplete: no "wrote" at the close.
TEST(OutBuilder, FailedOutputIsNotCalledWritten) {
  Fixture f;
  // No ".gz" here, so the failed write goes straight to the device; unlike a gzip failure, it
  // brings no warning at Close.
  auto full = outBuilder(f.log, "/dev/full", "copy-out", f.hash);
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->writer().Write("x").has_value());
  full->Close();
  auto marked = outBuilder(f.log, f.dir.Path("a.json"), "json-out", f.hash);
  ASSERT_TRUE(marked.has_value());
  marked->MarkFailed();
  marked->Close();
  // Checked once after both closes, so neither output may have logged anything.
  EXPECT_EQ(f.logOut.str(), "");
}

// A named pipe nobody reads fails at once instead of blocking the run; one
// with a reader is written as any file.
TEST(OutBuilder, NamedPipeWithAndWithoutReader) {
  Fixture f;
  std::string fifo = f.dir.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto none = outBuilder(f.log, fifo, "csv-out", f.hash);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "open " + fifo + ": no process is reading the named pipe");
  EXPECT_TRUE(has(f.logOut.str(), "could not create csv output file")) << f.logOut.str();

  // Non-blocking, since a plain open for reading would wait for a writer that does not exist yet.
  // It has to come before outBuilder, which refuses a pipe without a reader.
  int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  auto out = outBuilder(f.log, fifo, "csv-out", f.hash);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Blocking writes: more than the pipe holds waits for the reader.
  std::string big(256 * 1024, 'x');
  std::string got;
  // Draining needs its own thread: the 256 KiB write cannot finish until someone empties the pipe.
  // The output is already open by now, so an early read gives EAGAIN, not a false end of file.
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(rd, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        break;
      } else {
        ::usleep(1000);
      }
    }
  });
  EXPECT_TRUE(out->writer().Write(big).has_value());
  // Close comes before join because the reader stops only at end of file, which needs the write
  // end closed.
  out->Close();
  reader.join();
  ::close(rd);
  EXPECT_EQ(got, big);
  EXPECT_TRUE(has(f.logOut.str(), R"("msg":"wrote","name":"csv-out")")) << f.logOut.str();
}

}  // namespace
}  // namespace plumet
