// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <string>

namespace plumet {

// Which tests carry their collected output in the summary record.
enum SendLogMode : int {
  SendLogNever = 0,
  SendLogError = 1,
  SendLogAlways = 2,
};

// "never", "error", "always", "err" and "" mapped to their modes.
const std::map<std::string, SendLogMode>& sendLogNameToMode();

}  // namespace plumet
