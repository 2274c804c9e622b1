// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plumet {

// A span as compact duration text: "1h2m3.5s", "2m0s", "1.5s", "250ms",
// "1.5µs", "12ns", "0s", with a leading '-' for negative spans. Whole hours,
// minutes and seconds with the fraction of the second and no trailing zeros;
// below one second the largest of ms, µs, ns that keeps the integer part non-zero.
std::string FormatDuration(int64_t ns);

// Reads a non-negative span written as Go writes one: "0", or numbers with a
// fraction and a unit each, "1h30m", "1.5s", "250ms", "10us", "10µs", "5ns".
// Returns nanoseconds.
Result<int64_t> ParseDuration(std::string_view text);

}  // namespace plumet
