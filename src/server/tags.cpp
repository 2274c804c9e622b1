// SPDX-License-Identifier: MIT
#include "server/tags.h"

#include <simdjson.h>

namespace plumet::server {

namespace {

// Reads a run's stored tags: ParseTags turns the JSON into a list in stored order, TagValue and
// PackageFailures search such a list, and ConditionsKey joins the kind of run with four tag
// values.
constexpr std::string_view kPackageFailure = "package_failure:";

}  // namespace

RunTags ParseTags(std::string_view json) {
  RunTags out;
  if (json.empty()) return out;
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (parser.parse(json.data(), json.size()).get(obj) != simdjson::SUCCESS) return out;
  for (auto [key, value] : obj) {
    std::string_view v;
    // Values that are not strings are left out; the rest are copied, as the views end with the
    // parser.
    if (value.get(v) != simdjson::SUCCESS) continue;
    out.emplace_back(std::string(key), std::string(v));
  }
  return out;
}

std::string_view TagValue(const RunTags& tags, std::string_view name) {
  for (const auto& [k, v] : tags) {
    if (k == name) return v;
  }
  return {};
}

std::map<std::string, std::string> PackageFailures(const RunTags& tags) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : tags) {
    // Strictly longer, so a tag that is the bare prefix, with no package after it, is left out.
    if (k.size() > kPackageFailure.size() && k.starts_with(kPackageFailure)) {
      out.emplace(k.substr(kPackageFailure.size()), v.empty() ? "package failed" : v);
    }
  }
  return out;
}

std::string ConditionsKey(const RunRow& run) {
  std::string key = run.backtest ? "backtest" : "live";
  if (run.tagsJSON.empty()) return key;
  const RunTags tags = ParseTags(run.tagsJSON);
  // Unit separators keep "a"+"bc" apart from "ab"+"c".
  for (const char* name : {"go_version", "goos", "goarch", "build_tags"}) {
    // Added even when the tag is missing, so each value keeps its place in the key.
    key += '\x1f';
    key += TagValue(tags, name);
  }
  return key;
}

}  // namespace plumet::server
