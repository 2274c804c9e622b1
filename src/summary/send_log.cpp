// SPDX-License-Identifier: MIT
// Stub: replaced by the summary module's implementation.
#include "summary/send_log.h"

namespace plumet {
const std::map<std::string, SendLogMode>& sendLogNameToMode() {
  static const std::map<std::string, SendLogMode> m{{"never", SendLogNever},
                                                    {"error", SendLogError},
                                                    {"always", SendLogAlways},
                                                    {"err", SendLogError},
                                                    {"", SendLogNever}};
  return m;
}
}  // namespace plumet
