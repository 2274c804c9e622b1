// SPDX-License-Identifier: MIT
// Times reading -shard-times files back: the package times alone, as the
// shard plan reads them, against the same read keeping each test's times and
// taking their medians, as the live view's slow marks want them.
//
// Usage: times_read_bench ROUNDS FILE...
//
// The files are CSV or JSON summaries, plain or gzip (e.g. `plumet -i
// CAPTURE -csv-out t.csv` over a gen_capture output). Each round reads all
// files both ways, one after the other, so that a busy spell of a shared
// machine falls on both; the best and the median time of each are reported.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "summary/package_times.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Reads every file; with `samples`, keeps the tests' times too. Returns the
// number of packages read, or -1 on a failure.
long readAll(const std::vector<std::string>& files, plumet::TestTimeSamples* samples) {
  long packages = 0;
  for (const std::string& f : files) {
    auto got = plumet::ReadPackageTimes(f, nullptr, plumet::kMaxTimesBytes, samples);
    if (!got || !got->has_value()) {
      std::fprintf(stderr, "%s: %s\n", f.c_str(), got ? "not read" : got.error().message().c_str());
      return -1;
    }
    packages += static_cast<long>((*got)->size());
  }
  return packages;
}

void report(const char* what, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  std::printf("%-34s best %9.2f ms  median %9.2f ms\n", what, t.front(), t[t.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 0;
  if (rounds < 1 || argc < 3) {
    std::fprintf(stderr, "usage: times_read_bench ROUNDS FILE...\n");
    return 2;
  }
  const std::vector<std::string> files(argv + 2, argv + argc);
  std::vector<double> plain, withTests;
  size_t tests = 0;
  long packages = 0;
  for (int r = 0; r < rounds; r++) {
    auto t0 = Clock::now();
    packages = readAll(files, nullptr);
    auto t1 = Clock::now();
    if (packages < 0) return 1;
    plumet::TestTimeSamples samples;
    if (readAll(files, &samples) < 0) return 1;
    const plumet::TestMedians medians = std::move(samples).Medians();
    auto t2 = Clock::now();
    tests = medians.Size();
    plain.push_back(ms(t0, t1));
    withTests.push_back(ms(t1, t2));
  }
  std::printf("%zu files, %ld package entries, %zu tests; %d rounds\n", files.size(), packages,
              tests, rounds);
  report("package times only", plain);
  report("package times and test medians", withTests);
  return 0;
}
