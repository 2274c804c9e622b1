// SPDX-License-Identifier: MIT
#include "summary/send_log.h"

namespace plumet {

const std::map<std::string, SendLogMode>& sendLogNameToMode() {
  // Built on first use and never changed afterwards.
  static const std::map<std::string, SendLogMode> m{{"never", SendLogNever},
                                                    {"error", SendLogError},
                                                    {"always", SendLogAlways},
                                                    {"err", SendLogError},
                                                    {"", SendLogNever}};
  return m;
}

}  // namespace plumet
