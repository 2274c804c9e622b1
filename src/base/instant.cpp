// SPDX-License-Identifier: MIT
#include "base/instant.h"

#include <time.h>

#include <limits>

#include "base/quote.h"

namespace plumet {
namespace {

// Converts between Unix seconds with a UTC offset and calendar fields, and parses and prints those
// fields as text. The parsers check each field, turn the date into a day number and take the
// offset off to get UTC seconds. The formatters go the other way: ToCivil adds the offset and
// splits the result into fields, which small append helpers write out. Offsets for local time come
// from the C library. Apart from that zone lookup and the clock, results depend on the arguments
// alone.
constexpr int64_t kNanosPerSec = 1'000'000'000;
constexpr int64_t kSecsPerDay = 86'400;

bool isLeap(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// `month` must be 1..12 because it indexes the table, so the parsers check the month before they
// call this.
int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// algorithm); exact over the whole int64 year range we use, unlike timegm,
// which depends on the C library's notion of time_t limits.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years counted from March, so that the leap day ends the year; eras of
  // 400 years repeat exactly.
  y -= m <= 2;
  // Flooring keeps `yoe` within 0..399 for negative years too; plain division would give a
  // negative year of era.
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. The term (153 * mp + 2) / 5 gives the days before month
  // mp, with March as 0: April gives 31, May 61, January (mp 10) 306.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves day 0 from 0000-03-01 to the
  // epoch. For 1970-01-01, y is 1969, era 4, yoe 369 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Date {
  int64_t year;
  int month, day;
};

// The inverse of daysFromCivil, in the same March-based eras.
Date civilFromDays(int64_t z) {
  z += 719468;  // days from 0000-03-01 to 1970-01-01
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes the leap days out of `doe` before dividing by 365. The last term matters only on the
  // final day of an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give
  // 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = int(doy - (153 * mp + 2) / 5 + 1);
  int m = int(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  return {yoe + era * 400 + (m <= 2), m, d};
}

// The offset is looked up for this very second, so daylight saving time is that of the instant,
// not of today. When the C library can't convert the time, the offset falls back to 0, UTC.
int32_t localOffset(int64_t unixSec) {
  time_t t = static_cast<time_t>(unixSec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// Expects 0..99; a larger value would give a first character that is not a digit.
void append2(std::string& out, int v) {
  out.push_back(char('0' + v / 10));
  out.push_back(char('0' + v % 10));
}

// The year as Go's layouts print it: at least four digits, '-' when negative.
void appendYear(std::string& out, int64_t y) {
  // Negated as unsigned, since the lowest int64 has no positive counterpart.
  uint64_t u = y < 0 ? uint64_t(0) - uint64_t(y) : uint64_t(y);
  if (y < 0) out.push_back('-');
  char buf[24];
  int n = 0;
  do {
    buf[n++] = char('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // `buf` holds the digits in reverse, so the padding goes out first: year 33 becomes 0033.
  for (int i = n; i < 4; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// The date as year, month and day, and the time as hour, minute and second,
// each joined by `sep` (none when it is '\0').
void appendDate(std::string& out, const Civil& c, char sep) {
  appendYear(out, c.year);
  if (sep != '\0') out.push_back(sep);
  append2(out, c.month);
  if (sep != '\0') out.push_back(sep);
  append2(out, c.day);
}
void appendTime(std::string& out, const Civil& c, char sep) {
  append2(out, c.hour);
  if (sep != '\0') out.push_back(sep);
  append2(out, c.minute);
  if (sep != '\0') out.push_back(sep);
  append2(out, c.second);
}

// YYYY-MM-DDThh:mm:ss
void appendDateTime(std::string& out, const Civil& c) {
  appendDate(out, c, '-');
  out.push_back('T');
  appendTime(out, c, ':');
}

// "Z" for offset zero, else +hh:mm / -hh:mm (seconds of the offset dropped).
void appendOffset(std::string& out, int32_t offsetSec) {
  if (offsetSec == 0) {
    out.push_back('Z');
    return;
  }
  // Division truncates toward zero, so the sign can be split off afterwards: -5400 gives -90 and
  // prints as -01:30.
  int32_t minutes = offsetSec / 60;
  if (minutes < 0) {
    out.push_back('-');
    minutes = -minutes;
  } else {
    out.push_back('+');
  }
  append2(out, minutes / 60);
  out.push_back(':');
  append2(out, minutes % 60);
}

// Value of the decimal digits in s[pos, pos+n), or -1 when one is not a digit.
int digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    // Characters below '0' wrap to large unsigned values, so the one comparison rejects both
    // sides.
    unsigned d = static_cast<unsigned char>(s[i]) - unsigned('0');
    if (d > 9) return -1;
    v = v * 10 + int(d);
  }
  return v;
}

Error rfc3339Error(std::string_view s, std::string_view why) {
  std::string msg = "parsing time ";
  AppendQuoted(msg, s);
  msg += " as RFC 3339: ";
  msg += why;
  return Error(ErrorKind::parse, std::move(msg));
}

}  // namespace

int64_t Instant::Sub(const Instant& o) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t secs = 0;
  // The wrapped difference is of no use here, so the operands themselves decide which limit is
  // returned.
  if (__builtin_sub_overflow(unixSec, o.unixSec, &secs)) return unixSec > o.unixSec ? kMax : kMin;
  // Give the nanosecond part the sign of the seconds so that an overflow of
  // the product is an overflow of the whole difference.
  int64_t frac = int64_t(nsec) - o.nsec;
  // Example: 9,223,372,037 s less half a second fits in int64 nanoseconds, but the whole seconds
  // alone do not. Borrowing makes it 9,223,372,036 s plus 500,000,000 ns, and the product no
  // longer overflows.
  if (secs > 0 && frac < 0) {
    --secs;
    frac += kNanosPerSec;
  } else if (secs < 0 && frac > 0) {
    ++secs;
    frac -= kNanosPerSec;
  }
  int64_t ns = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSec, &ns) || __builtin_add_overflow(ns, frac, &ns)) {
    return secs > 0 ? kMax : kMin;
  }
  return ns;
}

Instant Instant::Add(int64_t ns) const {
  Instant t = *this;
  t.unixSec += ns / kNanosPerSec;
  // The remainder has the sign of `ns`, so the sum lies between -1 s and 2 s and one carry or
  // borrow is enough. With nsec 200,000,000 and ns -500,000,000, n is -300,000,000, which becomes
  // 700,000,000 with one second less.
  int64_t n = int64_t(nsec) + ns % kNanosPerSec;
  if (n < 0) {
    n += kNanosPerSec;
    --t.unixSec;
  } else if (n >= kNanosPerSec) {
    n -= kNanosPerSec;
    ++t.unixSec;
  }
  t.nsec = int32_t(n);
  return t;
}

Instant Instant::InLocal() const {
  Instant t = *this;
  t.offsetSec = localOffset(unixSec);
  return t;
}

Instant Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnixLocal(ts.tv_sec, int32_t(ts.tv_nsec));
}

// `nsec` is stored as given, so the caller must keep it within 0..999,999,999.
Instant FromUnixLocal(int64_t unixSec, int32_t nsec) {
  return Instant{unixSec, nsec, localOffset(unixSec)};
}

Instant FromUnixUTC(int64_t unixSec, int32_t nsec) {
  return Instant{unixSec, nsec, 0};
}

Civil ToCivil(const Instant& t) {
  int64_t local = t.unixSec + t.offsetSec;
  // Flooring keeps the second of the day in 0..86399 before the epoch: local -1 is day -1, second
  // 86399, that is 1969-12-31 23:59:59.
  int64_t days = FloorDiv(local, kSecsPerDay);
  int secs = int(local - days * kSecsPerDay);
  Date d = civilFromDays(days);
  return Civil{d.year, d.month, d.day, secs / 3600, secs / 60 % 60, secs % 60};
}

Result<Instant> ParseRFC3339(std::string_view s) {
  constexpr size_t kBase = 19;  // len("2006-01-02T15:04:05")
  // The length test comes first and covers the fixed positions read here and by the `digits` calls
  // below.
  if (s.size() < kBase || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return Fail(rfc3339Error(s, "not of the form 2006-01-02T15:04:05Z07:00"));
  }
  int year = digits(s, 0, 4);
  int month = digits(s, 5, 2);
  int day = digits(s, 8, 2);
  int hour = digits(s, 11, 2);
  int minute = digits(s, 14, 2);
  int second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return Fail(rfc3339Error(s, "not of the form 2006-01-02T15:04:05Z07:00"));
  }
  if (month < 1 || month > 12) return Fail(rfc3339Error(s, "month out of range"));
  if (day < 1 || day > daysIn(month, year)) return Fail(rfc3339Error(s, "day out of range"));
  if (hour > 23) return Fail(rfc3339Error(s, "hour out of range"));
  if (minute > 59) return Fail(rfc3339Error(s, "minute out of range"));
  // A leap second written as 60 is refused.
  if (second > 59) return Fail(rfc3339Error(s, "second out of range"));

