// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "base/instant.h"
#include "base/log.h"
#include "summary/http_client.h"
#include "summary/outputs.h"
#include "summary/url_rules.h"

namespace plumet {

// How long the upload waits; see HttpLimits.
using UploadLimits = HttpLimits;

// Where and how the summary document goes to the results server.
struct UploadTarget {
  Logger* log = nullptr;
  std::string postURL;
  std::map<std::string, std::string> headers;
  HttpClient client;
  Instant fakeStart;  // zero: no backdating
  UploadLimits limits;
};

// POSTs `doc` to up.postURL, backdated to up.fakeStart when set. Logs every
// failure; the caller ignores the result.
Status postJSONOut(const UploadTarget& up, const SummaryDocument& doc);

}  // namespace plumet
