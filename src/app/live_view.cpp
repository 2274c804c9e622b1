// SPDX-License-Identifier: MIT
#include "app/live_view.h"

#include <unistd.h>

#include <chrono>

#include "app/status_line.h"
#include "base/io.h"
#include "base/terminal.h"

namespace plumet {

namespace {

// Ten redraws a second at most; without a status area the heartbeat and the
// slow notices need no finer clock than this either.
constexpr std::chrono::milliseconds kTick{100};
constexpr size_t kStatusRunning = 12;
constexpr size_t kHeartbeatRunning = 20;

}  // namespace

LiveView::LiveView(const LiveViewSettings& settings, const LiveProgress& progress,
                   int64_t runStartNs)
    : settings_(settings), progress_(progress), runStartNs_(runStartNs) {
  if (!settings_.status && settings_.heartbeatNs <= 0 && settings_.slowNs <= 0) return;
  if (settings_.status) StatusAreaOn(settings_.stdoutSameTerminal);
  // Set before the thread starts, because tick uses it there without a lock. The first heartbeat
  // is timed from here, not from runStartNs_.
  lastChangeNs_ = LiveProgress::NowNs();
  thread_ = std::thread([this] { loop(); });
}

LiveView::~LiveView() {
  Stop();
}

void LiveView::Stop() {
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor's after an explicit Stop, ends here, so the join and
    // the removal of the status area happen once.
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  // The join comes before StatusAreaOff so that no late tick can draw the area again. It is
  // skipped when the constructor started no thread.
  if (thread_.joinable()) thread_.join();
  if (settings_.status) StatusAreaOff();
}

void LiveView::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // The lock is dropped during tick so that Stop can set stop_ while output is being written.
    // wait_for tests stop_ before it sleeps, so a stop during the tick ends the loop without
    // another wait.
    lock.unlock();
    tick(LiveProgress::NowNs());
    lock.lock();
    cv_.wait_for(lock, kTick, [this] { return stop_; });
  }
}

void LiveView::tick(int64_t now) {
  const bool slowNotices = settings_.slowNs > 0 && !settings_.status;
  const size_t want = settings_.heartbeatNs > 0 || slowNotices ? kHeartbeatRunning : kStatusRunning;
  LiveProgress::Snapshot snap = progress_.Take(want);
  StatusInput in{
      &snap, now, now - runStartNs_, settings_.slowNs, settings_.label, settings_.recorded};

  if (settings_.status) {
    const int width = TerminalColumns(STDERR_FILENO).value_or(80);
    std::string text = RenderStatus(in, width);
    if (text != shown_) {
      StatusAreaSet(text);
      shown_ = std::move(text);
    }
  }

  if (settings_.heartbeatNs > 0) {
    if (snap.lines != lastLines_) {
      lastLines_ = snap.lines;
      lastChangeNs_ = now;
    } else if (now - lastChangeNs_ >= settings_.heartbeatNs) {
      (void)Stderr().Write(HeartbeatLine(in, now - lastChangeNs_));
      // Restarting the clock spaces the heartbeats: with heartbeatNs at 60 s and no new lines, one
      // comes about every 60 s, each given the time since the one before.
      lastChangeNs_ = now;
    }
  }

  // Without a status area a slow test is named once, as it crosses the line.
  if (slowNotices) {
    for (const LiveProgress::Running& r : snap.running) {
      if (slowNamed_.contains(r.name)) continue;
      const Slowness slow = SlowOf(in, r);
      if (!slow.slow) continue;
      slowNamed_.insert(r.name);
      (void)Stderr().Write(SlowNotice(r, now, slow));
    }
  }
}

}  // namespace plumet
