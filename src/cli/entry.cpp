// SPDX-License-Identifier: MIT
#include "cli/entry.h"

#include <cstdio>

namespace plumet {

int Main(int, char**) {
  std::fputs("plumet: not built yet\n", stderr);
  return 1;
}

}  // namespace plumet
