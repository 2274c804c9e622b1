// SPDX-License-Identifier: MIT
#include "summary/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>

#include "base/signals.h"
#include "summary/curl_api.h"
#include "summary/url_rules.h"

namespace plumet {

namespace {

constexpr int kMaxRedirects = 10;

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl().url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return {};
  std::string s(p);
  curl().free(p);
  return s;
}

// host:port of a parsed URL, host lower-cased, the scheme's port by default.
std::string canonicalAddr(CURLU* u) {
  return toLowerASCII(urlPart(u, CURLUPART_HOST)) + ":" +
         urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// What one request/response exchange produced.
struct Exchange {
  std::string statusText;  // "404 Not Found", as the server sent it
  long code = 0;
  std::string location;
  bool gotResponse = false;  // the final header block has arrived
  bool redirect = false;     // a redirect to follow
  bool wantBody = false;     // an error response whose body is read
  bool inHead = false;       // between a status line and its blank line
  std::string malformed;     // why the status line was refused
  std::string body;
};

size_t onHeader(char* buf, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  const size_t len = size * n;
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Lines after the final header block are trailers: they change nothing.
  if (ex->gotResponse) return len;
  if (!ex->inHead) {
    // A status line (the first one, or the next after an informational
    // response): the code is exactly three digits, followed by a space or
    // nothing. Anything else is refused, so a garbled answer never passes
    // for a success.
    *ex = Exchange{};
    ex->inHead = true;
    size_t sp = line.find(' ');
    std::string_view status = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    ex->statusText = std::string(status);
    std::string_view code = status.substr(0, status.find(' '));
    if (!line.starts_with("HTTP/") || code.size() != 3 ||
        !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      ex->malformed = "malformed HTTP status code \"" + std::string(code) + "\"";
      return 0;
    }
    ex->code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    return len;
  }
  if (line.empty()) {
    if (ex->code >= 100 && ex->code < 200) {
      ex->inHead = false;  // the final response's status line follows
      return len;
    }
    ex->gotResponse = true;
    if (ex->code >= 300) {
      const bool redirectCode = ex->code == 301 || ex->code == 302 || ex->code == 303 ||
                                ex->code == 307 || ex->code == 308;
      if (redirectCode && !ex->location.empty()) {
        ex->redirect = true;
        return 0;  // the body of a redirect is not needed
      }
      ex->wantBody = true;
      return len;
    }
    return 0;  // success: the body is not read
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && ex->location.empty() &&
      toLowerASCII(line.substr(0, colon)) == "location") {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    ex->location = std::string(v);
  }
  return len;
}

size_t onBody(char* buf, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  const size_t len = size * n;
  if (!ex->wantBody) return 0;
  size_t take = std::min(len, kMaxErrorBody - ex->body.size());
  ex->body.append(buf, take);
  if (ex->body.size() >= kMaxErrorBody) return 0;  // read no further
  return len;
}

struct Hop {
  const std::string& url;
  bool isPost;  // POST with the body, or GET without one
  const std::string& body;
  curl_slist* headers;
};

// Sends one request; returns the transport error text, or nothing once a
// response has arrived.
std::optional<std::string> sendOnce(const Hop& hop, const HttpClient& client, bool loopback,
                                    const HttpLimits& limits, Exchange& ex) {
  const CurlApi& api = curl();
  CurlEasy h(api.easy_init());
  if (!h) return std::string("cannot create an HTTP handle");
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = h.get();
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_URL, hop.url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSec);
  api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stallTimeSec);
  api.easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  api.easy_setopt(c, CURLOPT_USERAGENT, "plumet");
  if (client.insecure) {
    api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (client.insecure || loopback) {
    // No proxy: the insecure client consults none, and loopback addresses
    // are never sent through one.
    api.easy_setopt(c, CURLOPT_PROXY, "");
  }
  if (hop.isPost) {
    api.easy_setopt(c, CURLOPT_POST, 1L);
    api.easy_setopt(c, CURLOPT_POSTFIELDS, hop.body.data());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
  } else {
    api.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  api.easy_setopt(c, CURLOPT_HTTPHEADER, hop.headers);
  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &ex);

  CURLcode rc;
  {
    SigpipeBlock noSigpipe;
    rc = api.easy_perform(c);
  }
  // Once the response headers are in, a later failure only ends the reading
  // of the body (or is the deliberate stop after the headers).
  if (ex.gotResponse) return std::nullopt;
  if (!ex.malformed.empty()) return ex.malformed;
  if (rc == CURLE_OK) return std::string("unexpected end of response");
  return std::string(errbuf[0] != '\0' ? errbuf : api.easy_strerror(rc));
}

std::string urlError(std::string_view url, std::string_view msg) {
  std::string s = "Post \"";
  s += redactURL(url);
  s += "\": ";
  s += msg;
  return s;
}

std::unexpected<HttpFailure> failure(HttpStage stage, Error err) {
  return std::unexpected(HttpFailure{stage, std::move(err)});
}

}  // namespace

