// SPDX-License-Identifier: MIT
#include "summary/curl_api.h"

#include <dlfcn.h>

namespace plumet {
namespace {

// Opens libcurl at run time and gathers the functions the upload needs into one table of pointers.
// loadCurl does the work, and its result, a filled table or an error text, stays in a static
// inside curlApi that later calls share. A failure is kept as well, so later calls report the same
// text without another attempt. curl() dereferences what curlApi returns without a check, so it
// must follow a successful curlApi() call.
constexpr const char* kCurlLibrary = "libcurl.so.4";

struct CurlLoad {
  CurlApi api{};
  std::string error;  // why the library is unusable; empty once loaded
};

// F is deduced from the table field, so the cast gives the symbol the type libcurl's headers
// declare for it. On failure `fn` is left alone.
template <typename F>
bool resolve(void* lib, const char* name, F& fn, std::string& error) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    error = std::string("cannot load the HTTP client: ") + kCurlLibrary + " lacks " + name;
    return false;
  }
  fn = reinterpret_cast<F>(sym);
  return true;
}

CurlLoad loadCurl() {
  CurlLoad out;
  // Never closed: the library stays for the life of the process, as a
  // linked one would.
  void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    // dlerror() names the library and says why it failed.
    out.error =
        std::string("cannot load the HTTP client: ") + (why != nullptr ? why : kCurlLibrary);
    return out;
  }
  CurlApi& a = out.api;
  std::string& e = out.error;
  // The chain stops at the first missing symbol, so the error names that one.
  bool ok = resolve(lib, "curl_global_init", a.global_init, e) &&
            resolve(lib, "curl_easy_init", a.easy_init, e) &&
            resolve(lib, "curl_easy_setopt", a.easy_setopt, e) &&
            resolve(lib, "curl_easy_perform", a.easy_perform, e) &&
            resolve(lib, "curl_easy_cleanup", a.easy_cleanup, e) &&
            resolve(lib, "curl_easy_strerror", a.easy_strerror, e) &&
            resolve(lib, "curl_slist_append", a.slist_append, e) &&
            resolve(lib, "curl_slist_free_all", a.slist_free_all, e) &&
            resolve(lib, "curl_url", a.url, e) && resolve(lib, "curl_url_set", a.url_set, e) &&
            resolve(lib, "curl_url_get", a.url_get, e) &&
            resolve(lib, "curl_url_cleanup", a.url_cleanup, e) &&
            resolve(lib, "curl_url_strerror", a.url_strerror, e) &&
            resolve(lib, "curl_free", a.free, e);
  if (!ok) return out;
  // easy_strerror is already resolved here, so it can word the failure.
  if (CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.error = std::string("cannot initialise the HTTP client: ") + a.easy_strerror(rc);
  }
  return out;
}

}  // namespace

const CurlApi* curlApi(std::string& error) {
  static const CurlLoad loaded = loadCurl();
  if (!loaded.error.empty()) {
    error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

const CurlApi& curl() {
  std::string ignored;
  return *curlApi(ignored);
}

}  // namespace plumet
