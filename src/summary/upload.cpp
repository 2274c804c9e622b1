// SPDX-License-Identifier: MIT
#include "summary/upload.h"

#include <string>
#include <utility>

namespace plumet {

Status postJSONOut(const UploadTarget& up, const SummaryDocument& doc) {
  Logger& log = *up.log;
  if (doc.NumTests() == 0) {
    log.Info("no tests results, not POSTing");
    return {};
  }
  const std::string shownURL = redactURL(up.postURL);
  log.Debug("POST", {{"url", shownURL}});

  // Backdated: the run keeps its duration and moves to the commit's time.
  Instant start = doc.Start();
  Instant finish = doc.Finish();
  if (!up.fakeStart.IsZero()) {
    const int64_t d = finish.Sub(start);
    start = up.fakeStart;
    finish = up.fakeStart.Add(d);
  }
  Result<std::string> body = doc.With(start, finish);
  if (!body) {
    log.Error("error encoding stats json", {{"err", body.error()}});
    return Fail(body.error());
  }

  auto res = HttpPost(up.postURL, up.headers, *body, up.client, up.limits);
  if (!res) {
    // A request that could not be made names the error first.
    const Error& err = res.error().err;
    if (res.error().stage == HttpStage::Request) {
      log.Error("error creating post request", {{"err", err}, {"url", shownURL}});
    } else {
      log.Error("error posting json", {{"url", shownURL}, {"err", err}});
    }
    return Fail(err);
  }
  if (res->code >= 300) {
    std::string shown = std::move(res->body);
    if (shown.size() == kMaxErrorBody) shown += "...";
    log.Error("json POST err from server",
              {{"url", shownURL}, {"status", res->statusText}, {"body", shown}});
    return Fail(ErrPOSTRejected());
  }
  log.Debug("POST sent", {{"status", res->statusText}});
  return {};
}

}  // namespace plumet
