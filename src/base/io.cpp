// SPDX-License-Identifier: MIT
#include "base/io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace plumet {
namespace {

// After a call on `fd` failed with `err`: succeeds when the call is to be
// made again (after EINTR, or once a non-blocking descriptor is ready for
// `events`), else fails with the error.
Status readyToRetry(int fd, short events, int err, std::string_view what) {
  if (err == EINTR) return {};
  if (err == EAGAIN || err == EWOULDBLOCK) {
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Fail(ErrnoError(what, errno));
    return {};
  }
  return Fail(ErrnoError(what, err));
}

// Writes all of `data` to `fd`: resumes after partial writes and EINTR, and
// waits for the descriptor when it is non-blocking and full.
Status writeAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n == 0) return Fail(ErrorKind::io, std::string(what) + ": short write");
    if (auto st = readyToRetry(fd, POLLOUT, errno, what); !st) return st;
  }
  return {};
}

// One lock for both standard streams: a terminal shows them interleaved, so
// pieces written to either must not cut into each other.
std::mutex& stdLock() {
  static auto* m = new std::mutex;
  return *m;
}

// The status area; guarded by stdLock().
struct StatusArea {
  bool on = false;
  bool stdoutShares = false;
  bool shown = false;     // drawn on the screen now
  bool lineOpen = false;  // the last text written ended inside a line
  int rows = 0;           // rows it takes while shown
  std::string text;
};

StatusArea& area() {
  static auto* a = new StatusArea;
  return *a;
}

// Appends what moves the cursor back to the area's first row and clears
// from there to the end of the screen.
void appendErase(StatusArea& a, std::string& out) {
  if (!a.shown) return;
  out += '\r';
  for (int i = 1; i < a.rows; i++) out += "\x1b[A";
  out += "\x1b[J";
  a.shown = false;
}

void appendDraw(StatusArea& a, std::string& out) {
  if (!a.on || a.lineOpen || a.text.empty()) return;
  out += a.text;
  a.shown = true;
  a.rows = 1;
  for (char c : a.text) a.rows += c == '\n' ? 1 : 0;
}

void noteText(StatusArea& a, std::string_view data) {
  if (!data.empty()) a.lineOpen = data.back() != '\n';
}

class StderrWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(stdLock());
    StatusArea& a = area();
    if (!a.on) return writeAll(STDERR_FILENO, data, "write /dev/stderr");
    // One write: erase, the text, the area again.
    std::string buf;
    appendErase(a, buf);
    buf.append(data);
    noteText(a, data);
    appendDraw(a, buf);
    return writeAll(STDERR_FILENO, buf, "write /dev/stderr");
  }
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = o.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  (void)Close();
}

Status UniqueFd::Close() {
  if (fd_ < 0) return {};
  int fd = Release();
  // On Linux the descriptor is released even when close fails (also with
  // EINTR), so it is never retried.
  if (::close(fd) != 0) return Fail(ErrnoError("close", errno));
  return {};
}

Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return size_t(n);
    if (auto st = readyToRetry(fd_, POLLIN, errno, "read"); !st) return std::unexpected(st.error());
  }
}

Status Writer::WriteParts(std::span<const std::string_view> parts) {
  if (parts.size() == 1) return Write(parts[0]);
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  std::string all;
  all.reserve(n);
  for (std::string_view p : parts) all.append(p);
  return Write(all);
}

Status FdWriter::Write(std::string_view data) {
  return writeAll(fd_, data, "write");
}

Status FdWriter::WriteParts(std::span<const std::string_view> parts) {
  constexpr size_t kMaxIov = 1024;  // IOV_MAX on Linux
  iovec iov[kMaxIov];
  size_t i = 0;    // first part not written in full
  size_t off = 0;  // bytes of parts[i] already written
  while (i < parts.size()) {
    size_t n = 0;
    for (size_t j = i; j < parts.size() && n < kMaxIov; ++j) {
      std::string_view p = j == i ? parts[j].substr(off) : parts[j];
      if (p.empty()) continue;
      iov[n++] = {const_cast<char*>(p.data()), p.size()};
    }
    if (n == 0) return {};
    ssize_t w = ::writev(fd_, iov, static_cast<int>(n));
    if (w < 0) {
      if (auto st = readyToRetry(fd_, POLLOUT, errno, "write"); !st) return st;
      continue;
    }
    if (w == 0) return Fail(ErrorKind::io, "write: short write");
    // Skip what was written.
    auto left = static_cast<size_t>(w);
    while (i < parts.size() && left >= parts[i].size() - off) {
      left -= parts[i].size() - off;
      off = 0;
      ++i;
    }
    off += left;
  }
  return {};
}

Status StdoutWriter::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(stdLock());
  StatusArea& a = area();
  if (!a.on || !a.stdoutShares) return writeAll(STDOUT_FILENO, data, "write /dev/stdout");
  std::string buf;
  appendErase(a, buf);
  if (!buf.empty()) (void)writeAll(STDERR_FILENO, buf, "write /dev/stderr");
  Status st = writeAll(STDOUT_FILENO, data, "write /dev/stdout");
  noteText(a, data);
  buf.clear();
  appendDraw(a, buf);
  if (!buf.empty()) (void)writeAll(STDERR_FILENO, buf, "write /dev/stderr");
  return st;
}

void StatusAreaOn(bool stdoutSameTerminal) {
  std::lock_guard<std::mutex> lock(stdLock());
  StatusArea& a = area();
  a.on = true;
  a.stdoutShares = stdoutSameTerminal;
}

void StatusAreaSet(std::string_view lines) {
  std::lock_guard<std::mutex> lock(stdLock());
  StatusArea& a = area();
  if (!a.on) return;
  a.text.assign(lines);
  std::string buf;
  if (!a.lineOpen) {
    appendErase(a, buf);
    appendDraw(a, buf);
  }
  if (!buf.empty()) (void)writeAll(STDERR_FILENO, buf, "write /dev/stderr");
}

void StatusAreaOff() {
  std::lock_guard<std::mutex> lock(stdLock());
  StatusArea& a = area();
  if (!a.on) return;
  std::string buf;
  appendErase(a, buf);
  if (!buf.empty()) (void)writeAll(STDERR_FILENO, buf, "write /dev/stderr");
  a = StatusArea{};
}

StdoutWriter& Stdout() {
  static auto* w = new StdoutWriter;
  return *w;
}

Writer& Stderr() {
  static auto* w = new StderrWriter;
  return *w;
}

}  // namespace plumet
