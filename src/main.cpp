// SPDX-License-Identifier: MIT
#include "cli/entry.h"

// Passes the arguments unchanged to plumet::Main, whose return value becomes the exit status.
int main(int argc, char** argv) {
  return plumet::Main(argc, argv);
}
