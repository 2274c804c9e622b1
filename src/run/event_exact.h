// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "run/event.h"

// Pieces of event-line decoding shared by the fast decoder and the exact
// one. The exact decoder follows Go's encoding/json to the letter (grammar,
// nesting limit, string replacement rules, key matching, value types) and
// decides every line the fast parser does not accept.
namespace plumet::eventjson {

enum Field : int { kTime, kAction, kPackage, kTest, kElapsed, kOutput, kFailedBuild, kNoField };

// The field a JSON key fills: an exact name first, then a case-insensitive
// match; kNoField for other keys.
Field matchField(std::string_view key);

inline bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A valid JSON number text as the nearest double; nullopt when it overflows
// (an underflow gives zero, as Go's ParseFloat does).
std::optional<double> parseNumber(std::string_view text);

// Sets one of the text fields of `ev`.
void setText(EventView& ev, Field f, std::string_view s);

// Decodes `line` exactly as Go would into `out`; unescaped texts go to `buf`
// (cleared first), `stack` is scratch space. Views in `out` point into `buf`
// or `line`.
Status decodeExact(std::string_view line, std::string& buf, std::vector<char>& stack,
                   EventView& out);

}  // namespace plumet::eventjson
