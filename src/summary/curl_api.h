// SPDX-License-Identifier: MIT
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace plumet {

// The libcurl entry points the upload uses. libcurl and the ~35 libraries it pulls
// in are loaded on the first upload, not at start-up: most runs never upload,
// and the loader's work would otherwise be paid by every one of them.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
};

// Loads and initialises libcurl once for the process (thread-safe); the
// table, or nullptr with the reason in `error`.
const CurlApi* curlApi(std::string& error);

// The loaded table; only called once curlApi() has succeeded.
const CurlApi& curl();

// Owners of libcurl handles.
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

}  // namespace plumet
