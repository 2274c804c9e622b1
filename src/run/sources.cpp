// SPDX-License-Identifier: MIT
#include "run/sources.h"

#include <fcntl.h>
#include <sys/stat.h>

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
    // A regular file never keeps a read waiting, so it may be read ahead on
    // a thread of its own; a pipe is read as the analysis asks.
    struct stat st {};
    const bool regular = ::fstat(path == "-" ? 0 : file.Get(), &st) == 0 && S_ISREG(st.st_mode);
    auto opened = GzipReader::Open(*raw, regular);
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