std::expected<HttpResponse, HttpFailure> HttpPost(
    const std::string& postURL, const std::map<std::string, std::string>& configured,
    const std::string& body, const HttpClient& client, const HttpLimits& limits) {
  auto scheme = urlScheme(postURL);
  if (!scheme) {
    return failure(HttpStage::Request,
                   Error(ErrorKind::parse,
                         "parse \"" + redactURL(postURL) + "\": " + scheme.error().message()));
  }
  if (*scheme != "http" && *scheme != "https") {
    return failure(HttpStage::Send,
                   Error(ErrorKind::http,
                         urlError(postURL, "unsupported protocol scheme \"" + *scheme + "\"")));
  }
  auto noHost = [&](std::string_view url) {
    return failure(HttpStage::Send,
                   Error(ErrorKind::http, urlError(url, "http: no Host in request URL")));
  };
  if (schemeWithoutHost(postURL)) return noHost(postURL);
  std::string loadError;
  const CurlApi* api = curlApi(loadError);
  if (api == nullptr) {
    return failure(HttpStage::Send, Error(ErrorKind::http, urlError(postURL, loadError)));
  }
  CurlUrl cur(api->url());
  if (!cur) return failure(HttpStage::Request, Error(ErrorKind::generic, "out of memory"));
  if (CURLUcode uc = api->url_set(cur.get(), CURLUPART_URL, postURL.c_str(), 0); uc != CURLUE_OK) {
    if (uc == CURLUE_NO_HOST) return noHost(postURL);
    return failure(HttpStage::Request, Error(ErrorKind::parse, "parse \"" + redactURL(postURL) +
                                                                   "\": " + api->url_strerror(uc)));
  }

  // Headers: Content-Type first, then every configured entry under its
  // canonical name, replacing what was set before.
  std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
  for (const auto& [k, v] : configured) headers[canonicalHeaderKey(k)] = v;
  for (const auto& [k, v] : headers) {
    if (k.empty() || !std::all_of(k.begin(), k.end(), isTokenChar)) {
      return failure(HttpStage::Send,
                     Error(ErrorKind::http,
                           urlError(postURL, "net/http: invalid header field name \"" + k + "\"")));
    }
    if (!validHeaderValue(v)) {
      // The value itself stays out of the message: it may be the token.
      return failure(
          HttpStage::Send,
          Error(ErrorKind::http,
                urlError(postURL, "net/http: invalid header field value for \"" + k + "\"")));
    }
  }
  auto buildList = [&](bool stripSensitive) {
    curl_slist* list = nullptr;
    auto add = [&list, api](const std::string& line) {
      curl_slist* n = api->slist_append(list, line.c_str());
      if (n != nullptr) list = n;
    };
    for (const auto& [k, v] : headers) {
      // Length and framing come from the body itself.
      if (k == "Host" || k == "Content-Length" || k == "Transfer-Encoding" || k == "Trailer") {
        continue;
      }
      if (stripSensitive && isSensitiveHeader(k)) continue;
      add(v.empty() ? k + ";" : k + ": " + v);
    }
    if (!headers.contains("Expect")) add("Expect:");
    if (!headers.contains("Accept")) add("Accept:");
    return CurlSlist(list);
  };

  std::string url = postURL;
  bool isPost = true;
  bool stripSensitive = false;
  Exchange ex;
  for (int redirects = 0;; ++redirects) {
    CurlSlist list = buildList(stripSensitive);
    ex = Exchange{};
    Hop hop{url, isPost, body, list.get()};
    if (auto err =
            sendOnce(hop, client, isLoopbackHost(urlPart(cur.get(), CURLUPART_HOST)), limits, ex)) {
      return failure(HttpStage::Send, Error(ErrorKind::http, urlError(url, *err)));
    }
    if (!ex.redirect) break;

    // Follow the redirect: resolve Location against the current URL.
    if (schemeWithoutHost(ex.location)) return noHost(ex.location);
    std::string prevAddr = canonicalAddr(cur.get());
    CURLUcode uc =
        api->url_set(cur.get(), CURLUPART_URL, ex.location.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (uc != CURLUE_OK) {
      return failure(HttpStage::Send,
                     Error(ErrorKind::http, urlError(url, "failed to parse Location header \"" +
                                                              redactURL(ex.location) +
                                                              "\": " + api->url_strerror(uc))));
    }
    std::string next = urlPart(cur.get(), CURLUPART_URL);
    if (redirects >= kMaxRedirects) {
      return failure(HttpStage::Send,
                     Error(ErrorKind::http, urlError(next, "stopped after 10 redirects")));
    }
    std::string nextScheme = toLowerASCII(urlPart(cur.get(), CURLUPART_SCHEME));
    if (nextScheme != "http" && nextScheme != "https") {
      return failure(HttpStage::Send,
                     Error(ErrorKind::http,
                           urlError(next, "unsupported protocol scheme \"" + nextScheme + "\"")));
    }
    // Credentials go only to the same host or its subdomains; once withheld
    // they stay withheld for the rest of the chain.
    if (!isDomainOrSubdomain(canonicalAddr(cur.get()), prevAddr)) stripSensitive = true;
    if (ex.code == 301 || ex.code == 302 || ex.code == 303) isPost = false;
    url = next;
  }

  return HttpResponse{ex.code, std::move(ex.statusText), std::move(ex.body)};
}

}  // namespace plumet
