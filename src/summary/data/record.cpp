// SPDX-License-Identifier: MIT
#include "summary/data/record.h"

#include <utility>

#include "base/json_out.h"

namespace plumet::data {

void TestStat::StripLog() {
  Log.clear();
}

void TestPackageStat::StripLogs() {
  for (TestStat& t : Tests) t.StripLog();
}

void TestStatsRecord::StripLogs() {
  for (auto& [name, pkg] : Packages) pkg.StripLogs();
}

int64_t TestStatsRecord::CountTests() const {
  int64_t n = 0;
  for (const auto& [name, pkg] : Packages) n += static_cast<int64_t>(pkg.Tests.size());
  return n;
}

namespace {

bool appendTime(std::string& out, const Instant& t) {
  out += '"';
  if (!AppendRFC3339Nano(out, t)) return false;
  out += '"';
  return true;
}

}  // namespace

Status AppendSummaryDocument(std::string& out, const TestStatsRecord& r) {
  // Built aside so that a failure leaves `out` untouched.
  std::string doc;
  doc.reserve(256 + static_cast<size_t>(r.CountTests()) * 64);
  doc += "{\"packages\":{";
  bool firstPkg = true;
  for (const auto& [name, pkg] : r.Packages) {
    if (!firstPkg) doc += ',';
    firstPkg = false;
    AppendJSONString(doc, name);
    doc += ":{\"tests\":[";
    bool firstTest = true;
    for (const TestStat& t : pkg.Tests) {
      if (!firstTest) doc += ',';
      firstTest = false;
      doc += "{\"name\":";
      AppendJSONString(doc, t.Name);
      doc += ",\"result\":";
      AppendJSONString(doc, t.Result);
      doc += ",\"elapsed\":";
      AppendJSONNumber(doc, t.Elapsed);
      if (!t.Log.empty()) {
        doc += ",\"log\":";
        AppendJSONString(doc, t.Log);
      }
      doc += '}';
    }
    doc += "]}";
  }
  doc += '}';
  if (r.GitClean) doc += ",\"git_clean\":true";
  if (r.GitDirty) doc += ",\"git_dirty\":true";
  if (!r.GitCommitHash.empty()) {
    doc += ",\"git_commit_hash\":";
    AppendJSONString(doc, r.GitCommitHash);
  }
  if (!r.GitBranch.empty()) {
    doc += ",\"git_branch\":";
    AppendJSONString(doc, r.GitBranch);
  }
  doc += ",\"tags\":";
  if (!r.Tags.has_value()) {
    doc += "null";
  } else {
    doc += '{';
    bool first = true;
    for (const auto& [k, v] : *r.Tags) {
      if (!first) doc += ',';
      first = false;
      AppendJSONString(doc, k);
      doc += ':';
      AppendJSONString(doc, v);
    }
    doc += '}';
  }
  doc += ",\"start\":";
  if (!appendTime(doc, r.Start)) {
    return Fail(ErrorKind::generic, "Time.MarshalJSON: year outside of range [0,9999]");
  }
  doc += ",\"finish\":";
  if (!appendTime(doc, r.Finish)) {
    return Fail(ErrorKind::generic, "Time.MarshalJSON: year outside of range [0,9999]");
  }
  doc += "}\n";
  if (out.empty()) {
    out = std::move(doc);  // the usual case: no copy of a large document
  } else {
    out += doc;
  }
  return {};
}

}  // namespace plumet::data
