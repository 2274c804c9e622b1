// SPDX-License-Identifier: MIT
#include "summary/upload.h"

#include <curl/curl.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "summary/curl_api.h"
#include "summary/data/record.h"
#include "summary/stats.h"

namespace plumet {

namespace {

constexpr size_t kMaxErrorBody = 1000;
constexpr int kMaxRedirects = 10;

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// The bytes allowed in a header name (an RFC 7230 token).
bool isTokenChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header value may not hold control bytes other than tab: a line break
// would let a value add headers of its own to the request.
bool validHeaderValue(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// The scheme of `url` as a URL parser reads it: letters first, then letters,
// digits, '+', '-' or '.', up to a ':'. Empty when the text has no scheme.
Result<std::string> urlScheme(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return Fail(ErrorKind::parse, "net/url: invalid control character in URL");
    }
  }
  // Without a scheme the text is a path, whose first segment may hold no
  // ':' ("127.0.0.1:8080/r" is not a URL).
  auto noScheme = [url]() -> Result<std::string> {
    std::string_view path = url.substr(0, url.find('#'));
    path = path.substr(0, path.find('?'));
    if (!path.starts_with('/') && path.substr(0, path.find('/')).find(':') != path.npos) {
      return Fail(ErrorKind::parse, "first path segment in URL cannot contain colon");
    }
    return std::string();
  };
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return noScheme();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(ErrorKind::parse, "missing protocol scheme");
      return toLowerASCII(url.substr(0, i));
    }
    return noScheme();
  }
  return noScheme();
}

// True when `url` has a scheme that is not followed by "//" and a host:
// "http:/h/r", "http:///h/r" and "http:h/r" name no server (the host-like
// text is part of the path), though the HTTP client would take one from them.
bool schemeWithoutHost(std::string_view url) {
  auto scheme = urlScheme(url);
  if (!scheme || scheme->empty()) return false;
  std::string_view rest = url.substr(scheme->size() + 1);
  return !rest.starts_with("//") || rest.starts_with("///");
}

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

bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (!sub.ends_with(parent) || sub.size() == parent.size()) return false;
  return sub[sub.size() - parent.size() - 1] == '.';
}

bool isLoopbackHost(std::string host) {
  host = toLowerASCII(host);
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

bool isSensitiveHeader(std::string_view key) {
  return key == "Authorization" || key == "Www-Authenticate" || key == "Cookie" || key == "Cookie2";
}

// Blocks SIGPIPE for this thread while a transfer runs: a peer that closes
// the connection while TLS data is written must fail the upload, not end the
// process. A SIGPIPE raised meanwhile is taken off the thread before the old
// mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe, &old_) == 0;
  }
  ~SigpipeBlock() {
    if (!blocked_) return;
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
  bool blocked_ = false;
};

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
        !std::all_of(code.begin(), code.end(), isDigit)) {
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
                                    const UploadLimits& limits, Exchange& ex) {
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

}  // namespace

