// SPDX-License-Identifier: MIT
// The event's side of decoding: keys matched to fields as Go's encoding/json
// matches them to struct fields, and the value types each field accepts.
#include "run/event_fields.h"

#include <charconv>

#include <fmt/format.h>

#include "base/instant.h"

namespace plumet::eventjson {

namespace {

constexpr std::string_view kFieldNames[] = {"Time",    "Action", "Package",    "Test",
                                            "Elapsed", "Output", "FailedBuild"};

// Case-insensitive key match as Go's decoder does it for these ASCII names:
// ASCII letters in either case, and the two non-ASCII runes that fold to
// ASCII letters (KELVIN SIGN for k, LATIN SMALL LETTER LONG S for s).
bool foldEqual(std::string_view name, std::string_view key) {
  size_t j = 0;
  for (char nb : name) {
    if (j >= key.size()) return false;
    unsigned char kb = static_cast<unsigned char>(key[j]);
    if (kb < 0x80) {
      if ((kb | 0x20) != (static_cast<unsigned char>(nb) | 0x20)) return false;
      j++;
      continue;
    }
    char lower = static_cast<char>(nb | 0x20);
    if (lower == 'k' && key.substr(j, 3) == "\xE2\x84\xAA") {
      j += 3;
    } else if (lower == 's' && key.substr(j, 2) == "\xC5\xBF") {
      j += 2;
    } else {
      return false;
    }
  }
  return j == key.size();
}

bool startsNumber(char c) {
  return c == '-' || (c >= '0' && c <= '9');
}

}  // namespace

Field matchField(std::string_view key) {
  // Exact names first, by length: nearly every key of a real stream is one,
  // and the folded comparison below is only for the rest.
  switch (key.size()) {
    case 4:
      if (key == "Time") return kTime;
      if (key == "Test") return kTest;
      break;
    case 6:
      if (key == "Action") return kAction;
      if (key == "Output") return kOutput;
      break;
    case 7:
      if (key == "Package") return kPackage;
      if (key == "Elapsed") return kElapsed;
      break;
    case 11:
      if (key == "FailedBuild") return kFailedBuild;
      break;
    default:
      break;
  }
  for (int f = 0; f < kNoField; f++) {
    if (foldEqual(kFieldNames[f], key)) return static_cast<Field>(f);
  }
  return kNoField;
}

std::optional<double> parseNumber(std::string_view text) {
  // from_chars rounds to the nearest double, as Go's ParseFloat does, but
  // reports overflow and underflow alike as out of range.
  double d = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec == std::errc()) return d;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: tell overflow from underflow by the decimal exponent of
  // the first significant digit.
  bool neg = text[0] == '-';
  std::string_view m = text.substr(neg ? 1 : 0);
  size_t e = m.find_first_of("eE");
  std::string_view mant = m.substr(0, e);
  long long exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view es = m.substr(e + 1);
    bool eneg = !es.empty() && es[0] == '-';
    if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
    long long v = 0;
    // Any exponent this large decides the outcome; stopping keeps v in range.
    for (char ch : es) {
      v = v * 10 + (ch - '0');
      if (v > 1000000000) break;
    }
    exp10 = eneg ? -v : v;
  }
  // The position of the first significant digit relative to the decimal
  // point: positive in the integer part, zero or negative in the fraction.
  size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  long long pos;
  if (ip.find_first_not_of('0') != std::string_view::npos) {
    pos = static_cast<long long>(ip.size() - ip.find_first_not_of('0'));
  } else {
    std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
    size_t nz = fp.find_first_not_of('0');
    pos = nz == std::string_view::npos ? -1000000000 : -static_cast<long long>(nz);
  }
  if (pos + exp10 <= 0) return neg ? -0.0 : 0.0;
  return std::nullopt;
}

void setText(EventView& ev, Field f, std::string_view s) {
  switch (f) {
    case kAction:
      ev.Action = s;
      break;
    case kPackage:
      ev.Package = s;
      break;
    case kTest:
      ev.Test = s;
      break;
    case kOutput:
      ev.Output = s;
      break;
    case kFailedBuild:
      ev.FailedBuild = s;
      break;
    default:
      break;
  }
}

std::string valueKind(char first) {
  switch (first) {
    case '"':
      return "string";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

std::optional<std::string> setField(EventView& ev, Field f, const ScannedValue& v) {
  if (v.first == 'n') {
    // A null makes the optional fields absent again and leaves a text as it
    // was.
    if (f == kTime) ev.Time.reset();
    if (f == kElapsed) ev.Elapsed.reset();
    return std::nullopt;
  }
  if (f == kTime) {
    if (v.first != '"') return "Time.UnmarshalJSON: input is not a JSON string";
    // The time is read from the raw text between the quotes, as Go does;
    // escapes are not interpreted there.
    auto t = ParseRFC3339(v.raw);
    if (!t) return fmt::format("parsing time \"{}\": {}", v.raw, t.error().message());
    ev.Time = *t;
    return std::nullopt;
  }
  if (f == kElapsed) {
    if (!startsNumber(v.first)) {
      return "json: cannot unmarshal " + valueKind(v.first) +
             " into Go struct field event.Elapsed of type float64";
    }
    auto d = parseNumber(v.text);
    if (!d) {
      return fmt::format(
          "json: cannot unmarshal number {} into Go struct field event.Elapsed of type float64",
          v.text);
    }
    ev.Elapsed = *d;
    return std::nullopt;
  }
  // Every other field is a Go string: only a JSON string fills it.
  if (v.first != '"') {
    return fmt::format("json: cannot unmarshal {} into Go struct field event.{} of type string",
                       valueKind(v.first), kFieldNames[f]);
  }
  setText(ev, f, v.text);
  return std::nullopt;
}

}  // namespace plumet::eventjson
