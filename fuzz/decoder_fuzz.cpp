// SPDX-License-Identifier: MIT
// Fuzz target for event-line decoding: the fast decoder must agree with the
// exact one on every input, copied or parsed in place, and neither may touch
// memory it does not own. A disagreement is printed and aborts the process.
// The entry point is libFuzzer's; driver.cpp runs it where libFuzzer is not
// available.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "run/event.h"
#include "support/decoder_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One decoder for every input, as in a stream: its caches carry over from
  // line to line, and the exact decoder (which has none) checks them too.
  static plumet::EventDecoder decoder;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string diff = plumet::testing::DecoderDisagreement(decoder, line);
  if (!diff.empty()) {
    std::fprintf(stderr, "decoders disagree\n%s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
