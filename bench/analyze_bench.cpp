// SPDX-License-Identifier: MIT
// Runs the stream analysis over a capture file, as `plumet -i FILE` does, and
// prints the counts. Console text is dropped; log records go to standard
// error.
//
// With --memory, also the bytes the event store holds by kind, and the
// process's peak resident size, as a table.
//
// Usage: analyze_bench [--memory] FILE
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"
#include "run/reports.h"

namespace {
class NullWriter final : public plumet::Writer {
 public:
  plumet::Status Write(std::string_view) override { return {}; }
};

// The peak resident size of this process's memory. Not getrusage's maxrss:
// that one survives exec, so a child of a big process would report its
// parent's size.
long peakResidentKiB() {
  long kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
  }
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  const bool memory = argc == 3 && std::string_view(argv[1]) == "--memory";
  if (argc != 2 && !memory) {
    std::fprintf(stderr, "usage: analyze_bench [--memory] FILE\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  plumet::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    std::perror(path);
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
  if (memory) {
    struct stat st {};
    fstat(fd.Get(), &st);
    const double in = static_cast<double>(st.st_size);
    size_t total = 0;
    std::printf("%-20s %10s %9s\n", "store part", "MB", "/input");
    for (auto [name, bytes] : a.StoreMemoryUse()) {
      total += bytes;
      std::printf("%-20s %10.1f %9.3f\n", name, static_cast<double>(bytes) / 1048576,
                  static_cast<double>(bytes) / in);
    }
    const double peak = static_cast<double>(peakResidentKiB()) * 1024;
    std::printf("%-20s %10.1f %9.3f\n", "store total", static_cast<double>(total) / 1048576,
                static_cast<double>(total) / in);
    std::printf("%-20s %10.1f %9.3f\n", "rest of the process",
                (peak - static_cast<double>(total)) / 1048576,
                (peak - static_cast<double>(total)) / in);
    std::printf("%-20s %10.1f %9.3f\n", "peak RSS", peak / 1048576, peak / in);
  }
  return s ? 0 : 1;
}
