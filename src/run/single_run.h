// SPDX-License-Identifier: MIT
#pragma once

#include "run/sources.h"
#include "run/test_ob.h"

namespace plumet {

// One complete single run: a fresh analysis fed from the capture file
// (ob.sourcePath) or from `go test`, then the summaries, the upload, the
// reports and the "summary" record. Ends the process with status 1 at once on
// a source failure, or after the outputs on a failed `go test` unless
// ob.keepGoing.
void testDoOne(testOb& ob);

}  // namespace plumet
