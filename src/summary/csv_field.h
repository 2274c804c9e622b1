// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace plumet {

// Appends one CSV field, enclosed in double quotes when it holds a comma, a
// double quote, CR or LF, starts with Unicode white space, or is exactly
// `\.`; inner double quotes are then doubled. Empty fields are never quoted.
void AppendCSVField(std::string& out, std::string_view f);

// Appends one CSV record: the fields separated by commas, then a line feed.
void AppendCSVRecord(std::string& out, std::span<const std::string_view> fields);

}  // namespace plumet
