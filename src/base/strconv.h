// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

// Go's strconv readers of integers and boolean words, with its error texts.
namespace plumet {

// Reads a decimal integer as Go's strconv.ParseInt(s, 10, bitSize) does: an
// optional sign, then the digits 0-9 only (no blank, underscore or base
// prefix), within the signed range of `bitSize` bits (2..64). Errors read
// "strconv.<func>: parsing <s quoted>: invalid syntax" or "...: value out of
// range"; `func` names the Go function the caller stands for ("Atoi" for
// strconv.Atoi). A text with any bad character is invalid syntax, also when
// its digits alone would be out of range.
Result<int64_t> ParseInt(std::string_view s, int bitSize, std::string_view func = "ParseInt");

// Parses a boolean word after Unicode lower-casing: "1", "t", "true" give
// true; "0", "f", "false" give false; anything else is ErrBadBool.
Result<bool> parseBool(std::string_view x);

}  // namespace plumet
