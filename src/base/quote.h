// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace plumet {

// "%q": `s` in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \"
// for those characters, printable Unicode kept as is, other runes below
// U+10000 as \uXXXX and above as \UXXXXXXXX, control bytes below 0x80 as \xXX,
// and each byte that is not part of valid UTF-8 as \xXX (lowercase hex).
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace plumet
