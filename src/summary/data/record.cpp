// SPDX-License-Identifier: MIT
#include "summary/data/record.h"

#include <utility>

#include "base/json_out.h"

namespace plumet::data {

// Writes the summary document by appending JSON text straight to a string, and counts or strips a
// record's tests. SummaryDocumentBuilder keeps the unfinished document in doc_: Package and Test
// extend it in call order, two flags decide the commas and brackets, and appendTail closes it with
// the run's other fields. AppendSummaryDocument drives the builder from a full record, while
// FinishParts and JoinedWith put different tails on one body.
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

// A failure leaves the opening quote in `out`; Finish and JoinedWith build in a local string,
// which is then dropped.
bool appendTime(std::string& out, const Instant& t) {
  out += '"';
  if (!AppendRFC3339Nano(out, t)) return false;
  out += '"';
  return true;
}

// One test's entry in the tests list of a package.
void appendTest(std::string& out, std::string_view name, std::string_view result, double elapsed,
                std::string_view log) {
  out += "{\"name\":";
  AppendJSONString(out, name);
  out += ",\"result\":";
  AppendJSONString(out, result);
  out += ",\"elapsed\":";
  AppendJSONNumber(out, elapsed);
  if (!log.empty()) {
    out += ",\"log\":";
    AppendJSONString(out, log);
  }
  out += '}';
}

}  // namespace

void SummaryDocumentBuilder::Package(std::string_view name) {
  // Closes the previous package now that another follows, hence the comma; appendTail closes the
  // last one without it. Packages a and b, one test each, give
  // "a":{"tests":[{...}]},"b":{"tests":[{...} before the tail.
  if (inPackage_) doc_ += "]},";
  inPackage_ = true;
  firstTest_ = true;
  AppendJSONString(doc_, name);
  doc_ += ":{\"tests\":[";
}

void SummaryDocumentBuilder::Test(std::string_view name, std::string_view result, double elapsed,
                                  std::string_view log) {
  if (!firstTest_) doc_ += ',';
  firstTest_ = false;
  appendTest(doc_, name, result, elapsed, log);
}

// Moves doc_ out, so the builder is spent even when this fails.
Status SummaryDocumentBuilder::Finish(std::string& out, const TestStatsRecord& r) {
  // Built aside so that a failure leaves `out` untouched.
  std::string doc = std::move(doc_);
  if (auto st = appendTail(doc, r); !st) return st;
  if (out.empty()) {
    out = std::move(doc);  // the usual case: no copy of a large document
  } else {
    out += doc;
  }
  return {};
}

Result<std::vector<std::string_view>> SummaryDocumentBuilder::FinishParts(
    const TestStatsRecord& r) {
  // Marks the body's end before the last package's closing brackets, which appendTail writes anew
  // for JoinedWith.
  bodyEnd_ = doc_.size();
  if (auto st = appendTail(doc_, r); !st) return std::unexpected(st.error());
  return std::vector<std::string_view>{doc_};
}

Result<std::string> SummaryDocumentBuilder::JoinedWith(const TestStatsRecord& r) const {
  // Before FinishParts, bodyEnd_ is npos and this takes all of doc_.
  const std::string_view body = std::string_view(doc_).substr(0, bodyEnd_);
  std::string out;
  out.reserve(body.size() + 256);
  out.append(body);
  if (auto st = appendTail(out, r); !st) return std::unexpected(st.error());
  return out;
}

Status SummaryDocumentBuilder::appendTail(std::string& doc, const TestStatsRecord& r) const {
  // Without packages no list is open, and the next brace alone completes "packages":{}.
  if (inPackage_) doc += "]}";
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
  // Unlike the git fields, which are left out when false or empty, tags are written even when
  // absent, as null; a present but empty map gives {}.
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
  return {};
}

Status AppendSummaryDocument(std::string& out, const TestStatsRecord& r) {
  SummaryDocumentBuilder b;
  // An estimate to limit regrowth: 10 tests reserve 256 + 640 = 896 bytes. Logs are not counted,
  // so the string may still grow.
  b.Reserve(256 + static_cast<size_t>(r.CountTests()) * 64);
  // The map iterates in ascending key order, as Package() requires.
  for (const auto& [name, pkg] : r.Packages) {
    b.Package(name);
    for (const TestStat& t : pkg.Tests) b.Test(t.Name, t.Result, t.Elapsed, t.Log);
  }
  return b.Finish(out, r);
}

}  // namespace plumet::data
