// SPDX-License-Identifier: MIT
// The `go test` child as a test source: started in a process group of its
// own, its standard output analysed while it runs, its standard error copied
// to ours, and the whole group stopped when the run no longer needs it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/io.h"
#include "base/process.h"
#include "base/signals.h"
#include "run/build_output.h"
#include "run/sources.h"

namespace plumet {

namespace {

constexpr size_t kCopyBufferSize = 64 * 1024;
// How long a stopped child's group has to end before it is killed, and how
// long the output may stay open after `go test` itself has ended.
constexpr std::chrono::seconds kStopGrace{10};
constexpr std::chrono::seconds kAfterExit{10};

// A flag that is set once and can be waited for.
class Latch {
 public:
  void Set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return set_; });
  }
  // False when `d` passed first.
  bool WaitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Reads one of the child's output pipes, set non-blocking, so that a reader
// that has been told to give up stops even while nothing arrives: then it
// reports the end of the stream. A pipe with data costs no more than a
// blocking read; only an empty one is polled, in short ticks.
class PipeReader final : public Reader {
 public:
  PipeReader(int fd, const std::atomic<bool>& abandoned) : fd_(fd), abandoned_(abandoned) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(ErrnoError("read", errno));
      if (abandoned_.load(std::memory_order_relaxed)) return 0;
      pollfd p{fd_, POLLIN, 0};
      (void)::poll(&p, 1, 100);
    }
  }

 private:
  int fd_;
  const std::atomic<bool>& abandoned_;
};

// The child's standard output as the analysis reads it. At the end of the
// stream it reports that all output has been taken and holds the end back
// until the main flow has logged the child's end, so the analysis finishes
// after "subprocess done", as if the main flow had closed the pipe.
class ChildStdout final : public Reader {
 public:
  ChildStdout(Reader& in, Latch& taken, Latch& closed) : in_(in), taken_(taken), closed_(closed) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = in_.Read(buf);
    if (n && *n == 0) {
      taken_.Set();
      closed_.Wait();
    }
    return n;
  }

 private:
  Reader& in_;
  Latch& taken_;
  Latch& closed_;
};

// Passes reads through and writes each chunk to `out` first; a failed write
// is returned as a failed read.
class TeeReader final : public Reader {
 public:
  TeeReader(Reader& in, Writer& out) : in_(in), out_(out) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = in_.Read(buf);
    if (!n || *n == 0) return n;
    if (auto w = out_.Write(std::string_view(buf.data(), *n)); !w) {
      return std::unexpected(w.error());
    }
    return n;
  }

 private:
  Reader& in_;
  Writer& out_;
};

// Reads `in` to its end and drops what it reads, so that a child whose
// reader has stopped can still write everything and finish.
void drain(Reader& in) {
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    auto n = in.Read(buf);
    if (!n || *n == 0) return;
  }
}

// Copies the child's standard error to ours as it arrives, and keeps its
// "# pkg" blocks of build output for the reports. After a failed write it
// goes on reading and dropping, so the child never blocks on a full pipe.
void copyStderr(Reader& in, Logger& log, BuildBlockCollector& blocks) {
  std::vector<char> buf(kCopyBufferSize);
  bool failed = false;
  for (;;) {
    auto n = in.Read(buf);
    if (!n) {
      if (!failed) log.Error("subprocess stderr copy err", {{"err", n.error()}});
      return;
    }
    if (*n == 0) return;
    blocks.Feed(std::string_view(buf.data(), *n));
    if (failed) continue;
    if (auto w = Stderr().Write(std::string_view(buf.data(), *n)); !w) {
      log.Error("subprocess stderr copy err", {{"err", w.error()}});
      failed = true;
    }
  }
}

// Stops the child's process group once the run's result is decided: SIGTERM
// at once, SIGKILL after the grace period unless the child has been reaped
// by then. Nothing is sent after that, when the group id may already name
// another group.
class GroupStopper {
 public:
  explicit GroupStopper(pid_t pgid) : pgid_(pgid) {}
  ~GroupStopper() {
    Reaped();
    if (timer_.joinable()) timer_.join();
  }
  GroupStopper(const GroupStopper&) = delete;
  GroupStopper& operator=(const GroupStopper&) = delete;

  void Stop() {
    std::lock_guard lock(mu_);
    if (stopping_ || reaped_) return;
    stopping_ = true;
    ::kill(-pgid_, SIGTERM);
    timer_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kStopGrace, [this] { return reaped_; })) ::kill(-pgid_, SIGKILL);
    });
  }
  // Kills what is left of the group now (before the child is reaped: the
  // group outlives its leader while others hold it).
  void Kill() {
    std::lock_guard lock(mu_);
    ::kill(-pgid_, SIGKILL);
  }
  void Reaped() {
    {
      std::lock_guard lock(mu_);
      reaped_ = true;
    }
    cv_.notify_all();
  }

 private:
  const pid_t pgid_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool reaped_ = false;
  std::thread timer_;
};

