// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace plumet {

// Turns `raw`, one complete raw deflate stream (RFC 1951), into the same data
// as a stream that has not ended: the last block loses its "final" bit and an
// empty stored block follows it, so that the stream ends on a byte boundary
// (what a sync flush leaves) and another stream's blocks can follow. Walks
// the block structure without producing the data. Returns false and leaves
// `raw` as it was when the stream cannot be read to its end.
bool MakeDeflateNonFinal(std::string& raw);

}  // namespace plumet
