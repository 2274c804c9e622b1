// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"

// Splitting text into lines the way every line reader of the tool does, as
// Go's bufio.Scanner with its default limit: a line ends at LF, a CR before
// the LF is dropped, a last line without LF counts, an empty rest after the
// last LF is no line, and a line longer than kMaxLine ends the reading.
namespace plumet {

// The longest line accepted, without its LF (a CR before the LF counts).
inline constexpr size_t kMaxLine = 65535;

// What NextLine found.
enum class LineStep {
  line,     // a line
  more,     // the line at `pos` is unfinished: more bytes are needed
  tooLong,  // the line at `pos` is longer than kMaxLine
  end,      // `buf` is used up and nothing follows
};

// Takes the line of `buf` that starts at `pos`. `final` says that no bytes
// follow `buf`, so that an unfinished rest is the last line. On `line`, sets
// `line` (without LF and trailing CR) and moves `pos` past the line and its
// LF; otherwise leaves both alone.
inline LineStep NextLine(std::string_view buf, size_t& pos, bool final, std::string_view& line) {
  if (pos >= buf.size()) return final ? LineStep::end : LineStep::more;
  const size_t nl = buf.find('\n', pos);
  const size_t end = nl == std::string_view::npos ? buf.size() : nl;
  // Checked before waiting for more bytes: a line already over the limit
  // cannot come back under it, so it is never read to its end.
  if (end - pos > kMaxLine) return LineStep::tooLong;
  if (nl == std::string_view::npos && !final) return LineStep::more;
  line = buf.substr(pos, end - pos);
  pos = nl == std::string_view::npos ? buf.size() : nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return LineStep::line;
}

// Calls `fn(line)` for each line of `text` until `fn` returns false. Returns
// `line` when `fn` stopped, `tooLong` at a line over kMaxLine (the lines
// before it were passed), else `end`.
template <typename Fn>
LineStep ForEachLine(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  std::string_view line;
  for (;;) {
    const LineStep st = NextLine(text, pos, true, line);
    if (st != LineStep::line) return st;
    if (!fn(line)) return LineStep::line;
  }
}

// The lines of a Reader, read in pieces as they are needed.
class LineReader {
 public:
  explicit LineReader(Reader& in) : in_(in) {}

  // The next line (valid until the next call), or nullopt once the input
  // has ended, failed to read, or reached a line over kMaxLine; the
  // unfinished line of a failed read is not returned.
  std::optional<std::string_view> Next();

 private:
  Reader& in_;
  std::string buf_;
  size_t pos_ = 0;  // start of the first line not yet returned
  bool eof_ = false;
  bool done_ = false;
};

}  // namespace plumet
