// SPDX-License-Identifier: MIT
// Line splitting and decoding in blocks. Each read fills one block: the bytes
// of the partial line left by the previous block, then the new bytes. A block
// is decoded as a whole into compact records (the decoder's texts are copied
// next to them, since the decoder reuses its buffers) and then handed to the
// sink record by record.
//
// A read of at least kBulkRead bytes comes from a file or a decompressor:
// pipes never hold that much by default. Such a block is decoded on the
// decode thread while this thread reads the next block and hands over the
// one before, so reading and applying overlap decoding. Any other read (a
// live child, a small file, the end of the stream) first waits for the
// blocks in flight, then decodes its block here and hands it over before
// reading again, so live output appears as soon as it is read.
#include "run/line_scan.h"

#include "base/utf8.h"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plumet {

namespace {

// Decoding the first block and applying the last ones cannot overlap: small
// blocks keep that start-up and drain short, so that short streams run as
// fast per byte as long ones. 256 KiB still makes the handoffs rare.
constexpr size_t kBlockSize = size_t{1} << 18;
// Twice the default capacity of a pipe.
constexpr size_t kBulkRead = kBlockSize / 2;
// The padding after the block lets the decoder parse every line in place.
constexpr size_t kBlockCap = kBlockSize + EventDecoder::kPadding;
constexpr uint32_t kNoErr = UINT32_MAX;
// Blocks the decode thread may hold beyond the one being handed over: one
// more than strictly needed absorbs the hiccups of a shared machine.
constexpr size_t kAhead = 2;

// With a single CPU to run on, the decode thread could only take turns with
// the reading thread and add the cost of the handoff.
bool severalCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return true;
  return CPU_COUNT(&set) > 1;
}

Error tooLongError() {
  return Error(ErrorKind::io, "bufio.Scanner: token too long");
}

bool isASCIISpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
// Trims Unicode white space; lines that start and end with a printable ASCII
// byte (nearly all) need no decoding.
std::string_view trimLine(std::string_view s) {
  if (s.empty()) return s;
  unsigned char f = static_cast<unsigned char>(s.front()), b = static_cast<unsigned char>(s.back());
  if (f < 0x80 && b < 0x80 && !isASCIISpace(f) && !isASCIISpace(b)) return s;
  return TrimSpace(s);
}

// One line of a block as decoded. The event's texts lie one after another in
// the block's `texts` from `text` on, in the order of kTexts.
struct LineRec {
  uint32_t rawFrom, rawLen;  // the raw line in the block
  uint32_t err;              // index in the block's errors, or kNoErr
  uint32_t text;
  uint32_t len[5];
  std::optional<Instant> time;
  std::optional<double> elapsed;
};

constexpr std::string_view EventView::*kTexts[5] = {&EventView::Action, &EventView::Package,
                                                    &EventView::Test, &EventView::Output,
                                                    &EventView::FailedBuild};

struct Block {
  std::unique_ptr<char[]> data = std::make_unique<char[]>(kBlockCap);
  size_t size = 0;        // bytes in data
  size_t lines = 0;       // [0, lines) holds whole lines, each ending with LF
  bool lastLine = false;  // [lines, size) is the stream's last line, without LF

  // Filled by decode.
  std::vector<LineRec> recs;
  std::string texts;
  std::vector<Error> errors;
  bool tooLong = false;  // the line after the last record exceeds kMaxLine

  // Set by the decode thread when done; guarded by DecodeThread's mutex.
  bool decoded = false;
};

// Decodes `raw`, a line of the block without its LF and trailing CR.
void decodeLine(Block& b, EventDecoder& dec, std::string_view raw) {
  const char* d = b.data.get();
  std::string_view line = trimLine(raw);
  size_t readable = static_cast<size_t>(d + kBlockCap - line.data());
  LineRec& r = b.recs.emplace_back();
  r.rawFrom = static_cast<uint32_t>(raw.data() - d);
  r.rawLen = static_cast<uint32_t>(raw.size());
  EventView ev;
  if (auto s = dec.Decode(line, readable, ev); !s) {
    r.err = static_cast<uint32_t>(b.errors.size());
    b.errors.push_back(std::move(s.error()));
    return;
  }
  r.err = kNoErr;
  r.text = static_cast<uint32_t>(b.texts.size());
  r.time = ev.Time;
  r.elapsed = ev.Elapsed;
  for (size_t i = 0; i < 5; i++) {
    std::string_view t = ev.*kTexts[i];
    r.len[i] = static_cast<uint32_t>(t.size());
    b.texts.append(t);
  }
}

// Decodes the block's lines into its records. Stops at a line longer than
// kMaxLine, and early (the records are then unused) once `stop` is set.
void decode(Block& b, EventDecoder& dec, const std::atomic<bool>* stop) {
  b.recs.clear();
  b.texts.clear();
  b.errors.clear();
  b.tooLong = false;
  // The block's whole lines, and after them the stream's last line when the
  // block holds it: either way no bytes follow, so the split is final.
  const std::string_view all(b.data.get(), b.lastLine ? b.size : b.lines);
  size_t pos = 0;
  std::string_view raw;
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
    const LineStep st = NextLine(all, pos, true, raw);
    if (st == LineStep::end) return;
    if (st == LineStep::tooLong) {
      b.tooLong = true;
      return;
    }
    decodeLine(b, dec, raw);
  }
}

