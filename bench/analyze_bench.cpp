// SPDX-License-Identifier: MIT
// Runs the stream analysis over a capture file, as `plumet -i FILE` does, and
// prints the counts. Console text is dropped; log records go to standard
// error.
//
// Usage: analyze_bench FILE
#include <fcntl.h>

#include <cstdio>

#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"
#include "run/reports.h"

namespace {
class NullWriter final : public plumet::Writer {
 public:
  plumet::Status Write(std::string_view) override { return {}; }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: analyze_bench FILE\n");
    return 2;
  }
  plumet::UniqueFd fd(open(argv[1], O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    std::perror(argv[1]);
    return 1;
  }
  NullWriter text;
  plumet::Logger logger(plumet::Logger::Options{}, plumet::Stderr());
  plumet::TestAnalysis a;
  a.TextOut = &text;
  a.Logger = &logger;
  plumet::FdReader in(fd.Get());
  auto s = a.Analyze(in);
  plumet::PrintSlows(a);
  plumet::PrintFailuresShort(a);
  std::printf("good=%lld bad=%lld tests=%zu other=%zu failed=%zu ok=%d\n",
              static_cast<long long>(a.GoodJSONLines), static_cast<long long>(a.NonJSONLines),
              a.NumTests(), a.NumOtherEvents(), a.Failed.size(), s.has_value() ? 1 : 0);
  return s ? 0 : 1;
}
