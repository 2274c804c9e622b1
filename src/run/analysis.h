// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "base/io.h"
#include "base/log.h"
#include "run/build_output.h"
#include "run/event.h"
#include "run/live_progress.h"
#include "run/outcome.h"
#include "run/palette.h"

namespace plumet {

// Whether a test of this name is a benchmark.
inline bool IsBenchmarkName(std::string_view name) {
  constexpr std::string_view kPrefix = "Benchmark";
  return name.size() >= kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix;
}

class EventStore;
class TestAnalysis;

// The outputs of one test's events in arrival order, read in place or
// rebuilt in the iterator; an output is valid until its iterator moves on
// or the next event is applied.
class TestOutputRange {
 public:
  class iterator {
   public:
    std::string_view operator*() const;
    iterator& operator++();
    bool operator==(const iterator& o) const { return event_ == o.event_; }

   private:
    friend class TestOutputRange;
    iterator(const EventStore* store, uint32_t event) : store_(store), event_(event) {}
    const EventStore* store_;
    uint32_t event_;
    mutable std::string buf_;  // an output the store rebuilds
  };
  iterator begin() const;
  iterator end() const;

 private:
  friend class TestAnalysis;
  TestOutputRange(const EventStore* store, TestId id) : store_(store), id_(id) {}
  const EventStore* store_;
  TestId id_;
};

// A test's events, owning the outputs the store rebuilt for them: the views
// stay valid while both the list and the analysis live, also when the list
// is moved.
class TestEventList {
 public:
  size_t size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }
  const EventView& operator[](size_t i) const { return events_[i]; }
  auto begin() const { return events_.begin(); }
  auto end() const { return events_.end(); }
  operator const std::vector<EventView>&() const { return events_; }

 private:
  friend class TestAnalysis;
  std::vector<EventView> events_;
  std::unique_ptr<char[]> text_;
};

// Told, on the thread that runs the analysis, when a package's own "pass",
// "fail" or "skip" event arrives: its tests are then normally complete, so
// work on them can start early. Events that arrive later for the package
// change its PackageStamp.
class PackageObserver {
 public:
  virtual ~PackageObserver() = default;
  virtual void PackageDone(const TestAnalysis& a, uint32_t pkg) = 0;
  // Called on the same thread, between events, while the analysis would
  // otherwise wait for input: does one short piece of work and returns
  // true, or returns false when there is none.
  virtual bool Idle() { return false; }
};

// The analysis of one test2json event stream. The creator sets the
// configuration fields, calls Analyze, and then only reads. Calling Analyze
// again with a further stream (another `go test` of the same run) analyses
// the two as one.
class TestAnalysis {
 public:
  // --- configuration, set by the creator before Analyze ---
  bool ShowProgress = false;
  bool ShowFailures = false;
  // Print each package's own output (its end line, coverage, benchmark
  // results) as it arrives, as `go test` shows it without -v: all but a
  // bare "PASS" line and bare benchmark names.
  bool ShowPackageLines = false;
  // Print every output of every test and package as it arrives, as
  // `go test -v` shows it; the live failure blocks are then left out (their
  // output has been printed already).
  bool ShowAllOutput = false;
  // Colours of the failure blocks, package lines and reports; none by default.
  Palette Colors;
  // Where the counts and running tests are published; optional.
  LiveProgress* Live = nullptr;
  // Show control characters in package and test names escaped (\xNN) in
  // the console reports, where a CI log would read them as line breaks.
  bool EscapeNames = false;
  // Where the compiler output that Go 1.24 and later send as "build-output"
  // events goes as it arrives: standard error in a single run, where older
  // Go versions write it themselves. None: not shown live.
  Writer* BuildOut = nullptr;
  Writer* TextOut = nullptr;                 // console text (required)
  PackageObserver* OnPackageDone = nullptr;  // optional
  plumet::Logger* Logger = nullptr;          // log records (required)

