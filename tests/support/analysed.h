// SPDX-License-Identifier: MIT
// A finished analysis of a test2json stream given as text, for tests of the
// code that reads analyses (summaries, outputs, upload).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/single_run.h"
#include "base/io.h"
#include "base/log.h"
#include "git/gitstatus.h"
#include "run/analysis.h"
#include "summary/send_log.h"
#include "summary/stats.h"
#include "support/testutil.h"

namespace plumet::testing {

// One test2json line; empty fields are left out.
inline std::string EventLine(std::string_view time, std::string_view action, std::string_view pkg,
                             std::string_view test, std::string_view output = "") {
  std::string s = "{";
  if (!time.empty()) s += "\"Time\":\"" + std::string(time) + "\",";
  s += "\"Action\":\"" + std::string(action) + "\"";
  if (!pkg.empty()) s += ",\"Package\":\"" + std::string(pkg) + "\"";
  if (!test.empty()) s += ",\"Test\":\"" + std::string(test) + "\"";
  if (!output.empty()) s += ",\"Output\":\"" + std::string(output) + "\"";
  return s + "}\n";
}

struct Analysed {
  StringWriter text;    // console text of the analysis
  StringWriter logOut;  // its log records
  Logger logger{Logger::Options{}, logOut};
  TestAnalysis a;
  RecordContext record;  // what the summary record carries besides `a`

  explicit Analysed(const std::string& lines, SendLogMode mode = SendLogNever,
                    std::optional<GitStatus> git = std::nullopt) {
    a.TextOut = &text;
    a.Logger = &logger;
    record = recordContext(git, mode);
    StringReader r(lines);
    EXPECT_TRUE(a.Analyze(r).has_value());
  }
};

}  // namespace plumet::testing
