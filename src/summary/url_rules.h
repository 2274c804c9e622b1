// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// The rules the upload applies to URLs and header fields before any request
// is made, and how a URL is shown in logs and errors.
namespace plumet {

std::string toLowerASCII(std::string_view s);
// The bytes allowed in a header name (an RFC 7230 token).
bool isTokenChar(char c);
// False for a value holding a control byte other than tab.
bool validHeaderValue(std::string_view v);
// The lower-cased scheme of `url` as a URL parser reads it; empty when the
// text has none, an error when it is no URL.
Result<std::string> urlScheme(std::string_view url);
// True when `url` has a scheme that is not followed by "//" and a host.
bool schemeWithoutHost(std::string_view url);
// True when host:port `sub` is `parent` or one of its subdomains.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent);
bool isLoopbackHost(std::string host);
// The headers that carry credentials, withheld from other hosts.
bool isSensitiveHeader(std::string_view key);

// `url` with the password of its user information, if any, replaced by
// "xxxxx" (scheme://user:xxxxx@host/...); other URLs unchanged. A password
// holding an unencoded '/', '?', '#' or '@' is redacted as far as the last
// '@' of the text, so none of it shows even where the URL reads otherwise.
std::string redactURL(std::string_view url);

// The canonical form of header name `name`: the first letter and each letter
// after a dash upper case, the rest lower case; a name holding a byte that is
// not allowed in a header name is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace plumet
