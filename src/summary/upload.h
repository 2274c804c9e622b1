// SPDX-License-Identifier: MIT
#pragma once

#include "base/error.h"
#include "run/analysis.h"
#include "run/test_ob.h"

namespace plumet {

// POSTs the summary document of `a` to ob.postURL (backdated to ob.fakeStart
// when set). Logs every failure; the caller ignores the result.
Status postJSONOut(const testOb& ob, const TestAnalysis& a);

}  // namespace plumet
