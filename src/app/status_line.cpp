// SPDX-License-Identifier: MIT
#include "app/status_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace plumet {

namespace {

// `s` cut to fewer than `width` bytes (so also columns) at a UTF-8
// character boundary.
std::string fit(std::string s, int width) {
  // One column is kept free; a width of 1 or less leaves room for nothing and gives an empty
  // string.
  const size_t max = width > 1 ? static_cast<size_t>(width - 1) : 0;
  if (s.size() <= max) return s;
  // `s[n]` is the first byte to be cut off, and is in bounds because `s` is longer than `max`.
  // While it is a UTF-8 continuation byte the cut moves back, so a character that does not fit
  // goes as a whole.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  s.resize(n);
  return s;
}

// "pkg/path TestX" as "path.TestX": the last element of the package path is
// enough to tell tests apart on one line.
std::string shortName(std::string_view full) {
  // Only the part before the first blank is searched for a slash, so subtest names keep theirs:
  // "a/b TestX/sub" becomes "b.TestX/sub". A name without a blank stays as it is.
  size_t blank = full.find(' ');
  if (blank == std::string_view::npos) return std::string(full);
  std::string_view pkg = full.substr(0, blank);
  std::string_view test = full.substr(blank + 1);
  size_t slash = pkg.rfind('/');
  if (slash != std::string_view::npos) pkg.remove_prefix(slash + 1);
  return fmt::format("{}.{}", pkg, test);
}

std::string runningItem(const StatusInput& in, const LiveProgress::Running& r, bool full) {
  // This is the time since the start, while the recorded-median test in SlowOf uses RanNs, so the
  // time shown can exceed the limit without the mark.
  const int64_t ran = in.nowNs - r.startNs;
  return fmt::format("{} {}{}", full ? r.name : shortName(r.name), ShortDuration(ran),
                     SlowOf(in, r).slow ? " SLOW" : "");
}

// A recorded median: milliseconds below a second, else as ShortDuration.
std::string medianText(double seconds) {
  // Adding 0.5 before the cast rounds to the nearest millisecond: 0.0126 gives 13ms.
  if (seconds < 1) return fmt::format("{}ms", static_cast<int64_t>(seconds * 1000 + 0.5));
  return ShortDuration(static_cast<int64_t>(seconds * 1e9));
}

}  // namespace

Slowness SlowOf(const StatusInput& in, const LiveProgress::Running& r) {
  Slowness s;
  if (in.recorded != nullptr) {
    if (std::optional<double> median = in.recorded->Find(r.Package(), r.Test())) {
      // A median of 2 s allows 6 s; one of 0.2 s would allow 0.6 s, so the floor raises it to 1 s.
      const double limit = std::max(kSlowFactor * *median * 1e9, static_cast<double>(kSlowFloorNs));
      if (static_cast<double>(r.RanNs(in.nowNs)) > limit) {
        s.slow = true;
        s.median = median;
        return s;
      }
    }
  }
  // Also reached when a recorded median exists but was not exceeded, so the fixed limit still
  // applies. The median stays unset, which keeps it out of SlowNotice.
  s.slow = in.slowNs > 0 && in.nowNs - r.startNs > in.slowNs;
  return s;
}

std::string SlowNotice(const LiveProgress::Running& r, int64_t nowNs, const Slowness& s) {
  std::string line =
      fmt::format("plumet: slow test: {} running for {}", r.name, ShortDuration(nowNs - r.startNs));
  if (s.median) line += fmt::format(" (recorded median {})", medianText(*s.median));
  return line + "\n";
}

std::string ShortDuration(int64_t ns) {
  if (ns < 0) ns = 0;
  // Tenths are truncated, not rounded, so 59.99 s shows as "59.9s" and never as "60.0s".
  const int64_t tenths = ns / 100000000;
  if (tenths < 600) return fmt::format("{}.{}s", tenths / 10, tenths % 10);
  const int64_t secs = ns / 1000000000;
  if (secs < 3600) return fmt::format("{}m{:02}s", secs / 60, secs % 60);
  return fmt::format("{}h{:02}m", secs / 3600, (secs % 3600) / 60);
}

std::string RenderStatus(const StatusInput& in, int width) {
  // `in.snap` must be set: it is read without a null check.
  const LiveProgress::Snapshot& s = *in.snap;
  std::string counts;
  if (!in.label.empty()) counts = fmt::format("[{}] ", in.label);
  // Unfinished tests are counted with the failed ones.
  counts += fmt::format("{}  {}/{} packages  {} passed  {} failed  {} skipped",
                        ShortDuration(in.elapsedNs), s.packagesDone, s.packagesKnown, s.passed,
                        s.failed + s.unfinished, s.skipped);
  if (s.running.empty()) return fit(counts, width);

  std::vector<std::string> items;
  for (const auto& r : s.running) items.push_back(runningItem(in, r, false));
  std::string all = counts + "  running: ";
  for (size_t i = 0; i < items.size(); i++) all += (i == 0 ? "" : ", ") + items[i];
  // Strictly less, so the line stays narrower than the terminal, as fit() ensures for the two-line
  // form.
  if (all.size() < static_cast<size_t>(width)) return all;

  // Two lines: the counts, then as many running tests as fit.
  std::string second = "running: " + items[0];
  for (size_t i = 1; i < items.size(); i++) {
    // Counts item `i` and all after it: with 5 items and `i` at 2 this is " +3".
    const std::string more = fmt::format(" +{}", items.size() - i);
    // The 2 is for ", ". Room for the suffix is reserved before an item is added, so if the next
    // one does not fit, its suffix, never longer, still does. The first item is added unchecked
    // and left to fit() to cut.
    if (second.size() + 2 + items[i].size() + more.size() >= static_cast<size_t>(width)) {
      second += more;
      break;
    }
    second += ", " + items[i];
  }
  return fit(counts, width) + "\n" + fit(second, width);
}

std::string HeartbeatLine(const StatusInput& in, int64_t silentNs) {
  const LiveProgress::Snapshot& s = *in.snap;
  std::string line = fmt::format("plumet: no output from go test for {}", ShortDuration(silentNs));
  if (!in.label.empty()) line += fmt::format(" [{}]", in.label);
  if (s.running.empty()) return line + "; no test is running\n";
  line += "; running: ";
  // Tests beyond the 20th are left out without a count. Names are given in full, as this line has
  // no width to keep to.
  const size_t shown = s.running.size() < 20 ? s.running.size() : 20;
  for (size_t i = 0; i < shown; i++) {
    line += (i == 0 ? "" : ", ") + runningItem(in, s.running[i], true);
  }
  return line + "\n";
}

}  // namespace plumet
