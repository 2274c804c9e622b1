// SPDX-License-Identifier: MIT
#include "run/live_progress.h"

#include <algorithm>
#include <chrono>

namespace plumet {

// Keeps the running tests in a map under a mutex and the totals in relaxed atomics, so that one
// thread can publish while another takes snapshots. A test enters the map when it starts, has its
// clock stopped and restarted by pauses, and leaves when its outcome is counted. Totals and map
// are not read as one unit, so a snapshot may catch a test between the two.
int64_t LiveProgress::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void LiveProgress::TestStarted(uint32_t id, std::string_view package, std::string_view name) {
  Running r;
  r.name.reserve(package.size() + 1 + name.size());
  r.name.append(package).append(" ").append(name);
  r.packageLen = static_cast<uint32_t>(package.size());
  r.startNs = NowNs();
  r.resumedNs = r.startNs;
  std::lock_guard lock(mu_);
  // A second start for an id still in the map changes nothing: the first start time stays.
  running_.try_emplace(id, std::move(r));
}

void LiveProgress::TestPaused(uint32_t id) {
  const int64_t now = NowNs();
  std::lock_guard lock(mu_);
  auto it = running_.find(id);
  // A repeated pause must stop here, since subtracting a resumedNs of 0 would add the whole clock
  // value. Started at 100, paused at 150 and resumed at 400, a test has run 70 by 420.
  if (it == running_.end() || it->second.resumedNs == 0) return;
  it->second.ranNs += now - it->second.resumedNs;
  it->second.resumedNs = 0;
}

void LiveProgress::TestResumed(uint32_t id) {
  const int64_t now = NowNs();
  std::lock_guard lock(mu_);
  auto it = running_.find(id);
  if (it == running_.end() || it->second.resumedNs != 0) return;
  it->second.resumedNs = now;
}

void LiveProgress::TestEnded(uint32_t id, Outcome o) {
  switch (o) {
    case Outcome::Pass:
      passed_.fetch_add(1, std::memory_order_relaxed);
      break;
    case Outcome::Fail:
      failed_.fetch_add(1, std::memory_order_relaxed);
      break;
    case Outcome::Skip:
      skipped_.fetch_add(1, std::memory_order_relaxed);
      break;
    case Outcome::Unfinished:
      unfinished_.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      // Running and Flaky are not counted, and the test stays in the map.
      return;
  }
  std::lock_guard lock(mu_);
  running_.erase(id);
}

void LiveProgress::PackageSeen(uint32_t pkg) {
  // New slots are 0, neither seen nor done, so ids may arrive in any order and leave gaps.
  if (packageState_.size() <= pkg) packageState_.resize(pkg + 1);
  if (packageState_[pkg] != 0) return;
  packageState_[pkg] = 1;
  packagesKnown_.fetch_add(1, std::memory_order_relaxed);
}

void LiveProgress::PackageDone(uint32_t pkg) {
  // Makes sure the slot exists and the package counts as known, even when its end is the first
  // thing heard of it.
  PackageSeen(pkg);
  if (packageState_[pkg] == 2) return;
  packageState_[pkg] = 2;
  packagesDone_.fetch_add(1, std::memory_order_relaxed);
}

LiveProgress::Snapshot LiveProgress::Take(size_t maxRunning) const {
  Snapshot s;
  s.lines = lines_.load(std::memory_order_relaxed);
  s.passed = passed_.load(std::memory_order_relaxed);
  s.failed = failed_.load(std::memory_order_relaxed);
  s.skipped = skipped_.load(std::memory_order_relaxed);
  s.unfinished = unfinished_.load(std::memory_order_relaxed);
  s.packagesDone = packagesDone_.load(std::memory_order_relaxed);
  s.packagesKnown = packagesKnown_.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    s.running.reserve(running_.size());
    // Copies under the lock and sorts after it, so that publishers wait only for the copy.
    for (const auto& [id, r] : running_) s.running.push_back(r);
  }
  auto older = [](const Running& a, const Running& b) {
    // The name settles equal start times, as the map's own order is unspecified.
    return a.startNs != b.startNs ? a.startNs < b.startNs : a.name < b.name;
  };
  if (s.running.size() > maxRunning) {
    // With 50 running and a maxRunning of 10, only the 10 oldest are put in order and the rest
    // dropped.
    std::partial_sort(s.running.begin(), s.running.begin() + static_cast<ptrdiff_t>(maxRunning),
                      s.running.end(), older);
    s.running.resize(maxRunning);
  } else {
    std::sort(s.running.begin(), s.running.end(), older);
  }
  return s;
}

}  // namespace plumet
