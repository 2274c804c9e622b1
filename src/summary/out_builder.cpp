// SPDX-License-Identifier: MIT
#include "summary/out_builder.h"

#include <fcntl.h>
#include <cerrno>

#include <memory>
#include <optional>
#include <string>

#include "base/gzip.h"
#include "base/instant.h"

namespace plumet {

namespace {

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Everything one opened file needs until its close function has run. The
// gzip stream writes into `file`, so it is declared after it and destroyed
// first.
struct FileOutput {
  UniqueFd fd;
  std::optional<FdWriter> file;
  std::optional<GzipWriter> gz;
  bool closed = false;
};

}  // namespace

void nop() {}

Result<OpenedOutput> outBuilder(const testOb& ob, Logger& log, std::string_view pattern,
                                std::string_view name) {
  std::string path(pattern);
  if (path.find("%T") != std::string::npos) {
    // One reading of the clock per output, so every "%T" gets the same text.
    replaceAll(path, "%T", timestampString(Now()));
  }
  if (ob.gitStatus.has_value() && path.find("%H") != std::string::npos) {
    replaceAll(path, "%H", ob.gitStatus->CommitHash);
  }
  if (path == "-") {
    return OpenedOutput{&Stdout(), nop, nullptr};
  }

  int fd = -1;
  int openErr = EINVAL;  // a NUL byte would cut the name short: refuse it
  if (path.find('\0') == std::string::npos) {
    // Write-only: holding no read end of our own means a named pipe whose
    // reader went away fails the write instead of blocking forever.
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    openErr = errno;
  }
  if (fd < 0) {
    Error err = ErrnoError("open " + path, openErr);
    log.Error("could not create csv output file", {{"path", path}, {"err", err}});
    return Fail(std::move(err));
  }

  auto out = std::make_shared<FileOutput>();
  out->fd = UniqueFd(fd);
  out->file.emplace(fd);
  const bool gzip = path.ends_with(".gz");
  Writer* writer = &*out->file;
  if (gzip) {
    out->gz.emplace(*out->file);
    writer = &*out->gz;
  }

  Logger* logp = &log;
  std::string outName(name);
  auto close = [out, logp, path, outName] {
    if (out->closed) return;  // a second call would close a reused descriptor
    out->closed = true;
    if (out->gz.has_value()) {
      if (auto st = out->gz->Close(); !st) {
        logp->Warn("err on gzip close", {{"path", path}, {"err", st.error()}});
      }
    }
    if (auto st = out->fd.Close(); !st) {
      logp->Warn("err on file close", {{"path", path}, {"err", st.error()}});
    }
    logp->Info("wrote", {{"name", outName}, {"path", path}});
  };
  return OpenedOutput{writer, std::move(close), out};
}

}  // namespace plumet
