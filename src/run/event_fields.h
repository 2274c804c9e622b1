// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "run/event.h"

// What the keys and values of an event line mean for the event, shared by the
// fast decoder and the exact one: which key fills which field, which JSON
// values a field takes, and Go's texts for the values it refuses.
namespace plumet::eventjson {

enum Field : int { kTime, kAction, kPackage, kTest, kElapsed, kOutput, kFailedBuild, kNoField };

// The field a JSON key fills: an exact name first, then a case-insensitive
// match; kNoField for other keys.
Field matchField(std::string_view key);

// A valid JSON number text as the nearest double; nullopt when it overflows
// (an underflow gives zero, as Go's ParseFloat does).
std::optional<double> parseNumber(std::string_view text);

// Sets one of the text fields of `ev`.
void setText(EventView& ev, Field f, std::string_view s);

// The kind of JSON value that starts with `first`, as Go's type errors name
// it ("string", "array", "bool" or "number").
std::string valueKind(char first);

// One member value, already checked against the JSON grammar.
struct ScannedValue {
  char first;             // its first byte, which tells its kind
  std::string_view text;  // a number's text, or a string's unescaped text
  std::string_view raw;   // a string's bytes between its quotes, unescaped
};

// Whether field `f` takes a string's unescaped text (the others use a
// string's raw bytes or refuse strings).
inline bool takesText(Field f) {
  return f != kTime && f != kElapsed && f != kNoField;
}

// Sets field `f` of `ev` from `v` the way Go's decoder fills the event
// struct. A value of the wrong type leaves the field as it was and returns
// Go's error text for it; the caller decides when that error counts.
std::optional<std::string> setField(EventView& ev, Field f, const ScannedValue& v);

}  // namespace plumet::eventjson
