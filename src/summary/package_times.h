// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Package times read back from earlier summaries, the CSV summary or the JSON
// summary document, as the tool writes them.
namespace plumet {

// Package path → seconds: the sum of the times of the package's top-level
// tests (a subtest counts only when its root test has no entry of its own),
// as the analysis sums them.
using PackageSeconds = std::map<std::string, double>;

// A package's tests by name, each with a time.
using NamedTimes = std::vector<std::pair<std::string, double>>;

// Each test's recorded median time, by package and name.
class TestMedians {
 public:
  // The median seconds of the test `name` of `package`; nullopt when no
  // summary read has it.
  std::optional<double> Find(std::string_view package, std::string_view name) const;
  size_t Size() const { return size_; }

 private:
  friend class TestTimeSamples;
  std::map<std::string, NamedTimes, std::less<>> byPackage_;  // each sorted by name
  size_t size_ = 0;
};

// Each test's times as read from one summary after another: one sample per
// summary (per JSON document) that lists the test.
class TestTimeSamples {
 public:
  // Adds the times of the tests of `package` in one summary.
  void AddPackage(std::string_view package, NamedTimes&& tests);
  // Takes over the samples of `other`.
  void Merge(TestTimeSamples&& other);
  // Each test's median: the middle sample, or the mean of the two middle
  // ones.
  TestMedians Medians() &&;

 private:
  std::map<std::string, NamedTimes, std::less<>> byPackage_;  // in the order added
};

// Reads a CSV summary, or one or more JSON summary documents one after
// another, from `text`. A package found in several documents gets the mean
// of their times. The error says what is wrong and where (a line of the CSV,
// a document of the JSON). `tests`, when given, gets every test's time of
// every document, and only when the whole text reads.
Result<PackageSeconds> ParsePackageTimes(std::string_view text, TestTimeSamples* tests = nullptr);

// The most a times file may hold, and decompress to.
inline constexpr size_t kMaxTimesBytes = size_t{1} << 30;

// Reads the summary at `path`, plain or gzip-compressed (told by its first
// bytes, whatever its name). nullopt when no file is there, and when it is
// not a regular file (a pipe, a device), which `skipped` (when given) then
// says; any other failure, a file or its decompressed text over `maxBytes`
// included, is an error whose text starts with the path. `tests` as for
// ParsePackageTimes.
Result<std::optional<PackageSeconds>> ReadPackageTimes(const std::string& path,
                                                       std::string* skipped = nullptr,
                                                       size_t maxBytes = kMaxTimesBytes,
                                                       TestTimeSamples* tests = nullptr);

}  // namespace plumet
