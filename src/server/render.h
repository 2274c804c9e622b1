// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/points.h"
#include "server/store.h"

// Each view as a JSON answer and as an HTML page: the projects, a project's
// commits and runs, one run, and the sign-in page.
namespace plumet::server {

std::string ProjectsJSON(const std::vector<ProjectRow>& ps);
std::string ProjectsHTML(const std::vector<ProjectRow>& ps);

std::string ProjectJSON(const ProjectRow& p, const std::vector<std::string>& branches,
                        const std::vector<CommitPoint>& points);
// `f`: the branch and kind shown, for the selectors.
std::string ProjectHTML(const ProjectRow& p, const std::vector<std::string>& branches,
                        const RunFilter& f, const std::vector<CommitPoint>& points);

// A run with its results; `names` maps test ids to tests, `logs` test ids to logs.
struct RunView {
  RunRow run;
  std::vector<ResultRow> results;
  std::unordered_map<int64_t, TestRow> names;
  std::unordered_map<int64_t, std::string> logs;
};
std::string RunJSON(const std::string& project, const RunView& v);
std::string RunHTML(const std::string& project, const RunView& v);

std::string LoginHTML(const std::string& next, bool failed);

}  // namespace plumet::server
