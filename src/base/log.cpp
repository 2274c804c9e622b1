// SPDX-License-Identifier: MIT
//
// The structured logger. Its text and JSON lines are byte-compatible with
// Go's log/slog TextHandler and JSONHandler, and the classic form with the
// default slog logger of a Go program (log.LstdFlags prefix), so that tools
// reading the logs of Go programs read ours.
#include "base/log.h"

#include <array>
#include <mutex>
#include <vector>

#include "base/duration.h"
#include "base/json_out.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace plumet {
namespace {

// Go's Level.String: the four names, with an offset for levels in between
// ("INFO+2", "DEBUG-1").
void appendLevel(std::string& out, Level level) {
  int l = static_cast<int>(level);
  std::string_view base;
  int delta;
  if (l < static_cast<int>(Level::Info)) {
    base = "DEBUG", delta = l - static_cast<int>(Level::Debug);
  } else if (l < static_cast<int>(Level::Warn)) {
    base = "INFO", delta = l - static_cast<int>(Level::Info);
  } else if (l < static_cast<int>(Level::Error)) {
    base = "WARN", delta = l - static_cast<int>(Level::Warn);
  } else {
    base = "ERROR", delta = l - static_cast<int>(Level::Error);
  }
  out.append(base);
  if (delta > 0) out.push_back('+');
  if (delta != 0) out.append(std::to_string(delta));
}

// Whether a text key or value must be written quoted: empty, or holding a
// blank, '=', '"', a control byte, DEL, invalid UTF-8 (or U+FFFD), a Unicode
// space or a rune that is not printable. A backslash alone does not count.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7f) return true;
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    if (r.rune == 0xFFFD || IsUnicodeSpace(r.rune) || !IsPrint(r.rune)) return true;
    i += r.size;
  }
  return false;
}

void appendTextString(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// A JSON string as log/slog escapes it.
void appendJSONLogString(std::string& out, std::string_view s) {
  AppendJSONString(out, s, JSONStringStyle::Log);
}

void appendJSONTime(std::string& out, const Instant& t) {
  out.push_back('"');
  if (!AppendRFC3339Nano(out, t)) out.append("!ERROR:time.Time year outside of range [0,9999]");
  out.push_back('"');
}

// The value as fmt's %+v prints it, before any quoting.
void appendTextValue(std::string& out, const LogValue& v) {
  switch (v.kind()) {
    case LogValue::Kind::String:
      appendTextString(out, v.str());
      return;
    case LogValue::Kind::Int:
      out.append(std::to_string(v.integer()));
      return;
    case LogValue::Kind::Bool:
      out.append(v.integer() != 0 ? "true" : "false");
      return;
    case LogValue::Kind::Duration:
      out.append(FormatDuration(v.integer()));
      return;
    case LogValue::Kind::Time:
      out.append(FormatRFC3339Millis(v.time()));
      return;
    case LogValue::Kind::StringList: {
      std::string s = "[";
      bool first = true;
      for (const std::string& e : v.list()) {
        if (!first) s.push_back(' ');
        first = false;
        s.append(e);
      }
      s.push_back(']');
      appendTextString(out, s);
      return;
    }
    case LogValue::Kind::CountMap: {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, n] : v.countMap()) {  // std::map: keys already in byte order
        if (!first) s.push_back(' ');
        first = false;
        s.append(k);
        s.push_back(':');
        s.append(std::to_string(n));
      }
      s.push_back(']');
      appendTextString(out, s);
      return;
    }
  }
}

void appendJSONValue(std::string& out, const LogValue& v) {
  switch (v.kind()) {
    case LogValue::Kind::String:
      appendJSONLogString(out, v.str());
      return;
    case LogValue::Kind::Int:
    case LogValue::Kind::Duration:
      out.append(std::to_string(v.integer()));
      return;
    case LogValue::Kind::Bool:
      out.append(v.integer() != 0 ? "true" : "false");
      return;
    case LogValue::Kind::Time:
      appendJSONTime(out, v.time());
      return;
    case LogValue::Kind::StringList: {
      out.push_back('[');
      bool first = true;
      for (const std::string& e : v.list()) {
        if (!first) out.push_back(',');
        first = false;
        appendJSONLogString(out, e);
      }
      out.push_back(']');
      return;
    }
    case LogValue::Kind::CountMap: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, n] : v.countMap()) {
        if (!first) out.push_back(',');
        first = false;
        appendJSONLogString(out, k);
        out.push_back(':');
        out.append(std::to_string(n));
      }
      out.push_back('}');
      return;
    }
  }
}

void appendTextAttrs(std::string& out, std::initializer_list<Attr> attrs) {
  for (const Attr& a : attrs) {
    out.push_back(' ');
    appendTextString(out, a.key);
    out.push_back('=');
    appendTextValue(out, a.value);
  }
}

