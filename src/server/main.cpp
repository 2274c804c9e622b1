// SPDX-License-Identifier: MIT
#include "server/entry.h"

// Main's return value becomes the exit status of the process.
int main(int argc, char** argv) {
  return plumet::server::Main(argc, argv);
}
