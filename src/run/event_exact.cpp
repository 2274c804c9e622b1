// SPDX-License-Identifier: MIT
#include "run/event_exact.h"

#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/instant.h"
#include "base/utf8.h"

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

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \uXXXX escape starting at `p` (at the backslash),
// or -1.
int getU4(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int r = 0;
  for (int i = 2; i < 6; i++) {
    int h = hexVal(p[i]);
    if (h < 0) return -1;
    r = r * 16 + h;
  }
  return r;
}

constexpr size_t kMaxNestingDepth = 10000;  // as Go's JSON scanner

// The exact decoder: a recursive-descent reader of one JSON value with Go's
// grammar, nesting limit and string rules, filling the event's fields.
class SlowDecoder {
 public:
  SlowDecoder(std::string_view in, std::string& buf, std::vector<char>& stack)
      : p_(in.data()), end_(in.data() + in.size()), buf_(buf), stack_(stack) {
    // Unescaped text never grows past three bytes per input byte, so views
    // into buf_ stay valid while it fills.
    buf_.clear();
    buf_.reserve(3 * in.size() + 16);
  }

  Status Run(EventView& ev) {
    ev = EventView{};
    skipWS();
    if (p_ == end_) return endError();
    if (*p_ == '{') {
      if (auto s = object(ev); !s) return s;
    } else {
      const char* start = p_;
      if (auto s = skipValue(0); !s) return s;
      if (std::string_view(start, static_cast<size_t>(p_ - start)) != "null") {
        typeError("json: cannot unmarshal " + kindOf(*start) + " into Go value of type event");
      }
    }
    skipWS();
    if (p_ != end_) return charError("after top-level value");
    if (typeErr_) return std::unexpected(*typeErr_);
    return {};
  }

 private:
  const char* p_;
  const char* end_;
  std::string& buf_;
  std::vector<char>& stack_;
  std::optional<Error> typeErr_;

