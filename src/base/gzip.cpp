// SPDX-License-Identifier: MIT
//
// The gzip reader: member headers and trailers are read here, the deflate
// data of each member is inflated by ISA-L's igzip. Its error texts follow
// Go's compress/gzip ("gzip: invalid header", "gzip: invalid checksum",
// "flate: corrupt input before offset N", "unexpected EOF", "EOF"), which is
// what users of the Go toolchain know. The header is read in the same steps
// as zlib reads it, so that a short or a wrong one gives the same error.
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/gzip.h"

namespace plumet {
namespace {

constexpr size_t kBufSize = 256 * 1024;
// igzip's bit buffer may hold up to 8 bytes past the end of a member's data;
// the last bytes read are kept in front of each new read so that reading can
// go on from there.
constexpr size_t kKeep = 64;
constexpr size_t kSlotSize = size_t{1} << 19;
constexpr size_t kSlots = 4;

Error gzipError(std::string msg) {
  return Error(ErrorKind::io, std::move(msg));
}

Error unexpectedEOF() {
  return gzipError("unexpected EOF");
}

// Header flags.
constexpr uint8_t kFHCRC = 2, kFEXTRA = 4, kFNAME = 8, kFCOMMENT = 16;

// The decompression itself, member after member, on the thread that calls
// Produce.
class Inflater {
 public:
  explicit Inflater(Reader& src) : src_(src), state_(std::make_unique<inflate_state>()) {}

  // Reads the first member's header: "EOF" for an empty source.
  Status Start() {
    if (auto s = fill(); !s) return s;
    if (pos_ == end_) return Fail(gzipError("EOF"));
    return readHeader();
  }

  // Up to buf.size() bytes of data, 0 at the end; an error once the data
  // before it has been returned. Errors stick.
  Result<size_t> Produce(std::span<char> buf) {
    if (err_) return Fail(*err_);
    if (done_ || buf.empty()) return 0;
    const auto cap = static_cast<uint32_t>(std::min<size_t>(buf.size(), UINT32_MAX));
    while (true) {
      Status st;
      if (stage_ == Stage::trailer) {
        st = readTrailer();
      } else if (stage_ == Stage::between) {
        // Another member follows unless the input ends here.
        st = fill();
        if (st && pos_ == end_) {
          done_ = true;
          return 0;
        }
        if (st) st = readHeader();
      } else {
        auto n = inflateSome(buf.data(), cap);
        if (n && *n > 0) return *n;  // a pending error comes with the next call
        if (!n) st = Fail(n.error());
      }
      if (!st) {
        err_ = st.error();
        return Fail(*err_);
      }
    }
  }

 private:
  enum class Stage { body, trailer, between };

  // Refills the input when it is used up, keeping its last bytes in front;
  // at the source's end leaves it empty.
  Status fill() {
    if (pos_ < end_ || srcEOF_) return {};
    const size_t keep = std::min(end_, kKeep);
    std::memmove(in_.data(), in_.data() + end_ - keep, keep);
    pos_ = end_ = keep;
    auto n = src_.Read(std::span<char>(in_.data() + keep, in_.size() - keep));
    if (!n) return Fail(n.error());
    if (*n == 0) srcEOF_ = true;
    end_ += *n;
    return {};
  }

  // The next `n` (at most 4) header or trailer bytes, little-endian, added to
  // the header CRC.
  Result<uint32_t> take(size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (auto s = fill(); !s) return Fail(s.error());
      if (pos_ == end_) return Fail(unexpectedEOF());
      const auto b = static_cast<uint8_t>(in_[pos_++]);
      headCrc_ = static_cast<uint32_t>(crc32(headCrc_, &b, 1));
      v |= uint32_t{b} << (8 * i);
    }
    memberIn_ += n;
    return v;
  }

  // Skips a zero-terminated field.
  Status skipString() {
    while (true) {
      auto b = take(1);
      if (!b) return Fail(b.error());
      if (*b == 0) return {};
    }
  }

