// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "server/history.h"
#include "server/packages.h"
#include "server/points.h"

// A test's and a package's history as JSON answers and as pages. `f` is the
// branch and kind shown, for the kind selector.
namespace plumet::server {

std::string HistoryJSON(const std::string& project, const TestHistory& h);
std::string HistoryHTML(const std::string& project, const TestHistory& h, const RunFilter& f);

std::string PackageHistoryJSON(const std::string& project, const PackageHistory& h);
std::string PackageHistoryHTML(const std::string& project, const PackageHistory& h,
                               const RunFilter& f);

}  // namespace plumet::server