std::string formatText(const Logger::Options& opts, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs, const std::source_location& loc,
                       const Instant& now) {
  std::string out;
  out.reserve(128 + msg.size());
  out.append("time=");
  out.append(FormatRFC3339Millis(now));
  out.append(" level=");
  appendLevel(out, level);
  if (opts.addSource) {
    out.append(" source=");
    std::string src = loc.file_name();
    src.push_back(':');
    src.append(std::to_string(loc.line()));
    appendTextString(out, src);
  }
  out.append(" msg=");
  appendTextString(out, msg);
  appendTextAttrs(out, attrs);
  out.push_back('\n');
  return out;
}

std::string formatJSON(const Logger::Options& opts, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs, const std::source_location& loc,
                       const Instant& now) {
  std::string out;
  out.reserve(128 + msg.size());
  out.append("{\"time\":");
  appendJSONTime(out, now);
  out.append(",\"level\":\"");
  appendLevel(out, level);
  out.push_back('"');
  if (opts.addSource) {
    // Empty parts are left out, and the whole member when nothing is known.
    std::string src;
    auto member = [&src](std::string_view name) {
      src.append(src.empty() ? "{" : ",");
      appendJSONLogString(src, name);
      src.push_back(':');
    };
    std::string_view fn = loc.function_name();
    std::string_view file = loc.file_name();
    if (!fn.empty()) member("function"), appendJSONLogString(src, fn);
    if (!file.empty()) member("file"), appendJSONLogString(src, file);
    if (loc.line() != 0) member("line"), src.append(std::to_string(loc.line()));
    if (!src.empty()) {
      out.append(",\"source\":");
      out.append(src);
      out.push_back('}');
    }
  }
  out.append(",\"msg\":");
  appendJSONLogString(out, msg);
  for (const Attr& a : attrs) {
    out.push_back(',');
    appendJSONLogString(out, a.key);
    out.push_back(':');
    appendJSONValue(out, a.value);
  }
  out.append("}\n");
  return out;
}

// "2024/01/02 15:04:05 LEVEL msg k=v": the message is written as it is, and
// a line feed is added only when the record does not already end with one.
std::string formatClassic(Level level, std::string_view msg, std::initializer_list<Attr> attrs,
                          const Instant& now) {
  std::string out = FormatClassicLogTime(now);
  out.push_back(' ');
  appendLevel(out, level);
  out.push_back(' ');
  out.append(msg);
  appendTextAttrs(out, attrs);
  if (out.back() != '\n') out.push_back('\n');
  return out;
}

// The default logger and every logger ever installed: references handed
// out by DefaultLogger stay valid for the life of the process, also after a
// later SetDefaultLogger. Never destroyed, so logging during exit is safe.
struct DefaultState {
  std::mutex mu;
  Logger* current = nullptr;
  std::vector<std::shared_ptr<Logger>> installed;
};

DefaultState& defaultState() {
  static auto* s = new DefaultState();
  return *s;
}

Logger* classicLogger() {
  static auto* l =
      new Logger(Logger::Options{Level::Info, false, Logger::Format::Classic}, Stderr());
  return l;
}

}  // namespace

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs,
                 std::source_location loc) {
  if (!Enabled(level)) return;
  std::string rec = Format(level, msg, attrs, loc, Now());
  // A logger has nowhere to report its own write failure, but an error
  // record (a fatal one among them) that cannot reach its output is written
  // to standard error as well, so the reason for a failed run is never lost.
  if (!out_->Write(rec) && level >= Level::Error && out_ != &Stderr()) (void)Stderr().Write(rec);
}

std::string Logger::Format(Level level, std::string_view msg, std::initializer_list<Attr> attrs,
                           const std::source_location& loc, const Instant& now) const {
  switch (opts_.format) {
    case Format::Json:
      return formatJSON(opts_, level, msg, attrs, loc, now);
    case Format::Classic:
      return formatClassic(level, msg, attrs, now);
    case Format::Text:
      break;
  }
  return formatText(opts_, level, msg, attrs, loc, now);
}

std::shared_ptr<Logger> slogBuild(bool verbose, bool jsontext, Writer* out, bool quiet) {
  Logger::Options opts;
  opts.minLevel = verbose ? Level::Debug : quiet ? Level::Warn : Level::Info;
  opts.addSource = verbose;
  opts.format = jsontext ? Logger::Format::Json : Logger::Format::Text;
  return std::make_shared<Logger>(opts, out != nullptr ? *out : Stdout());
}

Logger& DefaultLogger() {
  DefaultState& s = defaultState();
  std::lock_guard lock(s.mu);
  return s.current != nullptr ? *s.current : *classicLogger();
}

void SetDefaultLogger(std::shared_ptr<Logger> logger) {
  DefaultState& s = defaultState();
  std::lock_guard lock(s.mu);
  s.current = logger.get();
  if (logger) s.installed.push_back(std::move(logger));
}

}  // namespace plumet
