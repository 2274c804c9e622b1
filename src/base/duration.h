// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

namespace plumet {

// A span as compact duration text: "1h2m3.5s", "2m0s", "1.5s", "250ms",
// "1.5µs", "12ns", "0s", with a leading '-' for negative spans. Whole hours,
// minutes and seconds with the fraction of the second and no trailing zeros;
// below one second the largest of ms, µs, ns that keeps the integer part non-zero.
std::string FormatDuration(int64_t ns);

}  // namespace plumet
