// SPDX-License-Identifier: MIT
#include "base/lines.h"

#include <span>

namespace plumet {

namespace {

// Bytes asked for per read.
constexpr size_t kReadSize = 16384;

}  // namespace

std::optional<std::string_view> LineReader::Next() {
  while (!done_) {
    std::string_view line;
    switch (NextLine(buf_, pos_, eof_, line)) {
      case LineStep::line:
        return line;
      case LineStep::tooLong:
      case LineStep::end:
        done_ = true;
        break;
      case LineStep::more: {
        // Lines already returned are dropped first, so the buffer holds at
        // most one unfinished line and the next read.
        buf_.erase(0, pos_);
        pos_ = 0;
        const size_t have = buf_.size();
        buf_.resize(have + kReadSize);
        Result<size_t> n = in_.Read(std::span<char>(buf_.data() + have, kReadSize));
        buf_.resize(have + (n ? *n : 0));
        if (!n) {
          done_ = true;
        } else if (*n == 0) {
          eof_ = true;
        }
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace plumet
