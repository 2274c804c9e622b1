// SPDX-License-Identifier: MIT
// Helpers shared by the unit and end-to-end tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.h"

namespace plumet::testing {

// A fresh directory under $TMPDIR (or /tmp); removed on destruction unless the
// current test has failed (then kept, and its path printed).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Path of `rel` inside the directory.
  std::string Path(const std::string& rel) const;
  // Writes `content` to `rel` (parent directories created); returns its path.
  std::string Write(const std::string& rel, const std::string& content) const;
  // Reads `rel` whole (empty when missing).
  std::string Read(const std::string& rel) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct RunOptions {
  std::string cwd;  // empty: the test process's working directory
  // Environment changes for the child: value nullopt removes the variable.
  // All PLUMET_* variables of the test process, CI, NO_COLOR and
  // CLICOLOR_FORCE are removed first.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string stdinData;  // fed to standard input, then closed
  bool stdinNull = true;  // ignored when stdinData is non-empty
  int timeoutSec = 180;   // the child is killed after this (status -1)
};

struct RunResult {
  int status = -1;        // exit code, or -1 when ended by a signal or the timeout
  std::string out;        // standard output
  std::string err;        // standard error
  bool timedOut = false;  // killed because the run took longer than timeoutSec
};

// Runs `argv` (argv[0] looked up on PATH unless it holds a '/'), collecting
// both streams.
RunResult RunCommand(const std::vector<std::string>& argv, const RunOptions& opts = {});
// Runs the built plumet binary with `args`.
RunResult RunPlumet(const std::vector<std::string>& args, const RunOptions& opts = {});

std::string PlumetBinary();  // path of the built binary
std::string SourceDir();     // the repository root
std::string FixtureDir();    // tests/fixtures

// Environment for runs of the real `go` that must not touch the network or
// the user's caches: GOFLAGS=-mod=mod, GOPROXY=off, GOTOOLCHAIN=local,
// GOENV=off, and GOCACHE/GOPATH in per-user directories under $TMPDIR (or
// /tmp) shared by all test processes (go's cache is safe for concurrent use).
std::vector<std::pair<std::string, std::optional<std::string>>> GoEnv();

// Runs git with `args` in `dir`, without the system and global git settings
// and with a fixed author and committer (overridable through `env`); fails
// the current test on a non-zero exit. Returns standard output.
std::string Git(const std::string& dir, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env = {});

// Copies the directory tree `from` into `to` (created).
void CopyTree(const std::string& from, const std::string& to);

// Hands out `data` in pieces of at most `chunk` bytes (so lines can cross
// read boundaries), then the end of the stream, or, when `failAtEnd` is not
// empty, an io error with that text.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data, size_t chunk = 1 << 20, std::string failAtEnd = "")
      : data_(std::move(data)), chunk_(chunk), failAtEnd_(std::move(failAtEnd)) {}
  Result<size_t> Read(std::span<char> buf) override;
  size_t Consumed() const { return pos_; }  // bytes handed out so far

 private:
  std::string data_;
  size_t chunk_;
  std::string failAtEnd_;
  size_t pos_ = 0;
};

// A writer that keeps what it takes and fails on demand. A failing write
// takes nothing and returns an io error with text `message`. A write fails
// once `writesLeft` (when set) has run out, when it would take `got` past
// `byteLimit`, or when it holds `failOn` (when not empty).
class FakeWriter final : public Writer {
 public:
  // A writer whose every write fails with `message`.
  static FakeWriter Failing(std::string message) {
    FakeWriter w;
    w.writesLeft = 0;
    w.message = std::move(message);
    return w;
  }

  Status Write(std::string_view data) override {
    writes.emplace_back(data);
    bool fail = data.size() > byteLimit - got.size() ||
                (!failOn.empty() && data.find(failOn) != std::string_view::npos);
    // Every write asked for counts, a failing one too.
    if (writesLeft) {
      if (*writesLeft == 0) {
        fail = true;
      } else {
        --*writesLeft;
      }
    }
    if (fail) return Fail(ErrorKind::io, message);
    got.append(data);
    return {};
  }
  // The sizes of `writes`, in order.
  std::vector<size_t> Sizes() const {
    std::vector<size_t> sizes;
    for (const std::string& w : writes) sizes.push_back(w.size());
    return sizes;
  }

  std::string got;                  // every byte taken, in order
  std::vector<std::string> writes;  // every write asked for, failed ones too

  std::optional<size_t> writesLeft;  // writes still allowed; every write counts
  size_t byteLimit = SIZE_MAX;
  std::string failOn;
  std::string message = "write failed";
};

// Reads a whole file (empty when it cannot be read).
std::string ReadFile(const std::string& path);

// Decompresses a whole gzip stream; fails the current test unless it is one
// complete stream with nothing after it.
std::string Gunzip(const std::string& in);
// The same for zlib's other framings by `windowBits` (negative: raw deflate).
std::string Inflate(const std::string& in, int windowBits);
// Compresses `data` in one complete stream with zlib, framed by `windowBits`
// (negative: raw deflate).
std::string Deflate(const std::string& data, int windowBits, int level = 6,
                    int strategy = 0 /* Z_DEFAULT_STRATEGY */);

}  // namespace plumet::testing
