// SPDX-License-Identifier: MIT
#include "run/sources.h"

#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/gzip.h"
#include "base/io.h"
#include "base/process.h"

namespace plumet {

namespace {

constexpr size_t kCopyBufferSize = 64 * 1024;

// The project token and the upload URL (which may carry a password) are ours
// alone: `go test` and every test binary it starts run without them.
const std::vector<std::string> kGoEnv{"PLUMET_TOKEN", "PLUMET_POST_URL"};

std::string joinArgs(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The child's standard output as the analysis reads it. At the end of the
// stream it reports that all output has been taken and holds the end back
// until the main flow has logged the child's end, so the analysis finishes
// after "subprocess done", as if the main flow had closed the pipe.
class ChildStdout final : public Reader {
 public:
  ChildStdout(int fd, Latch& taken, Latch& closed) : in_(fd), taken_(taken), closed_(closed) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = in_.Read(buf);
    if (n && *n == 0) {
      taken_.Set();
      closed_.Wait();
    }
    return n;
  }

 private:
  FdReader in_;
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

// Reads `fd` to its end and drops what it reads, so that a child whose
// reader has stopped can still write everything and finish.
void drain(int fd) {
  std::vector<char> buf(kCopyBufferSize);
  FdReader in(fd);
  for (;;) {
    auto n = in.Read(buf);
    if (!n || *n == 0) return;
  }
}

// Copies the child's standard error to ours as it arrives. After a failed
// write it goes on reading and dropping, so the child never blocks on a full
// pipe.
void copyStderr(int fd, Logger& log) {
  std::vector<char> buf(kCopyBufferSize);
  FdReader in(fd);
  bool failed = false;
  for (;;) {
    auto n = in.Read(buf);
    if (!n) {
      if (!failed) log.Error("subprocess stderr copy err", {{"err", n.error()}});
      return;
    }
    if (*n == 0) return;
    if (failed) continue;
    if (auto w = Stderr().Write(std::string_view(buf.data(), *n)); !w) {
      log.Error("subprocess stderr copy err", {{"err", w.error()}});
      failed = true;
    }
  }
}

}  // namespace

Error subcommandError(const std::vector<std::string>& argv, int exitCode) {
  return Error(ErrorKind::subcommand,
               fmt::format("'[{}]' failed with {}", joinArgs(argv), exitCode));
}

std::vector<std::string> goTestArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out{"test"};
  bool hasJSON = false;
  for (const auto& s : args) {
    if (s == "-json" || s == "--json") hasJSON = true;
  }
  if (!hasJSON) out.emplace_back("-json");
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

Status processFromSubcommand(const ChildRun& run, TestAnalysis& a) {
  Logger& log = run.log != nullptr ? *run.log : DefaultLogger();

  // The argument vector and the command. Like exec.Command, a failed look-up
  // leaves the bare name in the command text and fails the start.
  const std::vector<std::string> args = goTestArgs(run.args);
  std::vector<std::string> argv{"go"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto found = LookPath("go");
  const std::string path = found ? *found : std::string("go");
  log.Debug("running", {{"cmd", path + " " + joinArgs(args)}});

  // Start the child with both output streams on pipes.
  Result<ChildProcess> spawned =
      found ? ChildProcess::Spawn(path, argv, ChildOutput::Pipe, ChildOutput::Pipe, kGoEnv)
            : Result<ChildProcess>(std::unexpected(found.error()));
  if (!spawned) {
    log.Error("could not start go test ...", {{"args", args}, {"err", spawned.error()}});
    return Fail(spawned.error());
  }
  ChildProcess child = std::move(*spawned);

  // The copy-out file. Without it nothing of the run would be kept, so the
  // child is stopped and reaped at once.
  Writer* copyOut = nullptr;
  if (run.openCopyOut) {
    Result<Writer*> opened = run.openCopyOut();
    if (!opened) {
      child.Kill();
      (void)child.Wait();
      return Fail(opened.error());
    }
    copyOut = *opened;
  }

  const int outFd = child.StdoutPipe().Get();
  const int errFd = child.StderrPipe().Get();
  std::thread stderrTask(copyStderr, errFd, std::ref(log));

  Latch taken;   // all of the child's stdout has been read
  Latch closed;  // the main flow has seen the child end
  Status analysisErr;
  std::thread analysisTask([&] {
    ChildStdout pipe(outFd, taken, closed);
    if (copyOut != nullptr) {
      TeeReader tee(pipe, *copyOut);
      analysisErr = a.Analyze(tee);
    } else {
      analysisErr = a.Analyze(pipe);
    }
    // When the analysis stopped early, the rest is dropped so the child can
    // finish writing and end.
    drain(outFd);
    taken.Set();
  });

  // Wait for the child and for all of its output to be taken.
  Result<ExitStatus> waited = child.Wait();
  stderrTask.join();
  taken.Wait();
  int exitCode = -1;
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

  if (!analysisErr) {
    log.Error("error reading from go test subprocess",
              {{"args", args}, {"err", analysisErr.error()}});
    return analysisErr;
  }
  if (exitCode != 0) return Fail(subcommandError(argv, exitCode));
  return {};
}

Status processFromFile(Logger& log, const std::string& path, TestAnalysis& a, bool gz) {
  if (path.find('\0') != std::string::npos) {  // it would cut the name short
    Error err = ErrnoError("open " + path, EINVAL);
    log.Error("could not open source file", {{"path", path}, {"err", err}});
    return Fail(std::move(err));
  }
  const bool gzipped = gz || path.ends_with(".gz");
  UniqueFd file;  // declared before the decompressor, so closed after it
  std::optional<FdReader> raw;
  if (path == "-") {
    raw.emplace(0);  // standard input stays open
  } else {
    file = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid()) {
      Error err = ErrnoError("open " + path, errno);
      log.Error("could not open source file", {{"path", path}, {"err", err}});
      return Fail(std::move(err));
    }
    raw.emplace(file.Get());
  }

  std::unique_ptr<GzipReader> unzip;
  Reader* in = &*raw;
  if (gzipped) {
    auto opened = GzipReader::Open(*raw);
    if (!opened) {
      log.Error("error opening source file", {{"path", path}, {"err", opened.error()}});
      return Fail(opened.error());
    }
    unzip = std::move(*opened);
    in = unzip.get();
  }

  if (auto st = a.Analyze(*in); !st) {
    log.Error("error processing source file", {{"path", path}, {"err", st.error()}});
    return st;
  }
  return {};
}

}  // namespace plumet
