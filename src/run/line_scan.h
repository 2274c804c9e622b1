// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/lines.h"
#include "run/event.h"

// Splits an event stream into lines and decodes each line. Big reads (a file,
// a decompressor) are decoded on a second thread while the caller's sink takes
// the lines before them; the sink always sees every line in stream order.
namespace plumet {

// Receives the lines of a stream, in order, on the thread that called
// ScanEventLines.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // `raw` is the line without its LF and a trailing CR. `ev` is the decoded
  // event (views valid during the call), or null when the line did not decode,
  // with `err` saying why.
  virtual Status Line(std::string_view raw, const EventView* ev, const Error* err) = 0;
  // Called between lines while the reading waits for lines being decoded on
  // another thread: does one short piece of work of the sink's own and
  // returns true, or returns false when it has none.
  virtual bool Idle() { return false; }
};

// Reads `in` to its end and hands every line to `sink`, a last line without
// LF included. Returns the sink's first failure at once (no further line is
// read or handed over). A read error, or a line longer than kMaxLine,
// ends the stream after every line before it was handed over: it is stored in
// `readErr` and the result is success.
Status ScanEventLines(Reader& in, LineSink& sink, std::optional<Error>& readErr);

}  // namespace plumet
