// SPDX-License-Identifier: MIT
#include "summary/stats.h"

#include <algorithm>

namespace plumet {

std::string getResultFromEvents(const std::vector<EventView>& events) {
  for (const EventView& ev : events) {
    if (ev.Action == "pass" || ev.Action == "fail" || ev.Action == "skip") {
      return std::string(ev.Action);
    }
  }
  return {};
}

std::string getLogStringFromEvents(const std::vector<EventView>& events) {
  size_t n = 0;
  for (const EventView& ev : events) n += ev.Output.size();
  std::string out;
  out.reserve(n);
  for (const EventView& ev : events) out.append(ev.Output);
  return out;
}

data::TestStatsRecord GetStatsRecord(const TestAnalysis& a) {
  data::TestStatsRecord r;
  for (TestId id = 0; id < a.NumTests(); ++id) {
    std::vector<EventView> events = a.TestEvents(id);
    data::TestStat st;
    st.Name = std::string(a.TestName(id));
    st.Elapsed = a.TestTime(id).value_or(0.0);
    st.Result = getResultFromEvents(events);
    switch (a.LogMode) {
      case SendLogError:
        if (st.Result == "fail") st.Log = getLogStringFromEvents(events);
        break;
      case SendLogAlways:
        st.Log = getLogStringFromEvents(events);
        break;
      default:
        break;
    }
    r.Packages[std::string(a.TestPackage(id))].Tests.push_back(std::move(st));
  }
  if (a.GitStatus.has_value()) {
    r.GitClean = a.GitStatus->Clean;
    r.GitDirty = a.GitStatus->Dirty;
    r.GitBranch = a.GitStatus->BranchName;
    r.GitCommitHash = a.GitStatus->CommitHash;
  }
  r.Start = a.FirstTime;
  r.Finish = a.LastTime;
  return r;
}

std::vector<SortedTestKey> sortedTestKeys(const TestAnalysis& a) {
  std::vector<SortedTestKey> keys;
  keys.reserve(a.NumTests());
  for (TestId id = 0; id < a.NumTests(); ++id) keys.push_back({a.TestKey(id), id});
  // std::string compares like memcmp, which is byte order.
  std::sort(keys.begin(), keys.end(),
            [](const SortedTestKey& x, const SortedTestKey& y) { return x.key < y.key; });
  return keys;
}

}  // namespace plumet
