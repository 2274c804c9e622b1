// SPDX-License-Identifier: MIT
#pragma once

#include "app/test_ob.h"
#include "summary/stats.h"

namespace plumet {

// One complete single run: a fresh analysis fed from the capture file
// (ob.sourcePath) or from `go test`, then the summaries, the upload, the
// reports and the "summary" record. Ends the process with status 1 at once on
// a source failure, or after the outputs on a failed `go test` unless
// ob.keepGoing.
void testDoOne(testOb& ob);

// What the summary record of a run with `ob` carries besides the analysis.
RecordContext recordContext(const testOb& ob);

}  // namespace plumet
