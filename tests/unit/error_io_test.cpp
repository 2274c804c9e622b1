// SPDX-License-Identifier: MIT
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace plumet {
namespace {

TEST(ErrorTest, FixedValuesAndKinds) {
  EXPECT_EQ(ErrUsagePrinted().message(), "usage");
  EXPECT_EQ(ErrBadBool().message(), "bad boolean string");
  EXPECT_EQ(ErrNoGit().message(), "no git binary found");
  EXPECT_EQ(ErrPOSTRejected().message(), "POST rejected");
  EXPECT_TRUE(ErrUsagePrinted().Is(ErrorKind::usagePrinted));
  EXPECT_TRUE(ErrBadBool().Is(ErrorKind::badBool));
  EXPECT_TRUE(ErrNoGit().Is(ErrorKind::noGit));
  EXPECT_TRUE(ErrPOSTRejected().Is(ErrorKind::postRejected));
}

TEST(ErrorTest, KindSurvivesWrapping) {
  Error inner(ErrorKind::subcommand, "exit status 1");
  // The chain is three deep: a subcommand error inside a generic one inside another generic one.
  // The outermost takes its kind from the middle layer, so Is finds subcommand only by following
  // the causes down to the innermost.
  Error outer(ErrorKind::generic, "running go: exit status 1", inner);
  Error wrapped(outer.kind(), "backtest: running go: exit status 1", outer);
  EXPECT_TRUE(wrapped.Is(ErrorKind::subcommand));
  EXPECT_TRUE(wrapped.Is(ErrorKind::generic));
  EXPECT_FALSE(wrapped.Is(ErrorKind::io));
  EXPECT_EQ(wrapped.message(), "backtest: running go: exit status 1");
  // The next line dereferences the cause, so a null must end the test here. The cause is the
  // nearest layer, not the root.
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "running go: exit status 1");
}

TEST(ErrorTest, TypeNamesAreDistinct) {
  // The list is kept by hand, so a new kind is covered only once it is added here.
  const ErrorKind kinds[] = {ErrorKind::generic,      ErrorKind::io,         ErrorKind::parse,
                             ErrorKind::usagePrinted, ErrorKind::badBool,    ErrorKind::noGit,
                             ErrorKind::postRejected, ErrorKind::subcommand, ErrorKind::exec,
                             ErrorKind::http};
  std::set<std::string> names;
  // The set drops duplicates, so its size equals the number of kinds only if no two share a name.
  for (ErrorKind k : kinds) names.insert(Error(k, "x").TypeName());
  EXPECT_EQ(names.size(), std::size(kinds));
  EXPECT_EQ(Error(ErrorKind::io, "x").TypeName(), "*plumet.ioError");
  EXPECT_EQ(Error(ErrorKind::subcommand, "x").TypeName(), "*plumet.subcommandError");
}

TEST(ErrorTest, ErrnoText) {
  Error e = ErrnoError("open /nope", ENOENT);
  EXPECT_EQ(e.message(), "open /nope: No such file or directory");
  EXPECT_TRUE(e.Is(ErrorKind::io));
  // With an empty prefix the ": " separator goes as well, leaving the system text alone.
  EXPECT_EQ(ErrnoError("", EPIPE).message(), "Broken pipe");
}

// Both ends belong to UniqueFd members, so an end that a test leaves open is closed with the
// struct. The constructor uses EXPECT because a fatal gtest assertion cannot return from a
// constructor.
struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r = UniqueFd(fds[0]);
    w = UniqueFd(fds[1]);
  }
};

// F_GETFD fails on a closed descriptor. The answer holds only until the number is reused, so a
// check for closure must come before the next descriptor is opened.
bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

TEST(IoTest, UniqueFdOwnsItsDescriptor) {
  Pipe p;
  int rfd = p.r.Get();
  int wfd = p.w.Get();
  {
    UniqueFd moved(std::move(p.r));
    EXPECT_FALSE(p.r.Valid());
    EXPECT_EQ(moved.Get(), rfd);
    EXPECT_TRUE(isOpen(rfd));
  }
  EXPECT_FALSE(isOpen(rfd));

  UniqueFd other;
  other = std::move(p.w);
  EXPECT_EQ(other.Get(), wfd);
  // This pipe may get the number rfd had, which is why the closure of rfd is checked above and not
  // later.
  Pipe q;
  int qfd = q.r.Get();
  other = std::move(q.r);  // closes the one it held
  EXPECT_FALSE(isOpen(wfd));
  EXPECT_EQ(other.Get(), qfd);
  EXPECT_TRUE(other.Close().has_value());
  EXPECT_FALSE(other.Valid());
  EXPECT_FALSE(isOpen(qfd));
  EXPECT_TRUE(other.Close().has_value());  // closing twice is harmless

  UniqueFd stale(qfd);  // no longer open: close reports it
  auto st = stale.Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::io));
}

