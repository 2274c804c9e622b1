// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "run/analysis.h"

// The summary files package by package. Each package's CSV rows and JSON
// test entries depend on its own tests only, so they can be made as soon as
// the package is done, while the rest of the stream is still analysed.
namespace plumet {

// One package's tests as the summary files show them, taken at one moment.
// It owns its texts, so that it can outlive the analysis.
struct PackageTests {
  TestAnalysis::PackageId pkg = 0;
  uint32_t stamp = 0;  // the package's PackageStamp when taken
  std::string name;
  std::string names;  // the tests' names, one after another
  struct Test {
    uint32_t nameFrom = 0;
    uint32_t nameLen = 0;
    std::string_view result;  // a literal: "pass", "fail", "skip" or empty
    double seconds = 0;
  };
  std::vector<Test> tests;  // in id order
  // The tests' logs as the JSON document carries them, by index in `tests`;
  // only the non-empty ones, in order.
  std::vector<std::pair<uint32_t, std::string>> logs;

  std::string_view TestName(const Test& t) const {
    return std::string_view(names).substr(t.nameFrom, t.nameLen);
  }
};

// Takes package p's tests from `a`, with their logs when `logs` is set.
// While the analysis runs (`final` unset) a test's seconds are its span so
// far; after it, its TestTime.
PackageTests TakePackageTests(const TestAnalysis& a, TestAnalysis::PackageId p, bool logs,
                              bool final);

// A package's share of the summary files.
struct PackagePiece {
  // The package's CSV rows in byte order of the test names. `longRows`
  // holds the [start, end) offsets of the rows longer than the 4,096-byte
  // write buffer, which reach the file in writes of their own.
  std::string csv;
  std::vector<std::pair<size_t, size_t>> longRows;
  // The package's test entries of the JSON document in id order,
  // comma-separated.
  std::string json;
};

// Makes the parts asked for. `stop`, when given and set, abandons the work
// (the piece is then unusable) and returns false.
bool MakePackagePiece(const PackageTests& t, bool csv, bool json, PackagePiece& out,
                      const std::atomic<bool>* stop = nullptr);

// Appends `v` as printf's "%0.3f" does, cut at 63 bytes.
void AppendSeconds(std::string& out, double v);

// Makes the pieces of packages as the analysis reports them done, on a
// thread that uses only CPU time nothing else wants. Watches one analysis.
// The thread is never waited for: Finish leaves it to end on its own.
class SummaryPrep final : public PackageObserver {
 public:
  SummaryPrep(bool csv, bool json);
  ~SummaryPrep() override;
  SummaryPrep(const SummaryPrep&) = delete;
  SummaryPrep& operator=(const SummaryPrep&) = delete;

  void PackageDone(const TestAnalysis& a, uint32_t pkg) override;

  // Blocks until every package reported so far has its piece made.
  void WaitIdle();
  // Ends the work once the analysis is over: what is queued or half done
  // is left to the caller. Piece answers only after it.
  void Finish();
  // The piece made for package p while its stamp was `stamp`, or null.
  const PackagePiece* Piece(TestAnalysis::PackageId p, uint32_t stamp) const;

 private:
  struct Shared;
  const bool csv_;
  const bool json_;
  bool started_ = false;
  bool finished_ = false;
  std::shared_ptr<Shared> shared_;
  // Packages taken so far: the stamp when last taken and how often.
  std::unordered_map<TestAnalysis::PackageId, std::pair<uint32_t, int>> taken_;
  // After Finish: the pieces made, by package.
  std::unordered_map<TestAnalysis::PackageId, std::pair<uint32_t, PackagePiece>> pieces_;
};

}  // namespace plumet