// One `go test` child with the argument vector `args` (without the program
// name), analysed into `a`. `copyOut` is the copy-out's writer; when `opener` is given it is
// opened once the child runs. Returns the start, copy-out or analysis
// failure; otherwise the child's exit code is in `exitCode` (-1 for a
// signal) and its whole argument vector in `argv`.
Status runChild(Logger& log, const std::vector<std::string>& args, const CopyOutOpener* opener,
                Writer*& copyOut, TestAnalysis& a, int& exitCode, std::vector<std::string>& argv) {
  // The whole argument vector and the command. Like exec.Command, a failed
  // look-up leaves the bare name in the command text and fails the start.
  argv = {"go"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto found = LookPath("go");
  const std::string path = found ? *found : std::string("go");
  log.Debug("running", {{"cmd", path + " " + joinArgs(args)}});

  // Start the child with both output streams on pipes, leading a process
  // group of its own so that it and the test binaries it starts can be
  // stopped together.
  Result<ChildProcess> spawned =
      found ? ChildProcess::Spawn(path, argv, ChildOutput::Pipe, ChildOutput::Pipe, goChildEnv(),
                                  ProcessGroup::Own)
            : Result<ChildProcess>(std::unexpected(found.error()));
  if (!spawned) {
    log.Error("could not start go test ...", {{"args", args}, {"err", spawned.error()}});
    return Fail(spawned.error());
  }
  ChildProcess child = std::move(*spawned);
  std::optional<ForwardInterrupts> forward(std::in_place, child.Pid());

  // The copy-out file. Without it nothing of the run would be kept, so the
  // child is stopped and reaped at once.
  if (opener != nullptr) {
    Result<Writer*> opened = (*opener)();
    if (!opened) {
      child.Kill();
      (void)child.Wait();
      return Fail(opened.error());
    }
    copyOut = *opened;
  }

  std::atomic<bool> abandoned{false};  // stop reading: the output outlived the child
  PipeReader outPipe(child.StdoutPipe().Get(), abandoned);
  PipeReader errPipe(child.StderrPipe().Get(), abandoned);
  GroupStopper stopper(child.Pid());
  Latch errDone;
  BuildBlockCollector stderrBlocks;
  std::thread stderrTask([&] {
    copyStderr(errPipe, log, stderrBlocks);
    errDone.Set();
  });

  Latch taken;   // all of the child's stdout has been read
  Latch closed;  // the main flow has seen the child end
  Status analysisErr;
  std::thread analysisTask([&] {
    ChildStdout pipe(outPipe, taken, closed);
    if (copyOut != nullptr) {
      TeeReader tee(pipe, *copyOut);
      analysisErr = a.Analyze(tee);
    } else {
      analysisErr = a.Analyze(pipe);
    }
    // The analysis stopped early: the run's result is decided, so the child
    // is stopped rather than waited for, and what it still writes is
    // dropped so that it can end.
    if (!analysisErr) stopper.Stop();
    drain(outPipe);
    taken.Set();
  });

  // Wait for the child and for all of its output to be taken. Output still
  // open after the child has ended is held by a process it started; it is
  // read for a bounded time only.
  Result<ExitStatus> waited = child.Wait();
  const auto deadline = std::chrono::steady_clock::now() + kAfterExit;
  if (!taken.WaitFor(deadline - std::chrono::steady_clock::now()) ||
      !errDone.WaitFor(deadline - std::chrono::steady_clock::now())) {
    log.Warn(
        "stopped reading go test output: go test has ended, but a process it started still "
        "holds its output open",
        {{"after", LogValue::Duration(std::chrono::nanoseconds(kAfterExit).count())}});
    stopper.Kill();
    abandoned.store(true);
  }
  stopper.Reaped();
  forward.reset();
  stderrTask.join();
  taken.Wait();
  exitCode = -1;
  if (!waited) {
    log.Warn("subprocess done with err", {{"err", waited.error()}});
  } else {
    exitCode = waited->code;
    if (!waited->Success()) {
      log.Warn("subprocess done with err", {{"err", waited->Describe()}});
    } else {
      log.Info("subprocess done");
    }
  }
  closed.Set();
  analysisTask.join();
  a.StderrBuildBlocks = stderrBlocks.Take();

  if (!analysisErr) {
    log.Error("error reading from go test subprocess",
              {{"args", args}, {"err", analysisErr.error()}});
    return analysisErr;
  }
  return {};
}

}  // namespace

const std::vector<std::string>& goChildEnv() {
  static const std::vector<std::string> env{"PLUMET_TOKEN", "PLUMET_POST_URL"};
  return env;
}

Status processFromSubcommand(const ChildRun& run, TestAnalysis& a) {
  Logger& log = run.log != nullptr ? *run.log : DefaultLogger();
  Writer* copyOut = nullptr;
  std::optional<Error> failed;  // the first non-zero exit
  for (size_t i = 0; i < run.goTest.size(); i++) {
    const CopyOutOpener* opener = i == 0 && run.openCopyOut ? &run.openCopyOut : nullptr;
    int exitCode = -1;
    std::vector<std::string> argv;
    if (Status s = runChild(log, run.goTest[i], opener, copyOut, a, exitCode, argv); !s) return s;
    if (exitCode != 0 && !failed) failed = subcommandError(argv, exitCode);
    // Interrupted: the caller ends the process once the outputs are safe.
    if (InterruptedBy() != 0) break;
  }
  if (failed) return Fail(*failed);
  return {};
}

}  // namespace plumet
