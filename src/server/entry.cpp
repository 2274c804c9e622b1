// SPDX-License-Identifier: MIT
#include "server/entry.h"

namespace plumet::server {

int Main(int, char**) {
  return 0;
}

}  // namespace plumet::server
