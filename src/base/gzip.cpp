// SPDX-License-Identifier: MIT
//
// gzip streams over zlib. The reader runs inflate in gzip mode member after
// member; its error texts follow Go's compress/gzip ("gzip: invalid header",
// "gzip: invalid checksum", "flate: corrupt input before offset N",
// "unexpected EOF", "EOF"), which is what users of the Go toolchain know.
#include "base/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

namespace plumet {
namespace {

constexpr size_t kBufSize = 256 * 1024;

Bytef* bytes(const char* p) {
  return reinterpret_cast<Bytef*>(const_cast<char*>(p));
}

Error gzipError(std::string msg) {
  return Error(ErrorKind::io, std::move(msg));
}

// zlib's messages for a bad header and for a bad trailer; every other data
// error is damage inside the compressed data.
Error dataError(const z_stream& zs, uint64_t offset) {
  std::string_view msg = zs.msg != nullptr ? zs.msg : "";
  if (msg == "incorrect header check" || msg == "unknown compression method" ||
      msg == "unknown header flags set" || msg == "header crc mismatch") {
    return gzipError("gzip: invalid header");
  }
  if (msg == "incorrect data check" || msg == "incorrect length check") {
    return gzipError("gzip: invalid checksum");
  }
  return gzipError("flate: corrupt input before offset " + std::to_string(offset));
}

}  // namespace

struct GzipReader::Impl {
  Reader* src = nullptr;
  z_stream zs{};
  bool zsReady = false;
  std::vector<char> in = std::vector<char>(kBufSize);
  bool srcEOF = false;
  bool memberEnded = false;
  bool done = false;
  std::optional<Error> err;

  ~Impl() {
    if (zsReady) inflateEnd(&zs);
  }

  // Refills the input buffer when it is empty; at the source's end sets
  // srcEOF and leaves it empty.
  Status fill() {
    if (zs.avail_in > 0 || srcEOF) return {};
    auto n = src->Read(std::span<char>(in.data(), in.size()));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      srcEOF = true;
      return {};
    }
    zs.next_in = bytes(in.data());
    zs.avail_in = static_cast<uInt>(*n);
    return {};
  }
};

Result<std::unique_ptr<GzipReader>> GzipReader::Open(Reader& src) {
  auto impl = std::make_unique<Impl>();
  impl->src = &src;
  z_stream& zs = impl->zs;
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail(gzipError("gzip: out of memory"));
  impl->zsReady = true;

  if (auto s = impl->fill(); !s) return Fail(s.error());
  if (zs.avail_in == 0) return Fail(gzipError("EOF"));

  // Run inflate with no room for output: it parses the member header and
  // stops before producing any data.
  gz_header head{};
  inflateGetHeader(&zs, &head);
  char none = 0;
  while (true) {
    zs.next_out = bytes(&none);
    zs.avail_out = 0;
    int ret = inflate(&zs, Z_NO_FLUSH);
    // Damage past the header is Read's to report (inflate repeats it).
    if (head.done == 1) break;  // -1: not a gzip header at all
    if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT) return Fail(dataError(zs, zs.total_in));
    if (ret == Z_MEM_ERROR) return Fail(gzipError("gzip: out of memory"));
    if (zs.avail_in == 0) {
      if (auto s = impl->fill(); !s) return Fail(s.error());
      if (zs.avail_in == 0) return Fail(gzipError("unexpected EOF"));
    }
  }
  return std::unique_ptr<GzipReader>(new GzipReader(std::move(impl)));
}

GzipReader::GzipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GzipReader::~GzipReader() = default;

Result<size_t> GzipReader::Read(std::span<char> buf) {
  Impl& m = *impl_;
  z_stream& zs = m.zs;
  if (m.err) return Fail(*m.err);
  if (m.done || buf.empty()) return 0;
  size_t cap = std::min<size_t>(buf.size(), UINT_MAX);
  while (true) {
    if (m.memberEnded) {
      // Another member follows unless the input ends here.
      if (auto s = m.fill(); !s) {
        m.err = s.error();
        return Fail(s.error());
      }
      if (zs.avail_in == 0) {
        m.done = true;
        return 0;
      }
      inflateReset(&zs);
      m.memberEnded = false;
    }
    if (auto s = m.fill(); !s) {
      m.err = s.error();
      return Fail(s.error());
    }
    zs.next_out = bytes(buf.data());
    zs.avail_out = static_cast<uInt>(cap);
    int ret = inflate(&zs, Z_NO_FLUSH);
    size_t produced = cap - zs.avail_out;
    switch (ret) {
      case Z_STREAM_END:
        m.memberEnded = true;
        break;
      case Z_OK:
        break;
      case Z_BUF_ERROR:  // no progress possible: more input needed
        if (zs.avail_in > 0) {
          m.err = dataError(zs, zs.total_in);
        } else if (m.srcEOF) {
          m.err = gzipError("unexpected EOF");
        }
        break;
      case Z_MEM_ERROR:
        m.err = gzipError("gzip: out of memory");
        break;
      default:
        m.err = dataError(zs, zs.total_in);
        break;
    }
    if (produced > 0) return produced;  // a pending error comes with the next call
    if (m.err) return Fail(*m.err);
    if (ret == Z_OK && zs.avail_in == 0 && m.srcEOF) {
      m.err = gzipError("unexpected EOF");
      return Fail(*m.err);
    }
  }
}

}  // namespace plumet
