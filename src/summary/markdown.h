// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "run/analysis.h"
#include "summary/ci_model.h"

namespace plumet {

// GitHub shows a job summary of at most 1 MiB; the summary stays below.
inline constexpr size_t kMarkdownLimit = 1000 * 1000;

// The one-line verdict that opens the summary: "**PASS**" or "**FAIL**",
// the counts and the packages that did not build.
std::string Verdict(const CiRun& run);

// The Markdown summary of `run` for a CI job page: the verdict, a table of
// totals, the packages that failed as a whole and each failed or unfinished
// test with an excerpt of its output in a collapsed block, and the 10
// slowest tests. It
// stays under kMarkdownLimit bytes and says what it left out. `note`, when
// not empty, is a paragraph added after the totals. `limit` lowers the
// size limit (a summary that shares the job summary with others).
std::string MakeMarkdown(const TestAnalysis& a, const CiRun& run, std::string_view note = {},
                         size_t limit = kMarkdownLimit);

// A fenced code block holding `text` that no line of it can close: the
// fence is longer than any run of backticks in it.
std::string FencedBlock(std::string_view text);

// Appends `md` to the file at `path` (GitHub's GITHUB_STEP_SUMMARY, which
// other steps write too: never truncated), creating it if need be. Logs its
// own failure.
Status AppendStepSummary(Logger& log, const std::string& path, std::string_view md);

}  // namespace plumet
