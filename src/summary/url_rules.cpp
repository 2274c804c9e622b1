// SPDX-License-Identifier: MIT
#include "summary/url_rules.h"

#include <algorithm>
#include <cstddef>

namespace plumet {

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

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

std::string redactURL(std::string_view url) {
  // Where the user information would start: after "scheme:" and one to
  // three slashes (the HTTP client reads "http:/u:p@h" as carrying a
  // password too), else after the first "//" of the text (also one that
  // does not parse as a URL at all).
  size_t start = std::string_view::npos;
  size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && isAlpha(url[0]) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
      })) {
    size_t n = 0;
    while (colon + 1 + n < url.size() && url[colon + 1 + n] == '/') ++n;
    if (n > 0) start = colon + 1 + n;
  }
  if (start == std::string_view::npos) {
    size_t slashes = url.find("//");
    if (slashes == std::string_view::npos) return std::string(url);
    start = slashes + 2;
  }
  // The password runs from the first ':' of the user information to an '@'.
  // An unencoded '/', '?', '#' or '@' in it moves the end of the host part,
  // so everything up to the last '@' of the text goes (a path or query with
  // it, at worst); the user name stays when it ends before the host part does.
  size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  size_t pw = url.substr(start, at - start).find(':');
  if (pw == std::string_view::npos) return std::string(url);  // a user name alone
  size_t hostEnd = url.find_first_of("/?#", start);
  size_t keep =
      (hostEnd == std::string_view::npos || start + pw < hostEnd) ? start + pw + 1 : start;
  std::string out(url.substr(0, keep));
  out += "xxxxx";
  out += url.substr(at);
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

}  // namespace plumet