  Status readHeader() {
    headCrc_ = 0;
    memberIn_ = 0;
    auto invalid = [] { return Fail(gzipError("gzip: invalid header")); };
    auto magic = take(2);
    if (!magic) return Fail(magic.error());
    if (*magic != 0x8b1f) return invalid();
    auto methodFlags = take(2);
    if (!methodFlags) return Fail(methodFlags.error());
    const uint32_t flags = *methodFlags >> 8;
    if ((*methodFlags & 0xff) != 8 || (flags & 0xe0) != 0) return invalid();
    if (auto t = take(4); !t) return Fail(t.error());  // modification time
    if (auto t = take(2); !t) return Fail(t.error());  // extra flags, system
    if (flags & kFEXTRA) {
      auto len = take(2);
      if (!len) return Fail(len.error());
      for (uint32_t i = 0; i < *len; ++i) {
        if (auto t = take(1); !t) return Fail(t.error());
      }
    }
    if (flags & kFNAME) {
      if (auto s = skipString(); !s) return s;
    }
    if (flags & kFCOMMENT) {
      if (auto s = skipString(); !s) return s;
    }
    if (flags & kFHCRC) {
      const uint32_t want = headCrc_ & 0xffff;
      auto got = take(2);
      if (!got) return Fail(got.error());
      if (*got != want) return invalid();
    }
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP_NO_HDR;
    stage_ = Stage::body;
    return {};
  }

  Status readTrailer() {
    auto crc = take(4);
    if (!crc) return Fail(crc.error());
    auto size = take(4);
    if (!size) return Fail(size.error());
    if (*crc != state_->crc || *size != state_->total_out) {
      return Fail(gzipError("gzip: invalid checksum"));
    }
    stage_ = Stage::between;
    return {};
  }

  Result<size_t> inflateSome(char* out, uint32_t cap) {
    if (auto s = fill(); !s) return Fail(s.error());
    inflate_state& st = *state_;
    st.next_in = reinterpret_cast<uint8_t*>(in_.data() + pos_);
    st.avail_in = static_cast<uint32_t>(end_ - pos_);
    st.next_out = reinterpret_cast<uint8_t*>(out);
    st.avail_out = cap;
    const int ret = isal_inflate(&st);
    const auto at = static_cast<size_t>(reinterpret_cast<char*>(st.next_in) - in_.data());
    memberIn_ += at - pos_;
    const bool moved = at != pos_;
    pos_ = at;
    const size_t produced = cap - st.avail_out;
    // Whole bytes igzip holds in its bit buffer, not decoded yet.
    const auto held = static_cast<size_t>(st.read_in_length / 8);
    if (ret != ISAL_DECOMP_OK) {
      err_ = gzipError("flate: corrupt input before offset " + std::to_string(memberIn_ - held));
    } else if (st.block_state == ISAL_BLOCK_FINISH) {
      // What it holds past the end of the data is the trailer and beyond:
      // read again from here (the bytes are still in front of pos_).
      pos_ -= held;
      memberIn_ -= held;
      stage_ = Stage::trailer;
    } else if (!moved && produced == 0) {
      // No progress: the source ended inside the member, or the data is
      // such that igzip cannot go on.
      if (pos_ == end_) {
        err_ = unexpectedEOF();
      } else {
        err_ = gzipError("flate: corrupt input before offset " + std::to_string(memberIn_ - held));
      }
    }
    if (produced > 0 || !err_) return produced;
    return Fail(*err_);
  }

  Reader& src_;
  std::unique_ptr<inflate_state> state_;
  std::vector<char> in_ = std::vector<char>(kKeep + kBufSize);
  size_t pos_ = 0, end_ = 0;  // the unread input
  bool srcEOF_ = false;
  Stage stage_ = Stage::body;
  uint32_t headCrc_ = 0;
  uint64_t memberIn_ = 0;  // input bytes of this member so far
  bool done_ = false;
  std::optional<Error> err_;
};

}  // namespace

