// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

// The HTTP client the upload sends with, on libcurl (loaded at the first
// request): one POST, following redirects itself, with the status line read
// strictly.
namespace plumet {

// The default client verifies certificates and host names and honours the
// proxy environment variables; the insecure one skips the checks and
// consults no proxy.
struct HttpClient {
  bool insecure = false;
};

// How long a request waits: for the connection, and for a transfer that
// moves less than one byte per second. There is no overall cap.
struct HttpLimits {
  long connectTimeoutSec = 30;
  long stallTimeSec = 60;
};

// At most this much of an error response's body is kept.
inline constexpr size_t kMaxErrorBody = 1000;

// The final response: its status code and text ("404 Not Found") and, for a
// code of 300 or more, the start of its body.
struct HttpResponse {
  long code = 0;
  std::string statusText;
  std::string body;
};

// Where a request failed before a response: while it was made from the URL,
// or while it was sent (redirects included).
enum class HttpStage { Request, Send };
struct HttpFailure {
  HttpStage stage;
  Error err;
};

// POSTs `body` to `url` with "Content-Type: application/json" and `headers`
// (under their canonical names). Redirects are followed up to 10 times;
// 301, 302 and 303 turn the request into a GET without a body, and the
// credential headers go only to the same host or its subdomains. Error texts
// show the URL with its password redacted.
std::expected<HttpResponse, HttpFailure> HttpPost(const std::string& url,
                                                  const std::map<std::string, std::string>& headers,
                                                  const std::string& body, const HttpClient& client,
                                                  const HttpLimits& limits);

}  // namespace plumet