  // --- results, grown while Analyze runs ---
  Instant FirstTime;  // zero instant while no timestamp was seen
  Instant LastTime;
  std::vector<TestId> Passed;   // one entry per "pass" test event, in arrival order
  std::vector<TestId> Failed;   // likewise for "fail"
  std::vector<TestId> Skipped;  // likewise for "skip"
  // Tests without a result when their package's own "fail" arrived, or
  // when the stream ended (a timeout, a panic, os.Exit), in the order found;
  // each at most once. With ShowFailures each gets a live failure block,
  // followed by the package's output after the test's last event.
  std::vector<TestId> Unfinished;
  // Packages that a line outside the events reported as not run
  // ("FAIL\tpkg [build failed]"), in stream order.
  std::vector<PackageFailLine> PackageFailLines;
  // The "# pkg" blocks `go test` wrote to its standard error; set by the
  // source once the stream has ended.
  std::vector<BuildBlock> StderrBuildBlocks;
  std::map<std::string, int64_t> UnhandledActionCount;
  bool BuildFailed = false;
  int64_t GoodJSONLines = 0;
  int64_t NonJSONLines = 0;
  int64_t InTestTime = 0;  // nanoseconds, sum of top-level test spans
  // The lines of the stream read so far, and their bytes counted with one
  // line end each (a CR before it is not counted): where a damaged stream
  // broke off.
  int64_t StreamLines = 0;
  int64_t StreamBytes = 0;

  TestAnalysis();
  ~TestAnalysis();
  TestAnalysis(const TestAnalysis&) = delete;
  TestAnalysis& operator=(const TestAnalysis&) = delete;

  // Reads `in` line by line to its end and applies every event; see the
  // module's .cpp for the rules. Does not close `in`; stops early on a fatal
  // condition and returns its error.
  Status Analyze(Reader& in);

  // Applies one decoded event.
  Status processEvent(const EventView& ev);

  // --- ByTest: every test event, grouped by test key, in arrival order ---
  size_t NumTests() const;
  // Package and name of the test, from its first event.
  std::string_view TestPackage(TestId id) const;
  std::string_view TestName(TestId id) const;
  std::string TestKey(TestId id) const;  // makeTestKey(package, name)
  std::optional<TestId> FindTest(std::string_view package, std::string_view name) const;
  // The test's events in arrival order. Safe to call from several threads
  // at once.
  TestEventList TestEvents(TestId id) const;
  // Only their outputs, without building the views.
  TestOutputRange TestOutputs(TestId id) const;
  // What the test came to: Fail when any of its events is a "fail" (with
  // -count, a test that passed first may fail later); else its first result,
  // Pass or Skip; without one, Unfinished when it is in Unfinished, Running
  // while its package and the stream go on, and Pass otherwise (its package
  // passed, its own result line lost in output without a line end).
  Outcome TestOutcome(TestId id) const;
  // The test's first "pass", "fail" or "skip" event as Pass, Fail or Skip;
  // Running when it has none. The summary record and the CSV summary carry
  // this one (ResultText). Cheaper than scanning TestEvents.
  Outcome FirstResult(TestId id) const;
  // Whether the test is a benchmark (its name starts with "Benchmark"). Go
  // 1.21 and later send a benchmark's events as a test's; it ends with its
  // result line instead of a "pass" event, which then counts as its pass.
  // Benchmarks are not timed as tests: the slow-test report, InTestTime and
  // PackageTestTimes leave them out, as they do with older Go versions,
  // whose benchmarks are the package's output.
  bool IsBenchmark(TestId id) const;
  // The Elapsed of its first result, as Go measured the test; nullopt when
  // absent.
  std::optional<double> TestElapsed(TestId id) const;
  // The time of the test's first event, when it has one.
  std::optional<Instant> TestStart(TestId id) const;
  // The outputs of the package's own events (no test) that arrived after
  // the test's last event, in order: where a panic or a timeout's goroutine
  // dump goes. Valid until the next event is applied.
  std::vector<std::string_view> PackageOutputsAfter(TestId id) const;
  // Arrival numbers, to order a test's last event against other events.
  uint32_t TestLastSeq(TestId id) const;
  uint32_t OtherEventSeq(size_t i) const;

