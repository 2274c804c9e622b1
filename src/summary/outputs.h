// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "run/analysis.h"
#include "run/test_ob.h"
#include "summary/pieces.h"

namespace plumet {

// Writes the CSV summary of `a` to ob.csvOutPath.
Status maybeDoCSVOut(const testOb& ob, const TestAnalysis& a);
// Writes the JSON summary document of `a` to ob.jsonOutPath.
Status maybeDoJSONOut(const testOb& ob, const TestAnalysis& a);
// Writes the CSV summary, then the JSON summary, of those ob asks for (as
// maybeDoCSVOut and then maybeDoJSONOut would), building the two at once.
// Each logs its own failure. `prep`, when given, watched the analysis of `a`
// for the same outputs; its valid pieces are used.
void doSummaryFiles(const testOb& ob, const TestAnalysis& a, const SummaryPrep* prep = nullptr);
// The header row of the CSV summary.
inline constexpr std::array<std::string_view, 4> StatsHeader{"TestPackage", "TestName", "Result",
                                                             "Seconds"};

// The CSV summary: header, then one row per test in byte order of the test key.
Status PrintStatsCSV(const TestAnalysis& a, Writer& w);

}  // namespace plumet
