// SPDX-License-Identifier: MIT
#include "summary/pieces.h"

#include <sched.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "summary/csv_field.h"
#include "summary/data/record.h"
#include "summary/stats.h"

namespace plumet {

namespace {

// The result as a literal, so that it does not refer to the analysis.
std::string_view resultLiteral(std::string_view r) {
  if (r == "pass") return "pass";
  if (r == "fail") return "fail";
  if (r == "skip") return "skip";
  return {};
}

// Rows longer than this reach the file in writes of their own.
constexpr size_t kWriteBuffer = 4096;

}  // namespace

void AppendSeconds(std::string& out, double v) {
  // Exact for the usual values: v = m * 2^e, and v * 1000 rounded half to
  // even is computed from m * 1000, which fits in 64 bits.
  if (v >= 0 && !std::signbit(v) && v < 1e12) {
    const auto bits = std::bit_cast<uint64_t>(v);
    const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
    const uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
    const uint64_t m = biased == 0 ? frac : frac | (uint64_t{1} << 52);
    const int e = (biased == 0 ? 1 : biased) - 1075;
    const uint64_t n = m * 1000;
    uint64_t q = 0;
    if (e >= 0) {
      q = n << e;
    } else if (e > -64) {
      const int s = -e;
      q = n >> s;
      const uint64_t rem = n & ((uint64_t{1} << s) - 1);
      const uint64_t half = uint64_t{1} << (s - 1);
      if (rem > half || (rem == half && (q & 1) != 0)) ++q;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, q / 1000);
    const auto f = static_cast<unsigned>(q % 1000);
    *r.ptr++ = '.';
    *r.ptr++ = static_cast<char>('0' + f / 100);
    *r.ptr++ = static_cast<char>('0' + f / 10 % 10);
    *r.ptr++ = static_cast<char>('0' + f % 10);
    out.append(buf, r.ptr);
    return;
  }
  // Fixed with three decimals, rounded as printf's "%0.3f" rounds (both give
  // the exact decimal value, ties to even), and cut at 63 bytes as the column
  // has always been.
  char secs[400];
  auto end = std::to_chars(secs, secs + sizeof secs, v, std::chars_format::fixed, 3);
  out.append(secs, std::min<size_t>(static_cast<size_t>(end.ptr - secs), 63));
}

PackageTests TakePackageTests(const TestAnalysis& a, TestAnalysis::PackageId p, bool logs,
                              bool final) {
  PackageTests t;
  t.pkg = p;
  t.stamp = a.PackageStamp(p);
  t.name = a.PackageName(p);
  std::span<const TestId> ids = a.PackageTests(p);
  t.tests.resize(ids.size());
  size_t bytes = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    PackageTests::Test& x = t.tests[i];
    x.nameFrom = static_cast<uint32_t>(bytes);
    x.nameLen = static_cast<uint32_t>(a.TestName(ids[i]).size());
    bytes += x.nameLen;
  }
  t.names.resize(bytes);
  for (size_t i = 0; i < ids.size(); ++i) {
    const TestId id = ids[i];
    PackageTests::Test& x = t.tests[i];
    std::string_view name = a.TestName(id);
    std::memcpy(t.names.data() + x.nameFrom, name.data(), name.size());
    x.result = resultLiteral(a.TestResult(id));
    x.seconds = final ? a.TestTime(id).value_or(0.0) : a.TestSecondsSoFar(id);
    if (logs) {
      if (std::string log = statsTestLog(a, id, x.result); !log.empty()) {
        t.logs.emplace_back(static_cast<uint32_t>(i), std::move(log));
      }
    }
  }
  return t;
}

