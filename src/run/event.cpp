// SPDX-License-Identifier: MIT
// Event-line decoding. The fast path runs simdjson's on-demand parser over the
// line in place and trusts it only when it accepts the whole line with nothing
// but the known keys. Everything else (unknown keys, invalid UTF-8, lone
// surrogate escapes, deep nesting, plain errors) goes to an exact scalar
// decoder that follows Go's encoding/json: it alone decides whether a line
// the fast path did not accept decodes, and with what error.
#include "run/event.h"

#include "run/event_exact.h"
#include "run/event_fields.h"

#include <simdjson.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace plumet {

static_assert(EventDecoder::kPadding >= simdjson::SIMDJSON_PADDING);

std::string makeTestKey(std::string_view package, std::string_view test) {
  std::string k;
  k.reserve(package.size() + 1 + test.size());
  k.append(package);
  k.push_back('\x1e');
  k.append(test);
  return k;
}

using eventjson::Field;
using eventjson::isJSONSpace;
using eventjson::kElapsed;
using eventjson::kNoField;
using eventjson::kTime;
using eventjson::matchField;
using eventjson::setText;

struct EventDecoder::Impl {
  simdjson::ondemand::parser parser{1 << 17};
  std::string copy;     // padded copy of a line that cannot be parsed in place
  std::string slowBuf;  // unescaped texts of the exact decoder
  std::vector<char> stack;

  // The last time's date, hour and minute, its zone text and what they
  // stand for: stream timestamps mostly differ only in the seconds.
  struct TimeCache {
    bool valid = false;
    char prefix[16];
    char zone[8];  // "Z" or "+hh:mm"
    size_t zoneLen = 0;
    int64_t minuteUnix;
    int32_t offset;
  } timeCache;
  std::optional<Instant> parseTime(std::string_view s);

  // True when the fast parser accepted the line; `ev` is then filled.
  bool fast(std::string_view line, size_t readable, EventView& ev);
};

EventDecoder::EventDecoder() : impl_(std::make_unique<Impl>()) {
  // Buffers sized once for the longest line, so decoding allocates nothing.
  // Should the parser's allocation fail here, iterate() retries it and
  // reports the failure, and the exact decoder takes the line.
  [[maybe_unused]] auto err = impl_->parser.allocate(1 << 17);
  impl_->copy.reserve(1 << 17);
}
EventDecoder::~EventDecoder() = default;

bool EventDecoder::Impl::fast(std::string_view line, size_t readable, EventView& ev) {
  using namespace simdjson;
  if (line.empty() || line[0] != '{') return false;
  const char* data = line.data();
  if (readable < line.size() + simdjson::SIMDJSON_PADDING) {
    copy.assign(line);
    copy.append(simdjson::SIMDJSON_PADDING, ' ');
    data = copy.data();
    readable = copy.size();
  }
  ondemand::document doc;
  if (parser.iterate(data, line.size(), readable).get(doc) != SUCCESS) return false;
  ondemand::object obj;
  if (doc.get_object().get(obj) != SUCCESS) return false;
  // Every value the loop accepts is read through (a string, number or null
  // getter moves past it). A value left unread would be skipped when the
  // iteration moves on, and that skip only counts brackets: it takes a
  // string followed by ':' for a key, so `"Time":"...":"x"},"Action":...`
  // would pass as two good fields.
  for (auto field : obj) {
    if (field.error() != SUCCESS) return false;
    std::string_view key;
    if (field.unescaped_key().get(key) != SUCCESS) return false;
    Field f = matchField(key);
    if (f == kNoField) return false;  // unknown keys are checked by the exact decoder
    ondemand::value v = field.value();
    ondemand::json_type t;
    if (v.type().get(t) != SUCCESS) return false;
    if (t == ondemand::json_type::null) {
      bool isNull = false;
      if (v.is_null().get(isNull) != SUCCESS || !isNull) return false;
      // A null makes the optional fields absent again.
      if (f == kTime) ev.Time.reset();
      if (f == kElapsed) ev.Elapsed.reset();
      continue;
    }
    if (f == kTime) {
      if (t != ondemand::json_type::string) return false;
      // The token's extent gives the text between the quotes; the raw
      // string getter then moves past the value without unescaping it.
      std::string_view raw = v.raw_json_token();
      ondemand::raw_json_string read;
      if (v.get_raw_json_string().get(read) != SUCCESS) return false;
      while (!raw.empty() && isJSONSpace(raw.back())) raw.remove_suffix(1);
      if (raw.size() < 2 || raw.back() != '"') return false;
      raw = raw.substr(1, raw.size() - 2);
      // A time with escapes goes to the exact decoder, which reads it raw as
      // Go does.
      if (raw.find('\\') != std::string_view::npos) return false;
      auto tm = parseTime(raw);
      if (!tm) return false;
      ev.Time = *tm;
      continue;
    }
    if (f == kElapsed) {
      if (t != ondemand::json_type::number) return false;
      // simdjson checks the number's grammar, but its value can be off for
      // long mantissas; the value comes from the exact conversion.
      std::string_view raw = v.raw_json_token();
      while (!raw.empty() && isJSONSpace(raw.back())) raw.remove_suffix(1);
      double d;
      if (v.get_double().get(d) != SUCCESS || !std::isfinite(d)) return false;
      auto exact = eventjson::parseNumber(raw);
      if (!exact) return false;
      ev.Elapsed = *exact;
      continue;
    }
    if (t != ondemand::json_type::string) return false;
    std::string_view s;
    if (v.get_string().get(s) != SUCCESS) return false;
    setText(ev, f, s);
  }
  return doc.current_location().error() == OUT_OF_BOUNDS;
}

