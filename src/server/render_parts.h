// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/instant.h"
#include "server/points.h"
#include "server/store.h"

// Pieces the pages and JSON answers share: times, links, run and test
// members, lists and the selectors of branch and kind.
namespace plumet::server {

// RFC 3339 with nanoseconds; "?" for a time that cannot be written.
std::string TimeText(const Instant& t);
// "2024-05-01 10:00:00" in the time's own offset; "-" for the zero time.
std::string TimeShort(const Instant& t);

// "/p/NAME".
std::string ProjectURL(std::string_view project);
// `path` with the query `params` (values percent-encoded), escaped for an
// HTML attribute.
std::string Href(std::string_view path,
                 const std::vector<std::pair<std::string_view, std::string_view>>& params);
// The page of package `package`'s history (not escaped).
std::string PackageURL(std::string_view project, std::string_view package);

// Links, their texts escaped.
std::string TestLink(std::string_view project, const TestRow& t);
std::string RunLink(std::string_view project, int64_t id);
std::string PackageLink(std::string_view project, std::string_view package);

// JSON members and objects.
std::string RunObjectJSON(const RunRow& r);
std::string TestMembersJSON(const TestRow& t);
// "all" for any kind, else its name.
const char* KindJSON(RunKind k);

// Appends `items` to `out` as a JSON array, each written by `each(out, item)`.
template <typename T, typename F>
void AppendJSONList(std::string& out, const std::vector<T>& items, F&& each) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    each(out, items[i]);
  }
  out += ']';
}

// "Runs: all | live | backtest" with the current kind in bold; each link is
// `path` with `keep` and its kind. `allIsDefault`: the "all" link leaves the
// kind out (else it says kind=all).
std::string KindLinks(std::string_view path,
                      const std::vector<std::pair<std::string_view, std::string_view>>& keep,
                      RunKind current, bool allIsDefault);

}  // namespace plumet::server