  void skipWS() {
    while (p_ != end_ && isJSONSpace(*p_)) p_++;
  }
  static std::string quoteChar(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
    return fmt::format("'\\x{:02x}'", u);
  }
  static std::string kindOf(char c) {
    switch (c) {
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
  std::unexpected<Error> endError() const {
    return Fail(ErrorKind::parse, "unexpected end of JSON input");
  }
  std::unexpected<Error> charError(std::string_view context) const {
    if (p_ == end_) return endError();
    return Fail(ErrorKind::parse, fmt::format("invalid character {} {}", quoteChar(*p_), context));
  }
  void typeError(std::string msg) {
    if (!typeErr_) typeErr_ = Error(ErrorKind::parse, std::move(msg));
  }

  // A string at p_ (at its opening quote). With `out`, its unescaped text
  // is appended to buf_ and returned through `out`; `raw` gets the bytes
  // between the quotes.
  Status string(std::string_view* out, std::string_view* raw = nullptr) {
    p_++;  // opening quote
    const char* start = p_;
    size_t outStart = buf_.size();
    while (true) {
      if (p_ == end_) return endError();
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return charError("in string literal");
      if (c == '\\') {
        if (end_ - p_ < 2) {
          p_++;
          return endError();
        }
        char e = p_[1];
        const char* simple = "\"\\/bfnrt";
        if (e != 'u' && std::strchr(simple, e) != nullptr && e != '\0') {
          if (out) {
            static const char kRepl[] = {'"', '\\', '/', '\b', '\f', '\n', '\r', '\t'};
            buf_.push_back(kRepl[std::strchr(simple, e) - simple]);
          }
          p_ += 2;
          continue;
        }
        if (e != 'u') {
          p_++;
          return charError("in string escape code");
        }
        for (int i = 2; i < 6; i++) {
          if (p_ + i >= end_) {
            p_ = end_;
            return endError();
          }
          if (hexVal(p_[i]) < 0) {
            p_ += i;
            return charError("in \\u hexadecimal character escape");
          }
        }
        int r = getU4(p_, end_);
        p_ += 6;
        if (!out) continue;
        if (r >= 0xD800 && r < 0xE000) {
          // A surrogate pair only when a low surrogate escape follows;
          // otherwise U+FFFD and the next escape stands on its own.
          int r2 = getU4(p_, end_);
          if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
            AppendRune(buf_, 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) +
                                 (static_cast<char32_t>(r2) - 0xDC00));
            // The second escape was validated by getU4.
            p_ += 6;
            continue;
          }
          AppendRune(buf_, 0xFFFD);
          continue;
        }
        AppendRune(buf_, static_cast<char32_t>(r));
        continue;
      }
      if (c < 0x80) {
        if (out) buf_.push_back(static_cast<char>(c));
        p_++;
        continue;
      }
      // A byte that starts no valid sequence stands for itself as U+FFFD,
      // as Go's decoder replaces it.
      size_t n = DecodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_))).size;
      if (n == 1) {
        if (out) AppendRune(buf_, 0xFFFD);
        p_++;
      } else {
        if (out) buf_.append(p_, n);
        p_ += n;
      }
    }
    if (raw) *raw = std::string_view(start, static_cast<size_t>(p_ - start));
    p_++;  // closing quote
    if (out) *out = std::string_view(buf_).substr(outStart);
    return {};
  }

  Status number(std::string_view* text) {
    const char* start = p_;
    if (*p_ == '-') {
      p_++;
      if (p_ == end_) return endError();
      if (!std::isdigit(static_cast<unsigned char>(*p_))) return charError("in numeric literal");
    }
    if (*p_ == '0') {
      p_++;
    } else {
      while (p_ != end_ && std::isdigit(static_cast<unsigned char>(*p_))) p_++;
    }
    if (p_ != end_ && *p_ == '.') {
      p_++;
      if (p_ == end_) return endError();
      if (!std::isdigit(static_cast<unsigned char>(*p_)))
        return charError("after decimal point in numeric literal");
      while (p_ != end_ && std::isdigit(static_cast<unsigned char>(*p_))) p_++;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      p_++;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) p_++;
      if (p_ == end_) return endError();
      if (!std::isdigit(static_cast<unsigned char>(*p_)))
        return charError("in exponent of numeric literal");
      while (p_ != end_ && std::isdigit(static_cast<unsigned char>(*p_))) p_++;
    }
    if (text) *text = std::string_view(start, static_cast<size_t>(p_ - start));
    return {};
  }

  Status literal(std::string_view word) {
    for (size_t i = 0; i < word.size(); i++) {
      if (p_ == end_) return endError();
      if (*p_ != word[i])
        return charError(fmt::format("in literal {} (expecting '{}')", word, word[i]));
      p_++;
    }
    return {};
  }

  // One value of any kind, checked and skipped; `depth` containers enclose it.
  Status skipValue(size_t depth) {
    size_t base = stack_.size();
    while (true) {
      // A value.
      skipWS();
      if (p_ == end_) return endError();
      char c = *p_;
      bool opened = false;
      if (c == '{' || c == '[') {
        if (depth + (stack_.size() - base) + 1 > kMaxNestingDepth) {
          return Fail(ErrorKind::parse, "exceeded max depth");
        }
        p_++;
        skipWS();
        char close = c == '{' ? '}' : ']';
        if (p_ != end_ && *p_ == close) {
          p_++;
        } else {
          stack_.push_back(c);
          opened = true;
          if (c == '{') {
            if (auto s = key(); !s) return s;
          }
        }
      } else if (c == '"') {
        if (auto s = string(nullptr); !s) return s;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (auto s = number(nullptr); !s) return s;
      } else if (c == 't') {
        if (auto s = literal("true"); !s) return s;
      } else if (c == 'f') {
        if (auto s = literal("false"); !s) return s;
      } else if (c == 'n') {
        if (auto s = literal("null"); !s) return s;
      } else {
        return charError("looking for beginning of value");
      }
      if (opened) continue;
      // After a value: close containers or move to the next element.
      while (stack_.size() > base) {
        skipWS();
        if (p_ == end_) return endError();
        char open = stack_.back();
        if (*p_ == ',') {
          p_++;
          if (open == '{') {
            skipWS();
            if (auto s = key(); !s) return s;
          }
          break;
        }
        if ((open == '{' && *p_ == '}') || (open == '[' && *p_ == ']')) {
          p_++;
          stack_.pop_back();
          continue;
        }
        return charError(open == '{' ? "after object key:value pair" : "after array element");
      }
      if (stack_.size() == base) return {};
    }
  }

  // A key and its colon inside a skipped object.
  Status key() {
    skipWS();
    if (p_ == end_) return endError();
    if (*p_ != '"') return charError("looking for beginning of object key string");
    if (auto s = string(nullptr); !s) return s;
    skipWS();
    if (p_ == end_) return endError();
    if (*p_ != ':') return charError("after object key");
    p_++;
    return {};
  }

  Status object(EventView& ev) {
    p_++;
    skipWS();
    if (p_ != end_ && *p_ == '}') {
      p_++;
      return {};
    }
    while (true) {
      skipWS();
      if (p_ == end_) return endError();
      if (*p_ != '"') return charError("looking for beginning of object key string");
      std::string_view k;
      if (auto s = string(&k); !s) return s;
      skipWS();
      if (p_ == end_) return endError();
      if (*p_ != ':') return charError("after object key");
      p_++;
      skipWS();
      if (p_ == end_) return endError();
      if (auto s = member(matchField(k), ev); !s) return s;
      skipWS();
      if (p_ == end_) return endError();
      if (*p_ == ',') {
        p_++;
        continue;
      }
      if (*p_ == '}') {
        p_++;
        return {};
      }
      return charError("after object key:value pair");
    }
  }

  Status member(Field f, EventView& ev) {
    char c = *p_;
    if (f == kNoField) return skipValue(1);
    if (c == 'n') {
      // A null makes the optional fields absent again and leaves a text as
      // it was.
      if (f == kTime) ev.Time.reset();
      if (f == kElapsed) ev.Elapsed.reset();
      return literal("null");
    }
    const char* start = p_;
    if (f == kTime) {
      if (c != '"') {
        if (auto s = skipValue(1); !s) return s;
        typeError("Time.UnmarshalJSON: input is not a JSON string");
        return {};
      }
      std::string_view raw;
      if (auto s = string(nullptr, &raw); !s) return s;
      // The time is read from the raw text between the quotes, as Go does;
      // escapes are not interpreted there.
      auto t = ParseRFC3339(raw);
      if (!t) {
        typeError(fmt::format("parsing time \"{}\": {}", raw, t.error().message()));
      } else {
        ev.Time = *t;
      }
      return {};
    }
    if (f == kElapsed) {
      if (c != '-' && !(c >= '0' && c <= '9')) {
        if (auto s = skipValue(1); !s) return s;
        typeError("json: cannot unmarshal " + kindOf(c) +
                  " into Go struct field event.Elapsed of type float64");
        return {};
      }
      std::string_view text;
      if (auto s = number(&text); !s) return s;
      auto d = parseNumber(text);
      if (!d) {
        typeError(fmt::format(
            "json: cannot unmarshal number {} into Go struct field event.Elapsed of type float64",
            text));
      } else {
        ev.Elapsed = *d;
      }
      return {};
    }
    if (c != '"') {
      if (auto s = skipValue(1); !s) return s;
      typeError(
          fmt::format("json: cannot unmarshal {} into Go struct field event.{} of type string",
                      kindOf(*start), kFieldNames[f]));
      return {};
    }
    std::string_view text;
    if (auto s = string(&text); !s) return s;
    setText(ev, f, text);
    return {};
  }
};

}  // namespace

Field matchField(std::string_view key) {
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

// A JSON number text as a double; nullopt when it overflows (an underflow
// gives zero, as Go's ParseFloat does).
std::optional<double> parseNumber(std::string_view text) {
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
    for (char ch : es) {
      v = v * 10 + (ch - '0');
      if (v > 1000000000) break;
    }
    exp10 = eneg ? -v : v;
  }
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

Status decodeExact(std::string_view line, std::string& buf, std::vector<char>& stack,
                   EventView& out) {
  SlowDecoder d(line, buf, stack);
  auto s = d.Run(out);
  if (!s) out = EventView{};
  return s;
}

}  // namespace plumet::eventjson
