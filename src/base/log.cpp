// SPDX-License-Identifier: MIT
// Stub: replaced by the base module's implementation.
#include "base/log.h"

#include <cstdlib>

namespace plumet {
void Logger::Log(Level, std::string_view, std::initializer_list<Attr>, std::source_location) {}
std::string Logger::Format(Level, std::string_view, std::initializer_list<Attr>,
                           const std::source_location&, const Instant&) const {
  return {};
}
std::shared_ptr<Logger> slogBuild(bool, bool) {
  return std::make_shared<Logger>(Logger::Options{}, Stdout());
}
Logger& DefaultLogger() {
  static Logger l(Logger::Options{}, Stderr());
  return l;
}
void SetDefaultLogger(std::shared_ptr<Logger>) {}
void Fatal(std::string_view, std::source_location) {
  std::_Exit(1);
}
}  // namespace plumet
