// SPDX-License-Identifier: MIT
#include "server/compare.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "server/tally.h"

namespace plumet::server {

// Turns the text naming one side of a comparison into run ids, then compares the tests of two such
// sides. ResolveSide yields a label and run ids, an empty optional when the text names nothing
// usable, or a failure when the store fails. Compare tallies the runs of each side by test id;
// tests on both sides are judged by outcome and median time, and the rest become added or removed.
Result<std::optional<CompareSide>> ResolveSide(Store& st, int64_t projectId,
                                               const std::string& sideText) {
  CompareSide side;
  side.label = sideText;
  if (sideText.starts_with("run:")) {
    int64_t id = 0;
    for (char c : sideText.substr(4)) {
      // The bound is tested before the multiplication, so id * 10 plus a digit stays near half of
      // INT64_MAX at most and cannot overflow.
      if (c < '0' || c > '9' || id > INT64_MAX / 20) return std::optional<CompareSide>();
      id = id * 10 + (c - '0');
    }
    auto run = st.Run(id);
    if (!run) return Fail(run.error());
    // A run of another project is answered like one that does not exist.
    if (!*run || (*run)->projectId != projectId) return std::optional<CompareSide>();
    side.runIds.push_back(id);
    return std::optional<CompareSide>(side);
  }
  if (sideText.size() < 4 || sideText.size() > 64 ||
      sideText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::optional<CompareSide>();
  }
  RunQuery q;
  q.commit = sideText;
  q.limit = 1000;
  auto runs = st.Runs(projectId, q);
  if (!runs) return Fail(runs.error());
  if (runs->empty()) {
    // An abbreviated hash: look through the newest runs.
    RunQuery all;
    all.limit = 10000;
    auto recent = st.Runs(projectId, all);
    if (!recent) return Fail(recent.error());
    // The prefix must lead to a single commit, though all its runs are taken. With runs of abcd11
    // and abcd22, "abcd" gives nothing and "abcd1" gives the runs of abcd11.
    std::string full;
    for (RunRow& r : *recent) {
      if (!r.commit.starts_with(sideText)) continue;
      if (!full.empty() && full != r.commit) return std::optional<CompareSide>();  // ambiguous
      full = r.commit;
      runs->push_back(std::move(r));
    }
    if (!full.empty()) side.label = full;
  }
  if (runs->empty()) return std::optional<CompareSide>();
  side.runIds = RunIdsOf(*runs);
  return std::optional<CompareSide>(side);
}

Result<Comparison> Compare(Store& st, int64_t projectId, CompareSide a, CompareSide b) {
  Comparison c;
  auto ta = TallyRuns(st, a.runIds);
  if (!ta) return Fail(ta.error());
  auto tb = TallyRuns(st, b.runIds);
  if (!tb) return Fail(tb.error());
  auto names = TestsById(st, projectId);
  if (!names) return Fail(names.error());
  // Either tally may be null; that side then keeps the defaults, Outcome::none and 0.
  auto row = [&](int64_t test, Tally* x, Tally* y) {
    CompareRow r;
    r.test = (*names)[test];
    if (x != nullptr) {
      r.a = OutcomeOf(x->bits);
      r.aUs = MedianUs(x->times);
    }
    if (y != nullptr) {
      r.b = OutcomeOf(y->bits);
      r.bUs = MedianUs(y->times);
    }
    return r;
  };
  for (auto& [test, x] : *ta) {
    auto it = tb->find(test);
    if (it == tb->end()) {
      c.removed.push_back(row(test, &x, nullptr));
      continue;
    }
    CompareRow r = row(test, &x, &it->second);
    // Mixed counts as failing, so going from mixed to fail is not newly failing, and only a plain
    // pass counts as fixed.
    const bool failA = r.a == Outcome::fail || r.a == Outcome::mixed;
    const bool failB = r.b == Outcome::fail || r.b == Outcome::mixed;
    if (failB && !failA) c.newlyFailing.push_back(r);
    if (failA && r.b == Outcome::pass) c.fixed.push_back(r);
    if (!x.times.empty() && !it->second.times.empty()) {
      const double ra = static_cast<double>(r.aUs), rb = static_cast<double>(r.bUs);
      // Both a 10 ms and a 25% change are needed: 20,000 to 30,000 us is slower, while 1,000,000
      // to 1,100,000 us is only 10% more and is left out.
      if (r.bUs - r.aUs >= 10000 && rb >= ra * 1.25) c.slower.push_back(r);
      if (r.aUs - r.bUs >= 10000 && ra >= rb * 1.25) c.faster.push_back(r);
    }
  }
  for (auto& [test, y] : *tb) {
    if (!ta->contains(test)) c.added.push_back(row(test, nullptr, &y));
  }
  auto byName = [](const CompareRow& x, const CompareRow& y) {
    return std::tie(x.test.package, x.test.name) < std::tie(y.test.package, y.test.name);
  };
  for (auto* list : {&c.newlyFailing, &c.fixed, &c.added, &c.removed}) {
    std::sort(list->begin(), list->end(), byName);
  }
  // Largest absolute change first, not largest ratio.
  std::sort(c.slower.begin(), c.slower.end(),
            [](const CompareRow& x, const CompareRow& y) { return x.bUs - x.aUs > y.bUs - y.aUs; });
  std::sort(c.faster.begin(), c.faster.end(),
            [](const CompareRow& x, const CompareRow& y) { return x.aUs - x.bUs > y.aUs - y.bUs; });
  // Moved last, since the run ids were needed for the tallies above.
  c.a = std::move(a);
  c.b = std::move(b);
  return c;
}

}  // namespace plumet::server
