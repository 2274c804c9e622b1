// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"
#include "summary/ci_model.h"

namespace plumet {

// How much of a test's output a report keeps: the first kHeadBytes and the
// last kTailBytes, with a line saying how much was left out between them.
inline constexpr size_t kReportHeadBytes = 16 * 1024;
inline constexpr size_t kReportTailBytes = 48 * 1024;

// Where escaped text goes: element content, or an attribute value (where
// tabs and line ends must be character references to survive).
enum class XMLPlace { Content, Attribute };

// Appends `s` escaped for XML 1.0: markup characters as entities, control
// characters XML forbids and bytes outside valid UTF-8 as U+FFFD, and CR as
// a character reference.
void AppendXMLText(std::string& out, std::string_view s, XMLPlace place);

// Writes the JUnit XML report of `run` (made from `a`): <testsuites> with
// the totals, a <testsuite> per package, a <testcase> per test, and one per
// package that failed as a whole.
Status WriteJUnit(const TestAnalysis& a, const CiRun& run, Writer& w);

// Writes the JUnit XML report to the output named by path pattern `pattern`
// (name "junit-out"), logging its own failure.
Status maybeDoJUnitOut(Logger& log, std::string_view pattern,
                       std::optional<std::string_view> commitHash, const TestAnalysis& a,
                       const CiRun& run);

}  // namespace plumet
