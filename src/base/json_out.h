// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace plumet {

// The two JSON string forms the tool writes: the summary document's, and the
// JSON log records' (no HTML escaping, \b and \f as \u0008 and \u000c).
enum class JSONStringStyle { Document, Log };

// Appends `s` as a JSON string. Document form: quotes, \" and \\; \b \f \n \r
// \t; other controls below U+0020 as \u00xx (lowercase hex); '<' '>' '&' as
// \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029; each byte that is
// not part of valid UTF-8 as \ufffd. Log form: the same without the HTML
// escapes and with \b and \f written as \u0008 and \u000c.
void AppendJSONString(std::string& out, std::string_view s,
                      JSONStringStyle style = JSONStringStyle::Document);

// Appends a double as a JSON number: the shortest decimal text that reads
// back to the same value, plain from 1e-6 up to below 1e21 (0, 0.25, 0.000001),
// exponent form otherwise with no leading zero in a negative exponent
// (5e-7, 1e-9, 1e+21). NaN and infinities are not valid JSON; the caller
// never passes them (the function writes 0 then).
void AppendJSONNumber(std::string& out, double v);

}  // namespace plumet
