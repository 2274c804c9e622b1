// SPDX-License-Identifier: MIT
#include "app/recorded_times.h"

#include <glob.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace plumet {

namespace {

// The files a -shard-times value names: its comma-separated items, each a
// path or, when it holds a glob character, the files it matches in order.
std::vector<std::string> timesFiles(Logger& log, const std::string& list, TimesFault fault) {
  std::vector<std::string> out;
  std::string_view rest = list;
  while (!rest.empty()) {
    // The last item has no comma, so substr takes the whole rest and rest becomes empty, which
    // ends the loop. "a.json,,t*.json" gives a.json, an empty item that is skipped, and a pattern.
    size_t comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    if (item.empty()) continue;
    // A plain path is kept without a check that it exists; ReadRecordedTimes reports a missing
    // file when it reads it.
    if (item.find_first_of("*?[") == std::string::npos) {
      out.push_back(std::move(item));
      continue;
    }
    glob_t g{};
    int rc = ::glob(item.c_str(), 0, nullptr, &g);
    if (rc == 0) {
      for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(g.gl_pathv[i]);
    } else if (fault == TimesFault::fail) {
      log.Warn("shard-times pattern matched no files", {{"pattern", item}});
    } else {
      log.Debug("shard-times pattern matched no files", {{"pattern", item}});
    }
    ::globfree(&g);
  }
  // A file named both by path and by pattern must count once, or it would weigh twice in the
  // means. Sorting puts equal paths side by side, which std::unique needs.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<RecordedTimes> ReadRecordedTimes(Logger& log, const std::string& list, KeepTestTimes keep,
                                        TimesFault fault) {
  std::map<std::string, std::pair<double, int>> sums;
  TestTimeSamples samples;
  TestTimeSamples* tests = keep == KeepTestTimes::yes ? &samples : nullptr;
  for (const std::string& path : timesFiles(log, list, fault)) {
    std::string skipped;
    // Three results are told apart below: an error, no value (the file was not found or was
    // skipped for a reason), and the times themselves.
    auto times = ReadPackageTimes(path, &skipped, kMaxTimesBytes, tests);
    if (!times) {
      if (fault == TimesFault::fail) {
        // Under TimesFault::fail one unreadable summary ends the whole read, and the means
        // gathered so far are dropped.
        return Fail(Error(times.error().kind(),
                          fmt::format("shard-times: {}", times.error().message()), times.error()));
      }
      log.Warn("shard-times file skipped", {{"path", path}, {"err", times.error()}});
      continue;
    }
    if (!times->has_value()) {
      if (fault == TimesFault::skip) {
        log.Debug("shard-times file not read",
                  {{"path", path}, {"reason", skipped.empty() ? "not found" : skipped}});
      } else if (skipped.empty()) {
        log.Warn("shard-times file not found", {{"path", path}});
      } else {
        log.Warn("shard-times file skipped", {{"path", path}, {"reason", skipped}});
      }
      continue;
    }
    for (const auto& [pkg, secs] : **times) {
      // A package seen for the first time starts at a sum of 0 and a count of 0.
      auto& [sum, n] = sums[pkg];
      sum += secs;
      n++;
    }
  }
  RecordedTimes out;
  // The divisor counts the files that have the package, not all files read: 2 s and 4 s in two of
  // three files give 3 s. It is at least 1, since an entry exists only once a time was added.
  for (const auto& [pkg, s] : sums) out.packages.emplace(pkg, s.first / s.second);
  if (tests != nullptr) out.tests = std::move(samples).Medians();
  return out;
}

std::optional<TestMedians> MediansForView(Logger& log, const std::string& list,
                                          const TerminalView& view) {
  if (list.empty() || !view.Live()) return std::nullopt;
  Result<RecordedTimes> read = ReadRecordedTimes(log, list, KeepTestTimes::yes, TimesFault::skip);
  // A failed read costs only the slow marks, so the run goes on without medians.
  if (!read || !read->tests) return std::nullopt;
  log.Debug("recorded test times", {{"tests", read->tests->Size()}});
  return std::move(read->tests);
}

}  // namespace plumet
