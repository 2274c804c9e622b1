// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/store.h"
#include "server/views.h"

// Each view as a JSON answer and as an HTML page.
namespace plumet::server {

std::string ProjectsJSON(const std::vector<ProjectRow>& ps);
std::string ProjectsHTML(const std::vector<ProjectRow>& ps);

std::string ProjectJSON(const ProjectRow& p, const std::vector<std::string>& branches,
                        const std::vector<CommitPoint>& points);
std::string ProjectHTML(const ProjectRow& p, const std::vector<std::string>& branches,
                        const std::optional<std::string>& branch,
                        const std::vector<CommitPoint>& points);

// A run with its results; `names` maps test ids to tests, `logs` test ids to logs.
struct RunView {
  RunRow run;
  std::vector<ResultRow> results;
  std::unordered_map<int64_t, TestRow> names;
  std::unordered_map<int64_t, std::string> logs;
};
std::string RunJSON(const std::string& project, const RunView& v);
std::string RunHTML(const std::string& project, const RunView& v);

std::string HistoryJSON(const std::string& project, const TestHistory& h);
std::string HistoryHTML(const std::string& project, const TestHistory& h);

std::string FlakyJSON(const std::vector<FlakyTest>& f, int commits);
std::string FlakyHTML(const std::string& project, const std::vector<FlakyTest>& f, int commits);

std::string SlowJSON(const SlowReport& r);
std::string SlowHTML(const std::string& project, const SlowReport& r);

std::string CompareJSON(const Comparison& c);
// `c` may be absent (the form alone); `note` explains a side that matched nothing.
std::string CompareHTML(const std::string& project, const std::string& a, const std::string& b,
                        const Comparison* c, const std::string& note);

std::string LoginHTML(const std::string& next, bool failed);

}  // namespace plumet::server
