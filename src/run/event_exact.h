// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "run/event.h"

// The exact event-line decoder. It follows Go's encoding/json to the letter
// (grammar, nesting limit, string replacement rules, error texts) and decides
// every line the fast parser does not accept; what each member means for the
// event comes from the field rules.
namespace plumet::eventjson {

inline bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Decodes `line` exactly as Go would into `out`; unescaped texts go to `buf`
// (cleared first), `stack` is scratch space. Views in `out` point into `buf`
// or `line`.
Status decodeExact(std::string_view line, std::string& buf, std::vector<char>& stack,
                   EventView& out);

}  // namespace plumet::eventjson
