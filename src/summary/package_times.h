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

// The most a times file may hold, and decompress to.
inline constexpr size_t kMaxTimesBytes = size_t{1} << 30;

// Reads the summary at `path`, plain or gzip-compressed (told by its first
// bytes, whatever its name). nullopt when no file is there, and when it is
// not a regular file (a pipe, a device), which `skipped` (when given) then
// says; any other failure, a file or its decompressed text over `maxBytes`
// included, is an error whose text starts with the path.
Result<std::optional<PackageSeconds>> ReadPackageTimes(const std::string& path,
                                                       std::string* skipped = nullptr,
                                                       size_t maxBytes = kMaxTimesBytes);

}  // namespace plumet
