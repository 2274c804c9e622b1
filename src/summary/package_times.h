// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// Package times read back from earlier summaries, the CSV summary or the JSON
// summary document, as the tool writes them.
namespace plumet {

// Package path → seconds: the sum of the times of the package's top-level
// tests (a subtest counts only when its root test has no entry of its own),
// as the analysis sums them.
using PackageSeconds = std::map<std::string, double>;

// Reads a CSV summary, or one or more JSON summary documents one after
// another, from `text`. A package found in several documents gets the mean
// of their times. The error says what is wrong and where (a line of the CSV,
// a document of the JSON).
Result<PackageSeconds> ParsePackageTimes(std::string_view text);

// Reads the summary at `path`, plain or gzip-compressed (told by its first
// bytes, whatever its name). nullopt when no file is there; any other
// failure is an error whose text starts with the path.
Result<std::optional<PackageSeconds>> ReadPackageTimes(const std::string& path);

}  // namespace plumet