namespace {
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
// Seconds and fraction at s[17..]; returns the position after them.
size_t secondsAndFraction(std::string_view s, int& sec, int32_t& nsec) {
  sec = (s[17] - '0') * 10 + (s[18] - '0');
  size_t pos = 19;
  nsec = 0;
  if (pos + 1 < s.size() && s[pos] == '.' && isDigit(s[pos + 1])) {
    ++pos;
    int32_t scale = 100000000;
    while (pos < s.size() && isDigit(s[pos])) {
      nsec += (s[pos] - '0') * scale;  // digits past the ninth add zero
      scale /= 10;
      ++pos;
    }
  }
  return pos;
}
}  // namespace

// The same result as ParseRFC3339: a hit needs the cached date, hour and
// minute (already validated), valid seconds, and the cached zone text.
std::optional<Instant> EventDecoder::Impl::parseTime(std::string_view s) {
  TimeCache& c = timeCache;
  if (c.valid && s.size() >= 20 && std::memcmp(s.data(), c.prefix, 16) == 0 && s[16] == ':' &&
      isDigit(s[17]) && isDigit(s[18])) {
    int sec;
    int32_t nsec;
    size_t pos = secondsAndFraction(s, sec, nsec);
    if (sec <= 59 && s.size() - pos == c.zoneLen &&
        std::memcmp(s.data() + pos, c.zone, c.zoneLen) == 0) {
      return Instant{c.minuteUnix + sec, nsec, c.offset};
    }
  }
  auto t = ParseRFC3339(s);
  if (!t) return std::nullopt;
  int sec;
  int32_t nsec;
  size_t pos = secondsAndFraction(s, sec, nsec);
  // A zone text too long for the cache only leaves the cache off.
  c.valid = s.size() - pos <= sizeof c.zone;
  if (c.valid) {
    std::memcpy(c.prefix, s.data(), 16);
    c.zoneLen = s.size() - pos;
    std::memcpy(c.zone, s.data() + pos, c.zoneLen);
    c.minuteUnix = t->unixSec - sec;
    c.offset = t->offsetSec;
  }
  return *t;
}

Status EventDecoder::Decode(std::string_view line, size_t readable, EventView& out) {
  out = EventView{};
  // The literal null is an empty event; the fast path takes objects only.
  if (line == "null") return {};
  if (impl_->fast(line, readable, out)) return {};
  return DecodeSlow(line, out);
}

Status EventDecoder::DecodeSlow(std::string_view line, EventView& out) {
  return eventjson::decodeExact(line, impl_->slowBuf, impl_->stack, out);
}

Result<event> DecodeEvent(std::string_view line) {
  EventDecoder d;
  EventView v;
  if (auto s = d.Decode(line, v); !s) return std::unexpected(s.error());
  event e;
  e.Time = v.Time;
  e.Action = v.Action;
  e.Package = v.Package;
  e.Test = v.Test;
  e.Elapsed = v.Elapsed;
  e.Output = v.Output;
  e.FailedBuild = v.FailedBuild;
  return e;
}

}  // namespace plumet
