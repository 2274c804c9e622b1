// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Small writers for the server's pages and JSON answers. Every text that came
// from a document goes through Esc (HTML) or JSONStr (JSON).
namespace plumet::server {

// `s` with & < > " ' as character references; invalid UTF-8 as U+FFFD.
std::string Esc(std::string_view s);
// `s` percent-encoded for a URL query value or path segment.
std::string URLEncode(std::string_view s);
// `s` as a JSON string in the summary document's escaping.
std::string JSONStr(std::string_view s);
// Microseconds as seconds text, e.g. "1.234s", "0.005s".
std::string Seconds(int64_t us);
// The first 10 characters of a commit hash, or "-" when empty.
std::string ShortHash(std::string_view h);

// The page around `body`: title, navigation for `project` (empty: none),
// inline style. `title` is escaped here.
std::string Page(std::string_view title, std::string_view project, std::string_view body);

// One bar of a chart: its height value, colour class and hover text and link
// (both escaped here; link may be empty).
struct Bar {
  double value = 0;
  std::string cls;  // pass, fail, flaky, skip, none, broken
  std::string title;
  std::string href;
};
// An inline SVG bar chart, oldest bar left; `unit` labels the top value.
std::string BarChart(const std::vector<Bar>& bars, std::string_view unit);

}  // namespace plumet::server
