// SPDX-License-Identifier: MIT
#include "server/html.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_out.h"

namespace plumet::server {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8Len(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0x41 is 1, 0xC3 is 2, 0xE2 is 3 and 0xF0 is 4. A
  // continuation byte such as 0x82 cannot start a sequence and gives 0. The size test that follows
  // must come before any later byte is read.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    // Each following byte must have the form 10xxxxxx.
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  // 0xC0 and 0xC1 could only encode ASCII in two bytes, an overlong form that UTF-8 forbids.
  if (n == 2 && c < 0xC2) return 0;
  if (n == 3) {
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    // Below 0xA0 the value would fit in two bytes.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    // These would be the surrogates U+D800 to U+DFFF, which are not characters.
    if (c == 0xED && c1 >= 0xA0) return 0;
  }
  if (n == 4) {
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    // Below 0x90 the value would fit in three bytes.
    if (c == 0xF0 && c1 < 0x90) return 0;
    // U+10FFFF, encoded F4 8F BF BF, is the last code point.
    if (c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) return 0;
  }
  return n;
}

}  // namespace

std::string Esc(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  // The loop has no step of its own, so each branch must advance i; `continue` inside the switch
  // goes on with this loop and skips the copying below.
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&quot;";
        ++i;
        continue;
      case '\'':
        out += "&#39;";
        ++i;
        continue;
      default:
        break;
    }
    const size_t n = utf8Len(s, i);
    // Only one byte is given up, so decoding resumes at the very next one: E2 82 followed by "A"
    // becomes two U+FFFD and then "A".
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    // Newline and tab pass through; the other control characters, carriage return included, are
    // replaced.
    if (n == 1 && u < 0x20 && c != '\n' && c != '\t') {
      out += "\xEF\xBF\xBD";  // control characters are not allowed in HTML text
    } else if (n == 1 && u == 0x7F) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string URLEncode(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Unsigned, so that bytes from 0x80 up format as two hex digits: "é" becomes %C3%A9. A slash
    // becomes %2F, which keeps a name within one path segment.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string JSONStr(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

std::string Seconds(int64_t us) {
  // Rounded to milliseconds, so 1234567 gives "1.235s" and 400 gives "0.000s".
  return fmt::format("{:.3f}s", static_cast<double>(us) / 1e6);
}

std::string ShortHash(std::string_view h) {
  if (h.empty()) return "-";
  // A hash shorter than 10 characters comes back whole, as substr stops at the end.
  return std::string(h.substr(0, 10));
}

// `body` is inserted as it stands, so the caller must have escaped the text in it.
std::string Page(std::string_view title, std::string_view project, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2048);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<link rel=\"icon\" href=\"data:,\"><title>";
  out += Esc(title);
  out +=
      " - plumet</title><style>"
      "body{font:14px/1.4 system-ui,sans-serif;margin:0;color:#222}"
      "header{background:#234;color:#fff;padding:.5em 1em}header a{color:#fff;margin-right:1em}"
      "main{padding:1em}table{border-collapse:collapse;margin:.5em 0}"
      "td,th{border-bottom:1px solid #ddd;padding:.2em .6em;text-align:left;vertical-align:top}"
      "td.n,th.n{text-align:right}.pass{color:#176f2c}.fail{color:#b3261e}.flaky{color:#a15c00}"
      ".skip{color:#666}.broken{color:#7a1d16;font-weight:bold}.backtest{color:#5a4fb0}"
      "pre{background:#f6f6f6;padding:.5em;overflow:auto;max-height:30em}"
      "svg rect.pass{fill:#3a9a4f}svg rect.fail{fill:#c9372c}svg rect.flaky{fill:#e39b2d}"
      "svg rect.broken{fill:#7a1d16}"
      "svg rect.skip,svg rect.none{fill:#999}code{font-size:13px}"
      "</style></head><body><header><a href=\"/\">plumet results</a>";
  if (!project.empty()) {
    // The encoded path holds no quotes, ampersands or angle brackets and can go into the
    // attributes without Esc.
    const std::string p = "/p/" + URLEncode(project);
    out += fmt::format(
        "<a href=\"{0}\">{1}</a><a href=\"{0}/flaky\">flaky</a><a href=\"{0}/slow\">slow</a>"
        "<a href=\"{0}/compare\">compare</a>",
        p, Esc(project));
  }
  out += "</header><main><h1>";
  out += Esc(title);
  out += "</h1>\n";
  out += body;
  out += "</main></body></html>\n";
  return out;
}

std::string BarChart(const std::vector<Bar>& bars, std::string_view unit) {
  const int w = 8, gap = 2, h = 120;
  double top = 0;
  // Starts from 0, so an empty or all-zero chart has top 0, which the division below checks for.
  for (const Bar& b : bars) top = std::max(top, b.value);
  // Each bar takes 10 units; the minimum of 40 applies to charts of up to 4 bars.
  const int width = std::max<int>(static_cast<int>(bars.size()) * (w + gap), 40);
  std::string out = fmt::format(
      "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height=\"{}\" "
      "role=\"img\"><text x=\"0\" y=\"10\" font-size=\"10\">{}</text>",
      width + 4, h + 14, Esc(fmt::format("max {:.3f} {}", top, unit)));
  int x = 2;
  for (const Bar& b : bars) {
    const double frac = top > 0 ? b.value / top : 0;
    // The tallest bar is 116 high and half its value gives 58; the minimum of 2 keeps a zero bar
    // visible and gives the pointer something to hover over.
    const int bh = std::max(2, static_cast<int>(frac * (h - 4)));
    std::string rect = fmt::format(
        "<rect class=\"{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"><title>{}</title></rect>",
        Esc(b.cls), x, h + 12 - bh, w, bh, Esc(b.title));
    if (!b.href.empty()) {
      // `rect` is finished markup with its texts already escaped, so escaping it again would show
      // it as text.
      out += fmt::format("<a href=\"{}\">{}</a>", Esc(b.href), rect);
    } else {
      out += rect;
    }
    x += w + gap;
  }
  out += "</svg>";
  return out;
}

}  // namespace plumet::server