// With its own thread, the reader keeps up to kSlots slots of data ahead of
// the caller; the thread fills them, Read empties them in turn.
struct GzipReader::Impl {
  Inflater inf;

  struct Slot {
    std::vector<char> data = std::vector<char>(kSlotSize);
    size_t size = 0;
  };
  std::mutex mu;
  std::condition_variable filled, emptied;
  std::deque<std::unique_ptr<Slot>> ready;  // filled, in order
  std::vector<std::unique_ptr<Slot>> spare;
  bool finished = false;      // the thread has put its last slot
  std::optional<Error> tail;  // what ended it: an error, or none at the end
  bool stop = false;
  std::thread thread;  // last: it uses the rest
  // The slot being read, owned by the caller's thread.
  std::unique_ptr<Slot> cur;
  size_t curPos = 0;

  explicit Impl(Reader& src) : inf(src) {}
  ~Impl() {
    {
      std::lock_guard<std::mutex> lk(mu);
      stop = true;
    }
    emptied.notify_all();
    if (thread.joinable()) thread.join();
  }

  void run() {
    while (true) {
      std::unique_ptr<Slot> s;
      {
        std::unique_lock<std::mutex> lk(mu);
        emptied.wait(lk, [this] { return stop || ready.size() < kSlots; });
        if (stop) return;
        if (!spare.empty()) {
          s = std::move(spare.back());
          spare.pop_back();
        }
      }
      if (!s) s = std::make_unique<Slot>();
      s->size = 0;
      std::optional<Error> err;
      bool end = false;
      while (s->size < s->data.size()) {
        auto n = inf.Produce(std::span<char>(s->data.data() + s->size, s->data.size() - s->size));
        if (!n) {
          err = n.error();
          break;
        }
        if (*n == 0) {
          end = true;
          break;
        }
        s->size += *n;
      }
      std::lock_guard<std::mutex> lk(mu);
      if (s->size > 0) ready.push_back(std::move(s));
      if (err || end) {
        finished = true;
        tail = std::move(err);
        filled.notify_all();
        return;
      }
      filled.notify_all();
    }
  }

  Result<size_t> read(std::span<char> buf) {
    size_t got = 0;
    while (got < buf.size()) {
      if (cur && curPos < cur->size) {
        const size_t k = std::min(buf.size() - got, cur->size - curPos);
        std::memcpy(buf.data() + got, cur->data.data() + curPos, k);
        curPos += k;
        got += k;
        continue;
      }
      std::unique_lock<std::mutex> lk(mu);
      if (cur) {
        spare.push_back(std::move(cur));
        emptied.notify_all();
      }
      // What is there is returned at once; only an empty read waits.
      if (ready.empty() && (finished || got > 0)) break;
      filled.wait(lk, [this] { return !ready.empty() || finished; });
      if (ready.empty()) break;
      cur = std::move(ready.front());
      ready.pop_front();
      curPos = 0;
    }
    if (got > 0) return got;
    std::lock_guard<std::mutex> lk(mu);
    if (tail) return Fail(*tail);
    return 0;
  }
};

Result<std::unique_ptr<GzipReader>> GzipReader::Open(Reader& src, bool ownThread) {
  auto impl = std::make_unique<Impl>(src);
  if (auto s = impl->inf.Start(); !s) return Fail(s.error());
  if (ownThread) {
    try {
      impl->thread = std::thread([p = impl.get()] { p->run(); });
    } catch (const std::system_error&) {
    }
  }
  return std::unique_ptr<GzipReader>(new GzipReader(std::move(impl)));
}

GzipReader::GzipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GzipReader::~GzipReader() = default;

Result<size_t> GzipReader::Read(std::span<char> buf) {
  Impl& m = *impl_;
  if (buf.empty()) return 0;
  if (!m.thread.joinable()) return m.inf.Produce(buf);
  return m.read(buf);
}

}  // namespace plumet
