// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/instant.h"

namespace plumet {

// One decoded test2json event. Texts are empty when the key is absent or null.
struct event {
  std::optional<Instant> Time;
  std::string Action;
  std::string Package;
  std::string Test;
  std::optional<double> Elapsed;
  std::string Output;
  std::string FailedBuild;
};

// A read-only view of an event stored in an analysis; the views point into
// the analysis and live as long as it does.
struct EventView {
  std::optional<Instant> Time;
  std::string_view Action;
  std::string_view Package;
  std::string_view Test;
  std::optional<double> Elapsed;
  std::string_view Output;
  std::string_view FailedBuild;
};

// Identifies one test (one test key) of an analysis: 0..NumTests()-1 in the
// order the tests were first seen.
using TestId = uint32_t;

// The package path, the byte 0x1E and the test name.
std::string makeTestKey(std::string_view package, std::string_view test);

// Decodes event lines the way Go's encoding/json fills the event struct: one
// JSON value (an object or null) and nothing after it; keys matched to the
// fields case-insensitively with an exact match preferred; a repeated key
// overwrites, a null leaves the earlier value; a wrong value type, a "Time"
// that is not RFC 3339 or an "Elapsed" out of a double's range rejects the
// line. Invalid UTF-8 and lone surrogate escapes in strings become U+FFFD.
// One decoder holds one reusable parser; the views it fills point into the
// decoder or into the line and stay valid until the next call.
class EventDecoder {
 public:
  // Bytes that must be readable past the end of a line for it to be parsed
  // in place (no copy).
  static constexpr size_t kPadding = 64;

  EventDecoder();
  ~EventDecoder();
  EventDecoder(const EventDecoder&) = delete;
  EventDecoder& operator=(const EventDecoder&) = delete;

  // Decodes `line` (white space already trimmed) into `out`. `readable` is
  // how many bytes may be read from line.data(); with at least
  // line.size() + kPadding the line is parsed in place.
  Status Decode(std::string_view line, size_t readable, EventView& out);
  Status Decode(std::string_view line, EventView& out) { return Decode(line, line.size(), out); }

  // The exact decoder without the fast parser, used when the fast parser
  // rejects a line; exposed so both can be checked against each other.
  Status DecodeSlow(std::string_view line, EventView& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes one trimmed line into an owning event.
Result<event> DecodeEvent(std::string_view line);

}  // namespace plumet
