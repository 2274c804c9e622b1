// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace plumet {

// Decompresses a gzip stream (RFC 1952) read from `src`, which must outlive
// it. Several concatenated members read as one stream. Open reads and checks
// the first member's header at once (an empty source fails with "EOF", a
// wrong one with "gzip: invalid header"); later damage (bad data, checksum or
// length mismatch, truncation: "unexpected EOF") is returned by Read.
// With `ownThread`, a thread of its own reads `src` and inflates ahead of
// Read, which waits only when nothing is ready: for sources whose reads
// always return (files); a pipe that may stay silent is read inline.
class GzipReader final : public Reader {
 public:
  static Result<std::unique_ptr<GzipReader>> Open(Reader& src, bool ownThread = true);
  ~GzipReader() override;
  Result<size_t> Read(std::span<char> buf) override;

 private:
  struct Impl;
  explicit GzipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Compresses into `dst` (which must outlive it) as one gzip member at level 6
// with the header 1f 8b 08 00 00 00 00 00 00 ff, which the first Write (or
// Close) writes at once. The data is compressed in blocks on all cores and
// reaches `dst` block by block; a failed write of `dst` is returned by the
// Write or Close that came upon it. Close writes the remaining data and the
// trailer; it must be called once, after the last Write.
class GzipWriter final : public Writer {
 public:
  explicit GzipWriter(Writer& dst);
  ~GzipWriter() override;
  Status Write(std::string_view data) override;
  // Compresses the parts in turn: the output is the same as for one Write
  // of them joined.
  Status WriteParts(std::span<const std::string_view> parts) override;
  Status Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plumet
