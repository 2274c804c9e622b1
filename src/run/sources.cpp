// SPDX-License-Identifier: MIT
#include "run/sources.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/gzip.h"
#include "base/io.h"

namespace plumet {

std::string joinArgs(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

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

namespace {

// Hands out the bytes read ahead from `in` first, then reads `in` itself.
class PrefixedReader final : public Reader {
 public:
  PrefixedReader(std::string_view prefix, Reader& in) : prefix_(prefix), in_(in) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ < prefix_.size() && !buf.empty()) {
      const size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::copy_n(prefix_.data() + pos_, n, buf.data());
      pos_ += n;
      return n;
    }
    return in_.Read(buf);
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  Reader& in_;
};

// Reads the first two bytes of `in` (fewer at its end) into `head`.
Status readHead(Reader& in, std::string& head) {
  char buf[2];
  while (head.size() < sizeof buf) {
    auto n = in.Read(std::span<char>(buf, sizeof buf - head.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    head.append(buf, *n);
  }
  return {};
}

}  // namespace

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
  // A stream that begins with gzip's magic bytes can never be event lines:
  // it is read as gzip whatever its name.
  std::optional<PrefixedReader> prefixed;
  bool magic = false;
  if (!gzipped) {
    std::string head;
    if (auto st = readHead(*raw, head); !st) {
      log.Error("error processing source file", {{"path", path}, {"err", st.error()}});
      return st;
    }
    magic = head == "\x1f\x8b";
    prefixed.emplace(head, *raw);
    in = &*prefixed;
    if (magic) log.Debug("reading gzip input", {{"path", path}});
  }
  if (gzipped || magic) {
    // A regular file never keeps a read waiting, so it may be read ahead on
    // a thread of its own; a pipe is read as the analysis asks.
    struct stat st {};
    const bool regular = ::fstat(path == "-" ? 0 : file.Get(), &st) == 0 && S_ISREG(st.st_mode);
    auto opened = GzipReader::Open(*in, regular);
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