// Hands the block's records to the sink; a too-long line ends the stream.
Status handOver(const Block& b, LineSink& sink, std::optional<Error>& endErr) {
  const char* d = b.data.get();
  for (const LineRec& r : b.recs) {
    std::string_view raw(d + r.rawFrom, r.rawLen);
    Status s;
    if (r.err != kNoErr) {
      s = sink.Line(raw, nullptr, &b.errors[r.err]);
    } else {
      EventView ev;
      ev.Time = r.time;
      ev.Elapsed = r.elapsed;
      const char* t = b.texts.data() + r.text;
      for (size_t i = 0; i < 5; i++) {
        ev.*kTexts[i] = std::string_view(t, r.len[i]);
        t += r.len[i];
      }
      s = sink.Line(raw, &ev, nullptr);
    }
    if (!s) return s;
  }
  if (b.tooLong) endErr = tooLongError();
  return {};
}

// The decode thread, and the only place where it meets the reading thread:
// blocks go to it through `todo_` and come back marked `decoded`, both under
// `mu_`. The reading thread writes a block only before submitting it and
// reads its records only after Wait; the decode thread only reads its bytes.
class DecodeThread {
 public:
  DecodeThread() : thread_([this] { run(); }) {}
  ~DecodeThread() {
    stop_.store(true, std::memory_order_relaxed);
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  DecodeThread(const DecodeThread&) = delete;
  DecodeThread& operator=(const DecodeThread&) = delete;

  void Submit(Block& b) {
    {
      std::lock_guard lk(mu_);
      b.decoded = false;
      todo_.push_back(&b);
    }
    cv_.notify_all();
  }
  // Blocks until the decode thread is done with `b`, doing the sink's idle
  // work meanwhile.
  void Wait(Block& b, LineSink& sink) {
    std::unique_lock lk(mu_);
    while (!b.decoded) {
      lk.unlock();
      const bool worked = sink.Idle();
      lk.lock();
      if (!worked) break;
    }
    cv_.wait(lk, [&] { return b.decoded; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block*> todo_;
  bool quit_ = false;
  std::atomic<bool> stop_{false};  // abandon the remaining work
  std::thread thread_;             // last: starts once the rest is ready

  void run() {
    EventDecoder dec;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return quit_ || !todo_.empty(); });
      if (todo_.empty()) return;
      Block* b = todo_.front();
      todo_.pop_front();
      lk.unlock();
      decode(*b, dec, &stop_);
      lk.lock();
      b->decoded = true;
      cv_.notify_all();
    }
  }
};

}  // namespace

Status ScanEventLines(Reader& in, LineSink& sink, std::optional<Error>& readErr) {
  EventDecoder decoder;
  std::optional<Error> endErr;
  // At most kAhead + 1 blocks exist: the ones in flight and the one being
  // read; the last block read holds the partial line that starts the next.
  std::vector<std::unique_ptr<Block>> spare;
  std::deque<std::unique_ptr<Block>> inFlight;  // submitted, not handed over
  // Declared after the blocks so that it stops before they go away.
  std::optional<DecodeThread> worker;
  const Block* last = nullptr;
  size_t carryFrom = 0, carryLen = 0;
  const bool parallel = severalCPUs();

  auto handOverOldest = [&]() -> Status {
    std::unique_ptr<Block> b = std::move(inFlight.front());
    inFlight.pop_front();
    worker->Wait(*b, sink);
    auto s = handOver(*b, sink, endErr);
    spare.push_back(std::move(b));
    return s;
  };

  for (;;) {
    std::unique_ptr<Block> b;
    for (auto it = spare.begin(); it != spare.end(); ++it) {
      if (it->get() != last) {
        b = std::move(*it);
        spare.erase(it);
        break;
      }
    }
    if (!b) b = std::make_unique<Block>();
    if (carryLen > 0) std::memcpy(b->data.get(), last->data.get() + carryFrom, carryLen);
    const size_t want = kBlockSize - carryLen;
    auto n = in.Read(std::span<char>(b->data.get() + carryLen, want));
    const bool end = !n || *n == 0;
    b->size = carryLen + (end ? 0 : *n);
    if (end) {
      // The rest is the last line; after a read error too, as Go's scanner
      // does.
      b->lines = 0;
      b->lastLine = b->size > 0;
    } else {
      const char* nl = static_cast<const char*>(memrchr(b->data.get(), '\n', b->size));
      b->lines = nl != nullptr ? static_cast<size_t>(nl - b->data.get()) + 1 : 0;
      b->lastLine = false;
    }
    const bool tailTooLong = b->size - b->lines > kMaxLine;
    const bool final = end || tailTooLong;

    last = b.get();
    carryFrom = b->lines;
    carryLen = b->size - b->lines;
    if (!final && *n >= kBulkRead && parallel) {
      if (!worker) worker.emplace();
      worker->Submit(*b);
      inFlight.push_back(std::move(b));
      while (inFlight.size() > kAhead) {
        if (auto s = handOverOldest(); !s) return s;
        if (endErr) break;
      }
    } else {
      while (!inFlight.empty() && !endErr) {
        if (auto s = handOverOldest(); !s) return s;
      }
      if (!endErr) {
        decode(*b, decoder, nullptr);
        if (auto s = handOver(*b, sink, endErr); !s) return s;
        if (!endErr && tailTooLong) endErr = tooLongError();
      }
      spare.push_back(std::move(b));
    }
    // A too-long line comes before the end of the stream or a read error.
    if (endErr) {
      readErr = std::move(endErr);
      return {};
    }
    if (final) {
      if (!n) readErr = n.error();
      return {};
    }
  }
}

}  // namespace plumet
