// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

// The colours of console text. Every member is empty when colour is off, so
// that text written with them is exactly the text without colour.
namespace plumet {

struct Palette {
  std::string_view fail;   // red
  std::string_view pass;   // green
  std::string_view skip;   // yellow
  std::string_view reset;  // back to the terminal's own colours

  bool On() const { return !reset.empty(); }
  static Palette Colors() { return {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[0m"}; }

  // `line` (ending in LF or not) with `color` around its text, the line end
  // left outside; `line` itself when colour is off or `color` is empty.
  std::string Paint(std::string_view color, std::string_view line) const {
    if (color.empty() || !On()) return std::string(line);
    std::string_view body = line;
    std::string_view end;
    if (body.ends_with('\n')) {
      body.remove_suffix(1);
      end = "\n";
    }
    if (body.ends_with('\r')) {
      body.remove_suffix(1);
      end = line.substr(body.size());
    }
    std::string out;
    out.reserve(line.size() + color.size() + reset.size());
    out.append(color).append(body).append(reset).append(end);
    return out;
  }

  // The colour of a line as `go test` prints it: "--- FAIL"/"FAIL" red,
  // "--- PASS"/"ok" green, "--- SKIP"/"?" yellow (leading blanks ignored);
  // empty for any other line.
  std::string_view ColorOfLine(std::string_view line) const {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string_view::npos) return {};
    line.remove_prefix(i);
    if (line.starts_with("--- FAIL") || line.starts_with("FAIL")) return fail;
    if (line.starts_with("--- PASS") || line.starts_with("ok ") || line.starts_with("ok\t") ||
        line.starts_with("PASS")) {
      return pass;
    }
    if (line.starts_with("--- SKIP") || line.starts_with("?   ")) return skip;
    return {};
  }
};

}  // namespace plumet