  size_t pos = kBase;
  int32_t nsec = 0;
  // A point without a digit after it is left in place and then fails as part of the zone.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    // Weight of the next digit in nanoseconds: .25 gives 2 * 100,000,000 + 5 * 10,000,000. It
    // reaches 0 after nine digits.
    int scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;  // digits past the ninth add zero
      scale /= 10;
      ++pos;
    }
  }

  int32_t offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone != "Z") {
    // An empty zone fails here on its size, before any character is read.
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
      return Fail(rfc3339Error(s, "bad time zone (want Z or +hh:mm)"));
    }
    int zh = digits(zone, 1, 2);
    int zm = digits(zone, 4, 2);
    if (zh < 0 || zm < 0) return Fail(rfc3339Error(s, "bad time zone (want Z or +hh:mm)"));
    if (zh > 23 || zm > 59) return Fail(rfc3339Error(s, "time zone offset out of range"));
    offset = (zh * 60 + zm) * 60;
    if (zone[0] == '-') offset = -offset;
  }

  int64_t local =
      daysFromCivil(year, month, day) * kSecsPerDay + hour * 3600 + minute * 60 + second;
  // The fields are local time, so the offset is subtracted: 15:04:05+01:00 is stored as 14:04:05
  // UTC.
  return Instant{local - offset, nsec, offset};
}