bool MakePackagePiece(const PackageTests& t, bool csv, bool json, PackagePiece& out,
                      const std::atomic<bool>* stop) {
  auto stopped = [stop](size_t i) {
    return (i & 255) == 255 && stop != nullptr && stop->load(std::memory_order_relaxed);
  };
  const size_t n = t.tests.size();
  if (csv) {
    // Kept from package to package: its room is reused.
    thread_local std::vector<NameKey> es;
    es.resize(n);
    for (size_t i = 0; i < n; ++i) es[i] = {0, 0, t.TestName(t.tests[i]), static_cast<uint32_t>(i)};
    SortByName(es);
    std::string pkgField;
    AppendCSVField(pkgField, t.name);
    pkgField += ',';
    out.csv.reserve(n * (pkgField.size() + 24) + t.names.size());
    for (size_t k = 0; k < n; ++k) {
      if (stopped(k)) return false;
      const PackageTests::Test& x = t.tests[es[k].index];
      const size_t start = out.csv.size();
      out.csv += pkgField;
      AppendCSVField(out.csv, es[k].name);
      out.csv += ',';
      AppendCSVField(out.csv, x.result);
      out.csv += ',';
      AppendSeconds(out.csv, x.seconds);
      out.csv += '\n';
      if (out.csv.size() - start > kWriteBuffer) out.longRows.emplace_back(start, out.csv.size());
    }
  }
  if (json) {
    // Entries are mostly under 64 bytes beyond the name.
    size_t logBytes = 0;
    for (const auto& l : t.logs) logBytes += l.second.size() + 16;
    out.json.reserve(n * 64 + t.names.size() + logBytes);
    auto log = t.logs.begin();
    for (size_t i = 0; i < n; ++i) {
      if (stopped(i)) return false;
      const PackageTests::Test& x = t.tests[i];
      std::string_view text;
      if (log != t.logs.end() && log->first == i) text = (log++)->second;
      if (i > 0) out.json += ',';
      data::SummaryDocumentBuilder::AppendTest(out.json, t.TestName(x), x.result, x.seconds, text);
    }
  }
  return true;
}

// What the thread shares with its SummaryPrep; the last of the two to let
// go frees it.
struct SummaryPrep::Shared {
  const bool csv;
  const bool json;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<PackageTests>> todo;
  struct Done {
    TestAnalysis::PackageId pkg;
    uint32_t stamp;
    PackagePiece piece;
  };
  std::vector<Done> done;  // in order of arrival
  bool quit = false;
  bool busy = false;  // an item is being made
  std::atomic<bool> stop{false};

  Shared(bool c, bool j) : csv(c), json(j) {}

  void run() {
    // Only idle CPU time: the analysis must not wait for this.
    sched_param sp{};
    (void)sched_setscheduler(0, SCHED_IDLE, &sp);
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return quit || !todo.empty(); });
      if (quit) return;
      std::unique_ptr<PackageTests> t = std::move(todo.front());
      todo.pop_front();
      busy = true;
      lk.unlock();
      PackagePiece piece;
      const bool ok = MakePackagePiece(*t, csv, json, piece, &stop);
      lk.lock();
      busy = false;
      if (ok) done.push_back({t->pkg, t->stamp, std::move(piece)});
      cv.notify_all();
    }
  }
};

SummaryPrep::SummaryPrep(bool csv, bool json) : csv_(csv), json_(json) {}

SummaryPrep::~SummaryPrep() {
  Finish();
}

void SummaryPrep::PackageDone(const TestAnalysis& a, uint32_t pkg) {
  if (finished_) return;
  if (!started_) {
    started_ = true;
    auto shared = std::make_shared<Shared>(csv_, json_);
    try {
      std::thread([shared] { shared->run(); }).detach();
      shared_ = std::move(shared);
    } catch (const std::system_error&) {
      // Without the thread everything is made at the end.
    }
  }
  if (!shared_) return;
  // A package is taken again only when its tests changed, and at most twice,
  // so that a stream repeating a package's end costs no more than twice its
  // tests: what changes after that is made at the end.
  auto [it, added] = taken_.try_emplace(pkg, a.PackageStamp(pkg), 1);
  if (!added) {
    if (it->second.first == a.PackageStamp(pkg) || it->second.second >= 2) return;
    it->second = {a.PackageStamp(pkg), it->second.second + 1};
  }
  auto t = std::make_unique<PackageTests>(TakePackageTests(a, pkg, json_, false));
  {
    std::lock_guard lk(shared_->mu);
    shared_->todo.push_back(std::move(t));
  }
  shared_->cv.notify_all();
}

void SummaryPrep::WaitIdle() {
  if (!shared_) return;
  std::unique_lock lk(shared_->mu);
  shared_->cv.wait(lk, [this] { return shared_->todo.empty() && !shared_->busy; });
}

void SummaryPrep::Finish() {
  if (finished_) return;
  finished_ = true;
  if (!shared_) return;
  {
    std::lock_guard lk(shared_->mu);
    shared_->quit = true;
    shared_->stop.store(true, std::memory_order_relaxed);
    // A package done twice has the later piece.
    for (Shared::Done& d : shared_->done) pieces_[d.pkg] = {d.stamp, std::move(d.piece)};
    shared_->done.clear();
    shared_->todo.clear();
  }
  shared_->cv.notify_all();
  shared_.reset();
}

const PackagePiece* SummaryPrep::Piece(TestAnalysis::PackageId p, uint32_t stamp) const {
  auto it = pieces_.find(p);
  if (it == pieces_.end() || it->second.first != stamp) return nullptr;
  return &it->second.second;
}

}  // namespace plumet