// A payload far larger than the pipe buffer forces partial writes; with a
// non-blocking descriptor the writer must also wait instead of failing.
TEST(IoTest, LargeWritesArriveWhole) {
  for (bool nonBlocking : {false, true}) {
    Pipe p;
    // Only the write end becomes non-blocking; the reader still waits for data.
    if (nonBlocking) fcntl(p.w.Get(), F_SETFL, O_NONBLOCK);
    std::string payload;
    // The text counts up as "0,1,2,...", so a lost, repeated or swapped chunk changes the content
    // and not just the length.
    for (int i = 0; payload.size() < 3'000'000; ++i) payload += std::to_string(i) + ",";
    std::string got;
    // The reader must already be draining the pipe while the main thread writes, or a blocking
    // write would fill the buffer and never return.
    std::thread reader([&] {
      FdReader r(p.r.Get());
      char buf[4096];
      for (;;) {
        auto n = r.Read(buf);
        if (!n.has_value() || *n == 0) break;
        got.append(buf, *n);
      }
    });
    FdWriter w(p.w.Get());
    EXPECT_TRUE(w.Write(payload).has_value());
    EXPECT_TRUE(w.Write("").has_value());
    // Closing the last write end is what gives the reader its end of file; without it the join
    // below would wait forever.
    EXPECT_TRUE(p.w.Close().has_value());
    reader.join();
    EXPECT_EQ(got.size(), payload.size());
    // A plain comparison keeps megabytes of payload out of the failure message.
    EXPECT_TRUE(got == payload);
  }
}

TEST(IoTest, ErrorsCarryTheSystemText) {
  Pipe p;
  ASSERT_TRUE(p.r.Close().has_value());
  // Writing to a pipe without a reader raises SIGPIPE, which kills the process by default.
  // Ignored, it lets write fail with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  auto st = FdWriter(p.w.Get()).Write("x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "write: Broken pipe");
  char buf[8];
  auto rd = FdReader(p.w.Get()).Read(buf);  // the write end cannot be read
  ASSERT_FALSE(rd.has_value());
  EXPECT_TRUE(rd.error().Is(ErrorKind::io));
  signal(SIGPIPE, SIG_DFL);
}

// Pieces bigger than the pipe buffer are not written atomically by the
// kernel, so whole pieces on the other end show the writers' lock at work.
TEST(IoTest, StdoutAndStderrPiecesNeverInterleave) {
  Pipe p;
  // Text still buffered in stdio would otherwise be flushed into the pipe after the redirection
  // and upset the byte count.
  fflush(stdout);
  fflush(stderr);
  UniqueFd savedOut(dup(STDOUT_FILENO));
  UniqueFd savedErr(dup(STDERR_FILENO));
  dup2(p.w.Get(), STDOUT_FILENO);
  dup2(p.w.Get(), STDERR_FILENO);
  // From here descriptors 1 and 2 are the only write ends, so restoring both of them later ends
  // the reader's loop.
  ASSERT_TRUE(p.w.Close().has_value());

  std::string got;
  std::thread reader([&] {
    FdReader r(p.r.Get());
    char buf[65536];
    for (;;) {
      auto n = r.Read(buf);
      if (!n.has_value() || *n == 0) break;
      got.append(buf, *n);
    }
  });
  constexpr int kThreads = 4;
  constexpr int kPieces = 20;
  constexpr size_t kPieceSize = 200'000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each thread writes its own letter, 'a' to 'd', 199999 times and then a line end, so a
      // foreign byte inside a piece stands out.
      std::string piece(kPieceSize - 1, char('a' + t));
      piece.push_back('\n');
      for (int i = 0; i < kPieces; ++i) {
        // The parity of i + t makes each thread alternate between the streams, and at equal i
        // neighbouring threads use different ones. Thread 0 starts on stdout, thread 1 on stderr.
        // A lock per stream would therefore not keep the pieces whole.
        Writer& w = (i + t) % 2 == 0 ? static_cast<Writer&>(Stdout()) : Stderr();
        (void)w.Write(piece);
      }
    });
  }
  // The order matters: writers finish first so that no piece reaches the real output, then
  // restoring the descriptors closes the last write ends, and only then can the reader see end of
  // file and be joined.
  for (auto& w : writers) w.join();
  dup2(savedOut.Get(), STDOUT_FILENO);
  dup2(savedErr.Get(), STDERR_FILENO);
  reader.join();

  ASSERT_EQ(got.size(), kThreads * kPieces * kPieceSize);
  for (size_t at = 0; at < got.size(); at += kPieceSize) {
    std::string_view piece(got.data() + at, kPieceSize);
    // The first byte that differs from the piece's first letter must be its last, at index 199999.
    // Mixed pieces would give a smaller index.
    ASSERT_EQ(piece.find_first_not_of(piece[0]), kPieceSize - 1) << "piece at " << at;
    ASSERT_EQ(piece.back(), '\n');
  }
}

TEST(WriteParts, FileGetsEveryPartInOrderThroughShortWrites) {
  // More parts than one writev takes, empty ones among them, through a
  // socket whose small buffer makes the writes short.
  std::vector<std::string> store;
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    // Every seventh part is empty and the others have 1 to 50 letters: i = 7 gives "", i = 8 gives
    // nine times 'i'.
    store.push_back(i % 7 == 0 ? "" : std::string(static_cast<size_t>(i % 50 + 1), 'a' + i % 26));
    want += store.back();
  }
  // The views are taken only once the store is complete, since growth of the vector moves its
  // strings and would leave earlier views dangling.
  std::vector<std::string_view> parts(store.begin(), store.end());
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // With a full send buffer, a non-blocking write fails with EAGAIN, so WriteParts has to wait and
  // resume, possibly in the middle of a part.
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  });
  FdWriter w(sv[0]);
  EXPECT_TRUE(w.WriteParts(parts).has_value());
  // This close ends the reader's loop, so it must come before the join.
  close(sv[0]);
  reader.join();
  close(sv[1]);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace plumet