bool AppendRFC3339Nano(std::string& out, const Instant& t) {
  Civil c = ToCivil(t);
  // Checked before anything is appended, so `out` is unchanged on failure.
  if (c.year < 0 || c.year > 9999) return false;
  appendDateTime(out, c);
  // A nonzero value also guarantees that the trimming loop below stops at a digit.
  if (t.nsec != 0) {
    char frac[9];
    int32_t n = t.nsec;
    // Filled from the right to keep leading zeros: 50,000,000 becomes 050000000, which is trimmed
    // to .05.
    for (int i = 8; i >= 0; --i) {
      frac[i] = char('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, size_t(len));
  }
  appendOffset(out, t.offsetSec);
  return true;
}

std::string FormatRFC3339Millis(const Instant& t) {
  std::string out;
  appendDateTime(out, ToCivil(t));
  int ms = t.nsec / 1'000'000;
  out.push_back('.');
  out.push_back(char('0' + ms / 100));
  append2(out, ms % 100);
  appendOffset(out, t.offsetSec);
  return out;
}

std::string timestampString(const Instant& t) {
  Civil c = ToCivil(t);
  std::string out;
  appendDate(out, c, '\0');
  out.push_back('_');
  appendTime(out, c, '\0');
  return out;
}

std::string FormatClassicLogTime(const Instant& t) {
  // The output carries no offset, so the instant is first moved to the local zone.
  Civil c = ToCivil(t.InLocal());
  std::string out;
  appendDate(out, c, '/');
  out.push_back(' ');
  appendTime(out, c, ':');
  return out;
}

// Reads yyyy-mm-dd the way Go's time.Parse reads the layout "2006-01-02",
// with error texts in the same shape.
Result<Instant> ParseDate(std::string_view s) {
  constexpr std::string_view kLayout = "2006-01-02";
  // `at` must not exceed s.size(), or substr throws. The checks below run from left to right, so
  // each one that passes proves the length the next one needs.
  auto cannot = [&](size_t at, std::string_view elem) {
    std::string msg = "parsing time ";
    AppendQuoted(msg, s);
    msg += " as ";
    AppendQuoted(msg, kLayout);
    msg += ": cannot parse ";
    AppendQuoted(msg, s.substr(at));
    msg += " as ";
    AppendQuoted(msg, elem);
    return Fail(ErrorKind::parse, std::move(msg));
  };
  auto outOfRange = [&](std::string_view what) {
    std::string msg = "parsing time ";
    AppendQuoted(msg, s);
    msg += ": ";
    msg += what;
    msg += " out of range";
    return Fail(ErrorKind::parse, std::move(msg));
  };
  // Text too short for the field gives -1, the same as a character that is not a digit.
  auto field = [&](size_t at, size_t n) { return s.size() < at + n ? -1 : digits(s, at, n); };

  int year = field(0, 4);
  if (year < 0) return cannot(0, "2006");
  if (s.size() < 5 || s[4] != '-') return cannot(4, "-");
  int month = field(5, 2);
  if (month < 0) return cannot(5, "01");
  // Tested before the second dash, so "2024-13" is reported as a month out of range.
  if (month < 1 || month > 12) return outOfRange("month");
  if (s.size() < 8 || s[7] != '-') return cannot(7, "-");
  int day = field(8, 2);
  if (day < 0) return cannot(8, "02");
  // Extra text is reported ahead of a bad day: "2024-02-30x" fails for the x.
  if (s.size() > 10) {
    std::string msg = "parsing time ";
    AppendQuoted(msg, s);
    msg += ": extra text: ";
    AppendQuoted(msg, s.substr(10));
    return Fail(ErrorKind::parse, std::move(msg));
  }
  if (day < 1 || day > daysIn(month, year)) return outOfRange("day");
  return Instant{daysFromCivil(year, month, day) * kSecsPerDay, 0, 0};
}

std::string FormatDate(const Instant& t) {
  std::string out;
  appendDate(out, ToCivil(t), '-');
  return out;
}

}  // namespace plumet
