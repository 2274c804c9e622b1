// SPDX-License-Identifier: MIT
#pragma once

#include "base/error.h"
#include "run/analysis.h"
#include "run/test_ob.h"

namespace plumet {

// POSTs the summary document of `a` to ob.postURL (backdated to ob.fakeStart
// when set). Logs every failure; the caller ignores the result.
Status postJSONOut(const testOb& ob, const TestAnalysis& a);

// How long the upload waits: for the connection, and for a transfer that
// moves less than one byte per second. There is no overall cap.
struct UploadLimits {
  long connectTimeoutSec = 30;
  long stallTimeSec = 60;
};
// postJSONOut with other waiting limits (tests use short ones).
Status postJSONOut(const testOb& ob, const TestAnalysis& a, const UploadLimits& limits);

// `url` with the password of its user information, if any, replaced by
// "xxxxx" (scheme://user:xxxxx@host/...); other URLs unchanged.
std::string redactURL(std::string_view url);

// The canonical form of header name `name`: the first letter and each letter
// after a dash upper case, the rest lower case; a name holding a byte that is
// not allowed in a header name is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace plumet
