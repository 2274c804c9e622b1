// SPDX-License-Identifier: MIT
#include "summary/out_builder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/gzip.h"
#include "base/instant.h"
#include "base/out_of_memory.h"

namespace plumet {

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Passes every write on and remembers whether one failed. Each write holds
// `mu` and names its thread in `writer`, so that the file can be finished
// from another thread when the process runs out of memory.
class TrackedWriter final : public Writer {
 public:
  TrackedWriter(Writer& w, std::timed_mutex& mu, std::atomic<std::thread::id>& writer)
      : w_(w), mu_(mu), writer_(writer) {}
  Status Write(std::string_view data) override {
    Guard g(*this);
    return note(w_.Write(data));
  }
  Status WriteParts(std::span<const std::string_view> parts) override {
    Guard g(*this);
    return note(w_.WriteParts(parts));
  }
  bool Failed() const { return failed_; }

 private:
  struct Guard {
    explicit Guard(TrackedWriter& t) : t_(t) {
      t_.mu_.lock();
      t_.writer_.store(std::this_thread::get_id());
    }
    ~Guard() {
      t_.writer_.store(std::thread::id());
      t_.mu_.unlock();
    }
    TrackedWriter& t_;
  };
  Status note(Status st) {
    if (!st) failed_ = true;
    return st;
  }
  Writer& w_;
  std::timed_mutex& mu_;
  std::atomic<std::thread::id>& writer_;
  bool failed_ = false;
};

// The message logged when the output `name` cannot be created. The summary
// files and the copy-out share the words their users know; every other
// output names itself.
std::string createFailedMessage(std::string_view name) {
  if (name == "csv-out" || name == "json-out" || name == "copy-out") {
    return "could not create csv output file";
  }
  if (name == "junit-out") return "could not create junit xml output file";
  if (name == "md-out") return "could not create markdown output file";
  return fmt::format("could not create {} output file", name);
}

}  // namespace

Result<int> OpenOutputFile(const std::string& path, OpenMode mode) {
  // A NUL byte would cut the name short: refuse it.
  if (path.find('\0') != std::string::npos) return Fail(ErrnoError("open " + path, EINVAL));
  const int how = mode == OpenMode::Append ? O_APPEND : O_TRUNC;
  int fd;
  do {
    // Write-only: holding no read end of our own means a named pipe whose
    // reader went away fails the write instead of blocking forever.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | how | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      return Fail(ErrorKind::io, "open " + path + ": no process is reading the named pipe");
    }
    return Fail(ErrnoError("open " + path, err));
  }
  UniqueFd owned(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return Fail(ErrnoError("fcntl " + path, errno));
  }
  return owned.Release();
}

// Everything one opened file needs until it is closed. The gzip stream
// writes into `file`, so it is declared after it and destroyed first; the
// tracked writer is over both.
struct OpenedOutput::File {
  Logger* log = nullptr;
  std::string path;
  std::string name;
  UniqueFd fd;
  std::optional<FdWriter> file;
  std::optional<GzipWriter> gz;
  std::optional<TrackedWriter> tracked;
  bool failed = false;                    // MarkFailed
  bool partial = false;                   // MarkPartial
  std::timed_mutex writeMu;               // held by each write
  std::atomic<std::thread::id> writer{};  // the thread writing now
};

namespace {

// The files open now, for finishing them when the process runs out of
// memory: a gzip file that is not finished cannot be read at all.
struct OpenFiles {
  std::timed_mutex mu;
  std::set<OpenedOutput::File*> files;
};
OpenFiles& openFiles() {
  static auto* o = new OpenFiles();  // never destroyed: used while exiting
  return *o;
}

std::atomic<size_t> failedOutputs{0};

void finishOpenFiles() {
  OpenFiles& o = openFiles();
  if (!o.mu.try_lock_for(std::chrono::seconds(2))) return;
  for (OpenedOutput::File* f : o.files) {
    // A write this very thread is in the middle of cannot be finished; one
    // on another thread is waited for a moment. The lock is kept: nothing
    // more is written.
    if (f->writer.load() == std::this_thread::get_id()) continue;
    if (!f->writeMu.try_lock_for(std::chrono::seconds(2))) continue;
    if (f->gz.has_value()) (void)f->gz->Close();
    (void)f->fd.Close();
    f->log->Warn("closed early: out of memory", {{"name", f->name}, {"path", f->path}});
  }
}

}  // namespace

