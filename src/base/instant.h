// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace plumet {

// `a` / `b` rounded toward negative infinity, where C++ rounds toward zero:
// splits a signed count (nanoseconds, seconds) into whole units and a
// remainder that is never negative.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A point in time with nanosecond precision and the UTC offset it was read or
// made with. Comparisons look only at the point in time, never at the offset.
// The zero instant, 0001-01-01T00:00:00Z, stands for "unset".
struct Instant {
  int64_t unixSec = kZeroUnixSec;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;                // 0..999,999,999
  int32_t offsetSec = 0;           // UTC offset of the instant's zone, seconds east

  static constexpr int64_t kZeroUnixSec = -62135596800;  // 0001-01-01T00:00:00Z

  bool IsZero() const { return unixSec == kZeroUnixSec && nsec == 0; }
  bool Before(const Instant& o) const {
    return unixSec < o.unixSec || (unixSec == o.unixSec && nsec < o.nsec);
  }
  bool After(const Instant& o) const { return o.Before(*this); }
  bool Equal(const Instant& o) const { return unixSec == o.unixSec && nsec == o.nsec; }

  // this - o in nanoseconds, clamped to the int64 range.
  int64_t Sub(const Instant& o) const;
  // This instant moved by `ns` nanoseconds, same offset.
  Instant Add(int64_t ns) const;
  // The same point in time expressed in the machine's local zone.
  Instant InLocal() const;
};

// The current time in the machine's local zone.
Instant Now();
// Seconds since the Unix epoch, expressed in the machine's local zone.
Instant FromUnixLocal(int64_t unixSec, int32_t nsec = 0);
// Seconds since the Unix epoch, expressed in UTC.
Instant FromUnixUTC(int64_t unixSec, int32_t nsec = 0);

// Calendar fields of an instant in its own offset.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};
Civil ToCivil(const Instant& t);

// Parses an RFC 3339 date-time as found in test2json "Time" values:
// YYYY-MM-DDThh:mm:ss, optional '.' and 1+ fraction digits (digits past the
// ninth are dropped), then 'Z' or +hh:mm / -hh:mm. Fields are range-checked
// (month 1-12, day within the month, hour 0-23, minute and second 0-59,
// offset hours 0-23). The offset is kept.
Result<Instant> ParseRFC3339(std::string_view s);

// Appends RFC 3339 with up to nine fraction digits, trailing zeros (and a
// bare point) removed, "Z" for offset zero, else +hh:mm. Returns false
// (appending nothing) when the year is outside 0..9999.
bool AppendRFC3339Nano(std::string& out, const Instant& t);

// RFC 3339 with exactly three fraction digits (truncated, not rounded), as in
// the logger's text form: 2024-01-02T15:04:05.000+01:00.
std::string FormatRFC3339Millis(const Instant& t);

// YYYYMMDD_HHMMSS in the instant's own offset.
std::string timestampString(const Instant& t);

// Local date and time as "yyyy/mm/dd hh:mm:ss" (the prefix of early fatal
// messages on standard error).
std::string FormatClassicLogTime(const Instant& t);

// Parses a calendar date yyyy-mm-dd (exactly that form, valid month and day)
// to that day's midnight UTC. The error text describes the fault.
Result<Instant> ParseDate(std::string_view s);

// YYYY-MM-DD of the instant in its own offset.
std::string FormatDate(const Instant& t);

}  // namespace plumet
