// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "server/compare.h"
#include "server/flaky.h"
#include "server/points.h"
#include "server/slow.h"

// The flaky tests, the slow tests and packages, and a comparison, as JSON
// answers and as pages. `f` is the branch and kind shown, for the selectors.
namespace plumet::server {

std::string FlakyJSON(const std::vector<FlakyTest>& f, int commits);
std::string FlakyHTML(const std::string& project, const std::vector<FlakyTest>& flaky, int commits,
                      const RunFilter& f);

std::string SlowJSON(const SlowReport& r);
std::string SlowHTML(const std::string& project, const SlowReport& r, const RunFilter& f);

std::string CompareJSON(const Comparison& c);
// `c` may be absent (the form alone); `note` explains a side that matched nothing.
std::string CompareHTML(const std::string& project, const std::string& a, const std::string& b,
                        const Comparison* c, const std::string& note);

}  // namespace plumet::server
