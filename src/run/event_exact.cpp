// SPDX-License-Identifier: MIT
// The exact decoder of event lines. It sees only the lines the fast parser
// refused, so it favours being Go's twin (same grammar, same error texts, same
// replacement of bad text) over speed, and leaves the meaning of each member
// to the field rules.
#include "run/event_exact.h"
#include "run/event_fields.h"

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.h"

namespace plumet::eventjson {

namespace {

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

// The exact decoder: a reader of one JSON value with Go's grammar, nesting
// limit and string rules, handing the event's members to the field rules.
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
    // Only an object fills fields; any other value is still read to its end,
    // since a grammar error after it decides the line's error.
    if (*p_ == '{') {
      if (auto s = object(ev); !s) return s;
    } else {
      const char* start = p_;
      if (auto s = skipValue(0); !s) return s;
      if (std::string_view(start, static_cast<size_t>(p_ - start)) != "null") {
        typeError("json: cannot unmarshal " + valueKind(*start) + " into Go value of type event");
      }
    }
    skipWS();
    if (p_ != end_) return charError("after top-level value");
    // Go checks the whole text before it fills anything, so a grammar error
    // anywhere outranks a wrong value type.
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
  // The offending byte as Go's scanner errors quote it.
  static std::string quoteChar(char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
    return fmt::format("'\\x{:02x}'", u);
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
        // A backslash as the last byte is an early end, not a bad escape.
        if (end_ - p_ < 2) {
          p_++;
          return endError();
        }
        char e = p_[1];
        // strchr would also find the terminating NUL; a NUL byte is no escape.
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
        // Digit by digit, so that the error points at the first bad one.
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

  // A number's text checked against the grammar; only a field that takes a
  // number converts it.
  Status number(std::string_view* text) {
    const char* start = p_;
    if (*p_ == '-') {
      p_++;
      if (p_ == end_) return endError();
      if (!std::isdigit(static_cast<unsigned char>(*p_))) return charError("in numeric literal");
    }
    // A leading zero stands alone: in "01" the 1 is an error after the number.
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
  // Open containers go on an explicit stack rather than the call stack, so
  // the 10,000 levels that Go allows cannot overflow a thread's stack.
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
      // Keys are matched unescaped, as Go compares the decoded key.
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

  // One member of the event: the grammar checks its value, then the field
  // rules take it. A value of the wrong type does not stop the scan; as in
  // Go, the first such error is reported once the whole line has been read.
  Status member(Field f, EventView& ev) {
    if (f == kNoField) return skipValue(1);
    ScannedValue v{*p_, {}, {}};
    Status s;
    if (v.first == 'n') {
      s = literal("null");
    } else if (v.first == '"') {
      s = string(takesText(f) ? &v.text : nullptr, &v.raw);
    } else if (v.first == '-' || (v.first >= '0' && v.first <= '9')) {
      s = number(&v.text);
    } else {
      s = skipValue(1);
    }
    if (!s) return s;
    if (auto err = setField(ev, f, v)) typeError(std::move(*err));
    return {};
  }
};

}  // namespace

Status decodeExact(std::string_view line, std::string& buf, std::vector<char>& stack,
                   EventView& out) {
  SlowDecoder d(line, buf, stack);
  auto s = d.Run(out);
  // A refused line leaves no half-filled event behind.
  if (!s) out = EventView{};
  return s;
}

}  // namespace plumet::eventjson
