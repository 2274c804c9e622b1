// SPDX-License-Identifier: MIT
//
// The gzip writer compresses its input in blocks of 1 MiB on every core:
// each block becomes raw deflate data (libdeflate at level 6, or zlib where
// that fails) that does not end the stream, except the last, and the blocks
// are written in order between one header and one trailer, the CRC-32 of the
// whole carried block by block with crc32_combine. The result is one gzip
// member, as a single deflate run would make it.
#include <libdeflate.h>
#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/deflate_walk.h"
#include "base/gzip.h"

namespace plumet {
namespace {

constexpr size_t kBlockSize = size_t{1} << 20;
constexpr int kLevel = 6;
// No name, no comment, modification time 0, no extra flags, operating
// system "unknown".
constexpr std::string_view kHeader("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);

Error gzipError(std::string msg) {
  return Error(ErrorKind::io, std::move(msg));
}

// The processors this process may run on.
size_t usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// One block: its input, then its compressed form and the CRC-32 of its input.
struct Block {
  std::string in;
  bool last = false;
  std::string out;
  uint32_t crc = 0;
  size_t size = 0;
  bool done = false;  // under the writer's mutex
};

// zlib's raw deflate of the block: ended when it is the last one, else
// closed with a sync flush.
bool zlibDeflate(Block& b) {
  z_stream zs{};
  if (deflateInit2(&zs, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  b.out.resize(deflateBound(&zs, b.in.size()) + 16);
  zs.next_in = reinterpret_cast<Bytef*>(b.in.data());
  zs.avail_in = static_cast<uInt>(b.in.size());
  zs.next_out = reinterpret_cast<Bytef*>(b.out.data());
  zs.avail_out = static_cast<uInt>(b.out.size());
  const int ret = deflate(&zs, b.last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool ok = b.last ? ret == Z_STREAM_END : (ret == Z_OK && zs.avail_in == 0);
  b.out.resize(zs.total_out);
  deflateEnd(&zs);
  return ok;
}

// Compresses one block with `c` (null: zlib alone).
void compressBlock(libdeflate_compressor* c, Block& b) {
  b.size = b.in.size();
  b.crc = libdeflate_crc32(0, b.in.data(), b.in.size());
  bool ok = false;
  if (c != nullptr) {
    // Sized without filling: the compressor writes what it returns.
    size_t n = 0;
    b.out.resize_and_overwrite(
        libdeflate_deflate_compress_bound(c, b.in.size()), [&](char* p, size_t cap) {
          n = libdeflate_deflate_compress(c, b.in.data(), b.in.size(), p, cap);
          return n;
        });
    ok = n > 0 && (b.last || MakeDeflateNonFinal(b.out));
  }
  if (!ok) ok = zlibDeflate(b);
  if (!ok) b.out.clear();
}

struct Compressor {
  libdeflate_compressor* c = libdeflate_alloc_compressor(kLevel);
  Compressor() = default;
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() {
    if (c != nullptr) libdeflate_free_compressor(c);
  }
};

}  // namespace

struct GzipWriter::Impl {
  Writer* dst = nullptr;
  bool headerOut = false;
  bool closed = false;
  std::optional<Error> err;
  std::string pending;  // input of the block being gathered
  uint32_t crc = 0;     // of the blocks written so far
  uint64_t total = 0;   // their input bytes

  // Blocks handed on, in output order; the workers take them from `todo`.
  std::deque<std::unique_ptr<Block>> blocks;
  std::mutex mu;
  std::condition_variable work, finished;
  std::deque<Block*> todo;
  bool stop = false;
  std::vector<std::thread> workers;
  bool workersTried = false;
  std::optional<Compressor> own;  // for blocks compressed on the caller's thread
  // Input buffers of written blocks, for the next blocks to gather into:
  // memory in use already costs no page faults. The writing thread's alone.
  std::vector<std::string> spare;

  ~Impl() { stopWorkers(); }

  void stopWorkers() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
      todo.clear();
    }
    work.notify_all();
    for (std::thread& t : workers) t.join();
    workers.clear();
  }

  void workerLoop() {
    Compressor comp;
    std::unique_lock<std::mutex> lk(mu);
    while (true) {
      work.wait(lk, [this] { return stop || !todo.empty(); });
      if (stop) return;
      Block* b = todo.front();
      todo.pop_front();
      lk.unlock();
      compressBlock(comp.c, *b);
      lk.lock();
      b->done = true;
      finished.notify_all();
    }
  }

  // Starts the workers once; false when there are none (one core, or no
  // thread could start): blocks are then compressed on the caller's thread.
  bool haveWorkers() {
    if (!workersTried) {
      workersTried = true;
      const size_t n = std::min<size_t>(usableCores(), 8);
      if (n > 1) {
        try {
          for (size_t i = 0; i < n; ++i) workers.emplace_back([this] { workerLoop(); });
        } catch (const std::system_error&) {
        }
      }
    }
    return !workers.empty();
  }

  Status fail(Error e) {
    if (!err) err = std::move(e);
    return Fail(*err);
  }

  Status writeHeader() {
    if (headerOut) return {};
    headerOut = true;
    if (auto st = dst->Write(kHeader); !st) return fail(st.error());
    return {};
  }

  // Hands on the gathered input as a block.
  Status submit(bool last) {
    auto b = std::make_unique<Block>();
    b->in = std::move(pending);
    pending = std::string();
    if (!spare.empty()) {
      pending = std::move(spare.back());
      spare.pop_back();
      pending.clear();
    }
    b->last = last;
    // A single block (a small output) is not worth a thread.
    if ((last && workers.empty()) || !haveWorkers()) {
      if (!own) own.emplace();
      compressBlock(own->c, *b);
      b->done = true;
      blocks.push_back(std::move(b));
    } else {
      {
        std::lock_guard<std::mutex> lk(mu);
        todo.push_back(b.get());
        blocks.push_back(std::move(b));
      }
      work.notify_one();
    }
    return drain(last ? 0 : 2 * workers.size() + 2);
  }

  // Writes the finished blocks at the front, waiting for them while more
  // than `keep` are on hand.
  Status drain(size_t keep) {
    while (!blocks.empty()) {
      Block& b = *blocks.front();
      {
        std::unique_lock<std::mutex> lk(mu);
        if (!b.done) {
          if (blocks.size() <= keep) break;
          finished.wait(lk, [&b] { return b.done; });
        }
      }
      if (!err) {
        if (b.out.empty()) {
          (void)fail(gzipError("gzip: deflate failed"));
        } else if (auto st = dst->Write(b.out); !st) {
          (void)fail(st.error());
        }
        crc = static_cast<uint32_t>(crc32_combine(crc, b.crc, static_cast<z_off_t>(b.size)));
        total += b.size;
      }
      if (spare.size() < 2 * workers.size() + 4) spare.push_back(std::move(b.in));
      blocks.pop_front();
    }
    if (err) return Fail(*err);
    return {};
  }
};

GzipWriter::GzipWriter(Writer& dst) : impl_(std::make_unique<Impl>()) {
  impl_->dst = &dst;
}

GzipWriter::~GzipWriter() = default;

Status GzipWriter::Write(std::string_view data) {
  Impl& m = *impl_;
  if (m.closed) return Fail(gzipError("gzip: write after close"));
  if (m.err) return Fail(*m.err);
  if (auto st = m.writeHeader(); !st) return st;
  while (!data.empty()) {
    if (m.pending.capacity() < kBlockSize) m.pending.reserve(kBlockSize);
    const size_t k = std::min(data.size(), kBlockSize - m.pending.size());
    m.pending.append(data.data(), k);
    data.remove_prefix(k);
    if (m.pending.size() == kBlockSize) {
      if (auto st = m.submit(false); !st) return st;
    }
  }
  return {};
}

Status GzipWriter::WriteParts(std::span<const std::string_view> parts) {
  for (std::string_view p : parts) {
    if (auto st = Write(p); !st) return st;
  }
  return {};
}

Status GzipWriter::Close() {
  Impl& m = *impl_;
  if (m.closed) return m.err ? Status(Fail(*m.err)) : Status();
  m.closed = true;
  if (m.err) return Fail(*m.err);
  Status st = m.writeHeader();
  if (st) st = m.submit(true);
  m.stopWorkers();
  if (!st) return st;
  char trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<char>(m.crc >> (8 * i));
    trailer[4 + i] = static_cast<char>(m.total >> (8 * i));
  }
  if (auto w = m.dst->Write(std::string_view(trailer, 8)); !w) return m.fail(w.error());
  return {};
}

}  // namespace plumet