OpenedOutput::OpenedOutput(Writer* w, std::unique_ptr<File> f) : writer_(w), file_(std::move(f)) {}
OpenedOutput::OpenedOutput(OpenedOutput&&) noexcept = default;
OpenedOutput& OpenedOutput::operator=(OpenedOutput&& o) noexcept {
  if (this != &o) {
    Close();
    writer_ = o.writer_;
    file_ = std::move(o.file_);
  }
  return *this;
}
OpenedOutput::~OpenedOutput() {
  Close();
}

void OpenedOutput::Close() {
  // Dropping the file first makes a second call a no-op: closing twice would
  // close a descriptor number that may have been reused meanwhile.
  std::unique_ptr<File> f = std::move(file_);
  if (!f) return;
  {
    std::lock_guard lock(openFiles().mu);
    openFiles().files.erase(f.get());
  }
  // "wrote" only for a file that holds all that was written to it.
  bool complete = !f->failed && !f->tracked->Failed();
  if (f->gz.has_value()) {
    if (auto st = f->gz->Close(); !st) {
      f->log->Warn("err on gzip close", {{"path", f->path}, {"err", st.error()}});
      complete = false;
    }
  }
  if (auto st = f->fd.Close(); !st) {
    f->log->Warn("err on file close", {{"path", f->path}, {"err", st.error()}});
    complete = false;
  }
  if (complete && f->partial) {
    f->log->Warn("wrote only the part of the stream that was read",
                 {{"name", f->name}, {"path", f->path}});
    failedOutputs.fetch_add(1);
  } else if (complete) {
    f->log->Info("wrote", {{"name", f->name}, {"path", f->path}});
  } else {
    failedOutputs.fetch_add(1);
  }
}

void OpenedOutput::MarkFailed() {
  if (file_) file_->failed = true;
}

void OpenedOutput::MarkPartial() {
  if (file_) file_->partial = true;
}

size_t FailedOutputs() {
  return failedOutputs.load();
}

Result<OpenedOutput> outBuilder(Logger& log, std::string_view pattern, std::string_view name,
                                std::optional<std::string_view> commitHash) {
  std::string path(pattern);
  if (path.find("%T") != std::string::npos) {
    // One reading of the clock per output, so every "%T" gets the same text.
    replaceAll(path, "%T", timestampString(Now()));
  }
  if (commitHash.has_value() && path.find("%H") != std::string::npos) {
    replaceAll(path, "%H", *commitHash);
  }
  if (path == "-") return OpenedOutput(&Stdout(), nullptr);

  Result<int> fd = OpenOutputFile(path, OpenMode::Truncate);
  if (!fd) {
    log.Error(createFailedMessage(name), {{"path", path}, {"err", fd.error()}});
    failedOutputs.fetch_add(1);
    return Fail(fd.error());
  }

  auto f = std::make_unique<OpenedOutput::File>();
  f->log = &log;
  f->path = std::move(path);
  f->name = std::string(name);
  f->fd = UniqueFd(*fd);
  f->file.emplace(*fd);
  Writer* writer = &*f->file;
  if (f->path.ends_with(".gz")) {
    f->gz.emplace(*f->file);
    writer = &*f->gz;
  }
  f->tracked.emplace(*writer, f->writeMu, f->writer);
  writer = &*f->tracked;
  static std::once_flag cleanupAdded;
  std::call_once(cleanupAdded, [] { AddOutOfMemoryCleanup(finishOpenFiles); });
  {
    std::lock_guard lock(openFiles().mu);
    openFiles().files.insert(f.get());
  }
  return OpenedOutput(writer, std::move(f));
}

}  // namespace plumet