  // --- packages with tests; valid while Analyze runs too ---
  // Identifies a package for as long as the analysis lives.
  using PackageId = uint32_t;
  std::string_view PackageName(PackageId p) const;
  // Every package that has tests, in order of its first test.
  std::vector<PackageId> PackagesWithTests() const;
  // The package's tests in id order; valid until the next event is applied.
  std::span<const TestId> PackageTests(PackageId p) const;
  // Changes whenever an event of one of the package's tests is applied.
  uint32_t PackageStamp(PackageId p) const;
  // The test's span so far in seconds; once Analyze has returned without
  // error, the same as TestTime.
  double TestSecondsSoFar(TestId id) const;

  // --- TestTimes and PackageTestTimes: computed at the end of Analyze ---
  // False when Analyze stopped early (the maps are then absent, read as empty).
  bool HasTestTimes() const;
  // The test's span in seconds; nullopt when no time was computed for it.
  std::optional<double> TestTime(TestId id) const;
  // Package path → sum of the seconds of its top-level tests.
  const std::map<std::string, double>& PackageTestTimes() const;

  // --- OtherEvents: events lacking a package or a test, in arrival order ---
  size_t NumOtherEvents() const;
  // The bytes the event store holds, by kind (see EventStore::MemoryUse).
  std::vector<std::pair<const char*, size_t>> StoreMemoryUse() const;
  EventView OtherEvent(size_t i) const;
  // Parts of OtherEvent(i), without building the view: the package it
  // names (0: none), its action and its output.
  PackageId OtherEventPackage(size_t i) const;
  std::string_view OtherEventAction(size_t i) const;
  std::string_view OtherEventOutput(size_t i) const;
  // The id of the package named `name`, if any event named it.
  std::optional<PackageId> FindPackage(std::string_view name) const;

 private:
  std::unique_ptr<EventStore> store_;  // every event of the stream
  std::vector<int64_t> unhandled_;     // test events per action id, other than results
  std::vector<bool> packageEnded_;     // by package id: its own result arrived
  std::vector<bool> unfinishedSeen_;   // by TestId: in Unfinished
  bool analyzing_ = false;             // Analyze is reading a stream
  std::vector<bool> benchPackages_;    // by package id: a benchmark sent events
  // The test times, computed at the end of Analyze.
  bool timesComputed_ = false;
  size_t timedTests_ = 0;  // the tests when the times were computed
  std::map<std::string, double> packageTimes_;
  // Package lines held back until it is known whether they would repeat
  // what is shown anyway: a bare coverage line that the "ok" line after it
  // repeats, and the "FAIL" line that an unfinished test's block shows.
  struct HeldLines {
    std::string coverage;
    std::string fail;
    uint32_t failSeq = 0;
  };
  std::vector<HeldLines> held_;  // by package id
  // The earliest last event of the tests whose unfinished blocks the last
  // findUnfinished printed; UINT32_MAX when it printed none.
  uint32_t unfinishedShownAfter_ = UINT32_MAX;

  Status apply(const EventView& ev);  // processEvent without refreshing the counts map
  void syncUnhandled();               // UnhandledActionCount from the per-action counters
  void computeTestTimes();
  Status echoLine(std::string_view raw, const Error& err);
  Status packageLine(uint32_t pkg, std::string_view out);
  // Prints what is held for package pkg; the "FAIL" line only when no
  // unfinished block showed it.
  Status flushHeld(uint32_t pkg);
  Status outputLine(std::string_view out);  // one output with ShowAllOutput
  // The rules for an event of a benchmark (IsBenchmark).
  Status benchmarkEvent(TestId id, uint32_t act, const EventView& ev);
  void passBenchmark(TestId id, std::string_view package);
  // Benchmarks of package pkg without a result whose sub-benchmarks passed
  // passed too.
  void passParentBenchmarks(uint32_t pkg);
  // Adds package pkg's tests that have no result to Unfinished.
  Status findUnfinished(uint32_t pkg);
};

// Span between the earliest and latest timestamp of `events` in nanoseconds,
// ignoring absent and zero instants; 0 with fewer than two such events.
int64_t getElapsedFromEvents(const std::vector<EventView>& events);

}  // namespace plumet
