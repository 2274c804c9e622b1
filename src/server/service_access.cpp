// SPDX-License-Identifier: MIT
// Who may read and who may upload: the read token (bearer or cookie), the
// sign-in page, project tokens, and the upload they allow.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "server/document.h"
#include "server/html.h"
#include "server/render.h"
#include "server/service_impl.h"

namespace plumet::server {

namespace {

constexpr const char* kCookie = "plumet_read";

// Where the sign-in page may send the browser: a path of this server only.
std::string safeNext(const std::string& next) {
  // A browser reads "//host/x" as an address on another host and treats a backslash like a slash,
  // so both fall back to "/". The empty test must come first, as next[0] is read after it.
  if (next.empty() || next[0] != '/' || next.starts_with("//") ||
      next.find('\\') != std::string::npos) {
    return "/";
  }
  // Control characters would break the Location header, and browsers drop tabs and line breaks
  // from an address, which could turn "/", tab, "/host" into "//host".
  for (char c : next) {
    if (static_cast<unsigned char>(c) < 0x20) return "/";
  }
  return next;
}

}  // namespace

bool SameSecret(std::string_view a, std::string_view b) {
  // The lengths must match before the comparison, because CRYPTO_memcmp reads a.size() bytes from
  // both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::pair<std::string, std::string> NewToken() {
  // 24 random bytes become 48 hex digits, so a token has 52 characters with its prefix.
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();  // no randomness: nothing safe to hand out
  std::string token = "plm_";
  for (unsigned char c : raw) token += fmt::format("{:02x}", c);
  // The hash covers the prefix too, just as upload hashes everything after "Bearer ".
  return {token, Sha256(token)};
}

bool ValidProjectName(std::string_view name) {
  // Barring a leading dot also rules out "." and "..", which have a meaning of their own in a URL
  // path.
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reading is open on loopback and with -public-read; otherwise the read
// token, as a bearer token or as the cookie the sign-in page sets.
bool ResultsServer::Impl::mayRead(const httplib::Request& req) {
  // Bind has already refused to start without a token on an address open to others, unless
  // -public-read was given.
  if (opts.readToken.empty()) return true;
  const std::string auth = req.get_header_value("Authorization");
  // A wrong bearer token is not final: the cookie is still tried.
  if (auth.starts_with("Bearer ") && SameSecret(auth.substr(7), opts.readToken)) return true;
  const std::string cookies = req.get_header_value("Cookie");
  const std::string want = std::string(kCookie) + "=";
  size_t at = 0;
  while ((at = cookies.find(want, at)) != std::string::npos) {
    // The name must start the header or follow a space or semicolon, so a cookie whose name merely
    // ends in the same letters is not taken. The search goes on after a mismatch, as a browser may
    // send several cookies of one name.
    if (at == 0 || cookies[at - 1] == ' ' || cookies[at - 1] == ';') {
      size_t end = cookies.find(';', at);
      // For "plumet_read=ab; x=1", `at` is 0, the name with its "=" is 12 long and `end` is 14,
      // which leaves the two characters "ab". Without a semicolon the rest of the header is taken.
      std::string v =
          cookies.substr(at + want.size(), end == std::string::npos ? end : end - at - want.size());
      if (SameSecret(v, cookieValue)) return true;
    }
    at += want.size();
  }
  return false;
}

bool ResultsServer::Impl::guardRead(const httplib::Request& req, httplib::Response& res,
                                    bool page) {
  if (mayRead(req)) return true;
  if (page) {
    res.status = 303;
    // Browsers are sent to sign in and come back through `next`; API clients get a plain 401
    // instead, as they could do nothing with a form.
    res.set_header("Location", "/login?next=" + URLEncode(req.path));
  } else {
    res.set_header("WWW-Authenticate", "Bearer");
    text(res, 401, "unauthorized\n");
  }
  return false;
}

void ResultsServer::Impl::loginPage(const httplib::Request& req, httplib::Response& res) {
  html(res, LoginHTML(safeNext(req.get_param_value("next")), false));
}

void ResultsServer::Impl::login(const httplib::Request& req, httplib::Response& res) {
  // Checked again although loginPage did so for the form, because the posted value comes from the
  // client.
  const std::string next = safeNext(req.get_param_value("next"));
  if (opts.readToken.empty() || !SameSecret(req.get_param_value("token"), opts.readToken)) {
    // Without a read token there is nothing to sign in to, so the form comes back with 200 and no
    // error; a wrong token gets 403 and the error.
    res.status = opts.readToken.empty() ? 200 : 403;
    return html(res, LoginHTML(next, !opts.readToken.empty()));
  }
  res.status = 303;
  // The cookie lasts 365 days (31536000 seconds). The server keeps no list of sign-ins: mayRead
  // just compares the value.
  res.set_header("Set-Cookie",
                 fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Max-Age=31536000", kCookie,
                             cookieValue));
  res.set_header("Location", next);
}

std::string ResultsServer::Impl::baseURL(const httplib::Request& req) {
  if (!opts.baseURL.empty()) {
    // upload appends a path that begins with a slash, so trailing ones are cut here.
    std::string b = opts.baseURL;
    while (b.ends_with("/")) b.pop_back();
    return b;
  }
  std::string h = req.get_header_value("Host");
  if (h.empty()) h = fmt::format("{}:{}", host, port);
  return "http://" + h;
}

void ResultsServer::Impl::upload(const httplib::Request& req, httplib::Response& res) {
  // Who: the bearer token, found by the first bytes of its hash and
  // compared whole in constant time. Missing and unknown answer alike.
  const std::string auth = req.get_header_value("Authorization");
  std::optional<TokenRow> token;
  // More than 7 characters means that something follows "Bearer "; the upper bound limits what
  // gets hashed for an unknown caller.
  if (auth.starts_with("Bearer ") && auth.size() > 7 && auth.size() < 1024) {
    const std::string hash = Sha256(auth.substr(7));
    auto rows = store.TokensByLookup(hash.substr(0, 8));
    if (!rows) return storeFailed(res, rows.error());
    for (TokenRow& t : *rows) {
      // Several rows may share the first 8 bytes, so each is compared whole. A revoked token is
      // passed over and answers like an unknown one.
      if (SameSecret(t.hash, hash) && !t.revoked) token = std::move(t);
    }
  }
  if (!token) {
    res.set_header("WWW-Authenticate", "Bearer");
    return text(res, 401, "unauthorized: missing or unknown token\n");
  }
  // The body is not used after this handler: take it rather than copy it.
  std::string body = std::move(const_cast<httplib::Request&>(req).body);
  if (LooksGzipped(body)) {
    // A small gzip body can unpack to a huge one, so the output is limited as well. An io error
    // from here is answered as too large, any other as a malformed document.
    auto plain = GunzipLimited(body, static_cast<size_t>(opts.maxBody));
    if (!plain) {
      if (plain.error().Is(ErrorKind::io)) return text(res, 413, "document too large\n");
      return text(res, 400, "not a summary document: " + plain.error().message() + "\n");
    }
    body = std::move(*plain);
  }
  auto parsed = ParseSummaryDocument(std::move(body));
  if (!parsed) return text(res, 400, parsed.error().message() + "\n");
  parsed->doc.logBytesLimit = static_cast<size_t>(opts.maxLogBytes);
  const auto t0 = std::chrono::steady_clock::now();
  auto out = store.Ingest(token->projectId, token->id, parsed->doc);
  if (!out) return storeFailed(res, out.error());
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  // The run is stored by now, so a failed lookup of the project's name is not answered as a failed
  // upload.
  auto run = store.Run(out->runId);
  std::string projectName;
  if (run && *run) {
    auto ps = store.Projects();
    if (ps) {
      for (const ProjectRow& p : *ps) {
        if (p.id == (*run)->projectId) projectName = p.name;
      }
    }
  }
  const std::string url =
      fmt::format("{}/p/{}/run/{}", baseURL(req), URLEncode(projectName), out->runId);
  log.Info(out->duplicate ? "upload repeated" : "upload stored",
           {{"project", projectName},
            {"run", out->runId},
            {"tests", static_cast<int64_t>(parsed->tests)},
            {"ms", static_cast<int64_t>(ms)}});
  // Sending the same document again is no error: it gets 200 and the run's id, while a new run
  // gets 201.
  res.status = out->duplicate ? 200 : 201;
  json(res, fmt::format("{{\"run_id\":{},\"url\":{},\"duplicate\":{}}}\n", out->runId, JSONStr(url),
                        out->duplicate));
}

}  // namespace plumet::server