std::string redactURL(std::string_view url) {
  size_t start = 0;
  if (url.starts_with("//")) {
    start = 2;
  } else {
    // After "scheme:", the HTTP client reads one to three slashes as the
    // start of an authority ("http:/u:p@h" carries a password too).
    auto scheme = urlScheme(url);
    if (!scheme || scheme->empty()) return std::string(url);
    size_t slashes = scheme->size() + 1;
    size_t n = 0;
    while (slashes + n < url.size() && url[slashes + n] == '/') ++n;
    if (n == 0) return std::string(url);
    start = slashes + n;
  }
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

std::string canonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Status postJSONOut(const testOb& ob, const TestAnalysis& a) {
  return postJSONOut(ob, a, UploadLimits{});
}

Status postJSONOut(const testOb& ob, const TestAnalysis& a, const UploadLimits& limits) {
  Logger& log = *ob.logger;
  data::TestStatsRecord rec = GetStatsRecord(a);
  if (rec.CountTests() == 0) {
    log.Info("no tests results, not POSTing");
    return {};
  }
  const std::string shownURL = redactURL(ob.postURL);
  log.Debug("POST", {{"url", shownURL}});

  if (!ob.fakeStart.IsZero()) {
    // Keep the run's duration, move it to the commit's time.
    int64_t d = rec.Finish.Sub(rec.Start);
    rec.Start = ob.fakeStart;
    rec.Finish = ob.fakeStart.Add(d);
  }

  std::string body;
  if (auto st = data::AppendSummaryDocument(body, rec); !st) {
    log.Error("error encoding stats json", {{"err", st.error()}});
    return st;
  }

  // Making the request: the URL must parse.
  auto fail = [&](const char* msg, Error err, bool urlFirst) -> Status {
    if (urlFirst) {
      log.Error(msg, {{"url", shownURL}, {"err", err}});
    } else {
      log.Error(msg, {{"err", err}, {"url", shownURL}});
    }
    return Fail(std::move(err));
  };
  auto scheme = urlScheme(ob.postURL);
  if (!scheme) {
    return fail("error creating post request",
                Error(ErrorKind::parse, "parse \"" + shownURL + "\": " + scheme.error().message()),
                false);
  }
  if (*scheme != "http" && *scheme != "https") {
    return fail("error posting json",
                Error(ErrorKind::http,
                      urlError(ob.postURL, "unsupported protocol scheme \"" + *scheme + "\"")),
                true);
  }
  auto noHost = [&](std::string_view url) {
    return fail("error posting json",
                Error(ErrorKind::http, urlError(url, "http: no Host in request URL")), true);
  };
  if (schemeWithoutHost(ob.postURL)) return noHost(ob.postURL);
  std::string loadError;
  const CurlApi* api = curlApi(loadError);
  if (api == nullptr) {
    return fail("error posting json", Error(ErrorKind::http, urlError(ob.postURL, loadError)),
                true);
  }
  CurlUrl cur(api->url());
  if (!cur)
    return fail("error creating post request", Error(ErrorKind::generic, "out of memory"), false);
  if (CURLUcode uc = api->url_set(cur.get(), CURLUPART_URL, ob.postURL.c_str(), 0);
      uc != CURLUE_OK) {
    if (uc == CURLUE_NO_HOST) return noHost(ob.postURL);
    return fail("error creating post request",
                Error(ErrorKind::parse, "parse \"" + shownURL + "\": " + api->url_strerror(uc)),
                false);
  }

  // Headers: Content-Type first, then every configured entry under its
  // canonical name, replacing what was set before.
  std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
  for (const auto& [k, v] : ob.headers) headers[canonicalHeaderKey(k)] = v;
  for (const auto& [k, v] : headers) {
    if (k.empty() || !std::all_of(k.begin(), k.end(), isTokenChar)) {
      return fail("error posting json",
                  Error(ErrorKind::http,
                        urlError(ob.postURL, "net/http: invalid header field name \"" + k + "\"")),
                  true);
    }
    if (!validHeaderValue(v)) {
      // The value itself stays out of the message: it may be the token.
      return fail(
          "error posting json",
          Error(ErrorKind::http,
                urlError(ob.postURL, "net/http: invalid header field value for \"" + k + "\"")),
          true);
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

  std::string url = ob.postURL;
  bool isPost = true;
  bool stripSensitive = false;
  Exchange ex;
  for (int redirects = 0;; ++redirects) {
    CurlSlist list = buildList(stripSensitive);
    ex = Exchange{};
    Hop hop{url, isPost, body, list.get()};
    if (auto err = sendOnce(hop, ob.client, isLoopbackHost(urlPart(cur.get(), CURLUPART_HOST)),
                            limits, ex)) {
      return fail("error posting json", Error(ErrorKind::http, urlError(url, *err)), true);
    }
    if (!ex.redirect) break;

    // Follow the redirect: resolve Location against the current URL.
    if (schemeWithoutHost(ex.location)) return noHost(ex.location);
    std::string prevAddr = canonicalAddr(cur.get());
    CURLUcode uc =
        api->url_set(cur.get(), CURLUPART_URL, ex.location.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (uc != CURLUE_OK) {
      return fail("error posting json",
                  Error(ErrorKind::http,
                        urlError(url, "failed to parse Location header \"" +
                                          redactURL(ex.location) + "\": " + api->url_strerror(uc))),
                  true);
    }
    std::string next = urlPart(cur.get(), CURLUPART_URL);
    if (redirects >= kMaxRedirects) {
      return fail("error posting json",
                  Error(ErrorKind::http, urlError(next, "stopped after 10 redirects")), true);
    }
    std::string nextScheme = toLowerASCII(urlPart(cur.get(), CURLUPART_SCHEME));
    if (nextScheme != "http" && nextScheme != "https") {
      return fail("error posting json",
                  Error(ErrorKind::http,
                        urlError(next, "unsupported protocol scheme \"" + nextScheme + "\"")),
                  true);
    }
    // Credentials go only to the same host or its subdomains; once withheld
    // they stay withheld for the rest of the chain.
    if (!isDomainOrSubdomain(canonicalAddr(cur.get()), prevAddr)) stripSensitive = true;
    if (ex.code == 301 || ex.code == 302 || ex.code == 303) isPost = false;
    url = next;
  }

  if (ex.code >= 300) {
    std::string shown = ex.body;
    if (shown.size() == kMaxErrorBody) shown += "...";
    log.Error("json POST err from server",
              {{"url", shownURL}, {"status", ex.statusText}, {"body", shown}});
    return Fail(ErrPOSTRejected());
  }
  log.Debug("POST sent", {{"status", ex.statusText}});
  return {};
}

}  // namespace plumet
