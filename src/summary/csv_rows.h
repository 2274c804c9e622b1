// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The rows of the CSV summary.
namespace plumet {

// Appends what starts every row of package `pkg`: its field and a comma.
void AppendStatsRowPrefix(std::string& out, std::string_view pkg);

// Appends one row of the CSV summary: `prefix` (see AppendStatsRowPrefix),
// the test's name and result fields, its seconds and a line feed.
void AppendStatsRow(std::string& out, std::string_view prefix, std::string_view name,
                    std::string_view result, double seconds);

// Appends `v` as printf's "%0.3f" does, cut at 63 bytes.
void AppendSeconds(std::string& out, double v);
// The same text in `buf`; returns its length.
size_t FormatSeconds(char (&buf)[64], double v);

}  // namespace plumet
