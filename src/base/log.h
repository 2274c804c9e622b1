// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "base/io.h"

namespace plumet {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// A log attribute value. It refers to the caller's data (texts, lists, maps),
// which must live until the logging call returns.
class LogValue {
 public:
  enum class Kind { String, Int, Bool, Duration, Time, StringList, CountMap };

  LogValue(std::string_view s) : kind_(Kind::String), str_(s) {}
  LogValue(const std::string& s) : kind_(Kind::String), str_(s) {}
  LogValue(const char* s) : kind_(Kind::String), str_(s) {}
  LogValue(const Error& e) : kind_(Kind::String), str_(e.message()) {}
  LogValue(int64_t v) : kind_(Kind::Int), int_(v) {}
  LogValue(int v) : kind_(Kind::Int), int_(v) {}
  LogValue(size_t v) : kind_(Kind::Int), int_(static_cast<int64_t>(v)) {}
  LogValue(bool v) : kind_(Kind::Bool), int_(v ? 1 : 0) {}
  LogValue(const Instant& t) : kind_(Kind::Time), time_(t) {}
  LogValue(const std::vector<std::string>& list) : kind_(Kind::StringList), list_(&list) {}
  LogValue(const std::map<std::string, int64_t>& m) : kind_(Kind::CountMap), map_(&m) {}
  // A span in nanoseconds: duration text in the text form, an integer in JSON.
  static LogValue Duration(int64_t ns) {
    LogValue v(ns);
    v.kind_ = Kind::Duration;
    return v;
  }

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t integer() const { return int_; }
  const Instant& time() const { return time_; }
  const std::vector<std::string>& list() const { return *list_; }
  const std::map<std::string, int64_t>& countMap() const { return *map_; }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t int_ = 0;
  Instant time_;
  const std::vector<std::string>* list_ = nullptr;
  const std::map<std::string, int64_t>* map_ = nullptr;
};

struct Attr {
  std::string_view key;
  LogValue value;
};

// The structured logger. Each record is formatted whole and written to the
// output with one Write, so records from several threads never interleave.
// Formats:
//  - text:    time=<RFC 3339 millis, local> level=INFO [source=file:line] msg=... k=v ...
//             keys and string values quoted (Go %q) when empty or holding a blank,
//             '=', '"', a non-printable or invalid character; lists as [a b c],
//             count maps as map[k:v k:v] (keys sorted), times as RFC 3339 millis,
//             durations as duration text.
//  - json:    {"time":<RFC 3339 nano>,"level":..,["source":{"function","file","line"}],
//             "msg":..,attrs..} with lists as arrays, maps as objects (keys sorted),
//             durations as integer nanoseconds.
//  - classic: yyyy/mm/dd hh:mm:ss LEVEL msg k=v ... (the form used before the
//             configured logger exists; standard error).
class Logger {
 public:
  enum class Format { Text, Json, Classic };
  struct Options {
    Level minLevel = Level::Info;
    bool addSource = false;
    Format format = Format::Text;
  };

  Logger(Options opts, Writer& out) : opts_(opts), out_(&out) {}

  bool Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(opts_.minLevel); }

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {},
           std::source_location loc = std::source_location::current());
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {},
             std::source_location loc = std::source_location::current()) {
    Log(Level::Debug, msg, attrs, loc);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {},
            std::source_location loc = std::source_location::current()) {
    Log(Level::Info, msg, attrs, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {},
            std::source_location loc = std::source_location::current()) {
    Log(Level::Warn, msg, attrs, loc);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {},
             std::source_location loc = std::source_location::current()) {
    Log(Level::Error, msg, attrs, loc);
  }

  // The record as it would be written (without writing it); for tests and for
  // callers that need the bytes. `now` is the record's time.
  std::string Format(Level level, std::string_view msg, std::initializer_list<Attr> attrs,
                     const std::source_location& loc, const Instant& now) const;

 private:
  Options opts_;
  Writer* out_;
};

// Builds the tool's logger on `out` (standard output unless given): debug
// level and source locations when `verbose`, JSON lines when `jsontext`, text
// lines otherwise. `quiet` raises the minimum level to warnings (unless
// `verbose`).
std::shared_ptr<Logger> slogBuild(bool verbose, bool jsontext, Writer* out = nullptr,
                                  bool quiet = false);

// The process-wide default logger: until SetDefaultLogger is called, a classic
// logger on standard error at info level.
Logger& DefaultLogger();
void SetDefaultLogger(std::shared_ptr<Logger> logger);

}  // namespace plumet
