// SPDX-License-Identifier: MIT
#include "base/io.h"
#include "cli/entry.h"

int main(int argc, char** argv) {
  plumet::KeepStandardStreamsOpen();
  return plumet::Main(argc, argv);
}
