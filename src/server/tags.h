// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/store.h"

// The tags plumet -run-tags puts on a run, as the views read them.
namespace plumet::server {

using RunTags = std::vector<std::pair<std::string, std::string>>;

// The tags of a run from their stored JSON (an object of strings), in the
// order stored; empty when there are none or the text is no such object.
RunTags ParseTags(std::string_view json);

// The value of tag `name`; empty when the run does not have it.
std::string_view TagValue(const RunTags& tags, std::string_view name);

// The packages the tags say failed as a whole (a build or setup failure, a
// crash, an exit from TestMain): import path → reason ("build failed", ...).
std::map<std::string, std::string> PackageFailures(const RunTags& tags);

// What a run ran under, as one key: backtest or live, Go version, platform
// and build tags. Outcomes of one test are compared only between runs with
// equal keys; a run without tags has the key of its kind alone.
std::string ConditionsKey(const RunRow& run);

}  // namespace plumet::server
