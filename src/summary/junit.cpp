// SPDX-License-Identifier: MIT
// The JUnit XML report in the shape its consumers (GitLab, Jenkins,
// CircleCI, Buildkite, the GitHub test-report actions) read: Ant's
// <testsuites>/<testsuite>/<testcase>, with classname the package's import
// path and each test's time as Go measured it.
#include "summary/junit.h"

#include <iterator>

#include <fmt/format.h>

#include "base/quote.h"
#include "summary/out_builder.h"

namespace plumet {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr size_t kMessageBytes = 1024;
constexpr size_t kFlushAt = 256 * 1024;

// Text collected in memory and written out in large pieces; after a failed
// write nothing more is written.
class ChunkedOut {
 public:
  explicit ChunkedOut(Writer& w) : w_(w) { buf_.reserve(kFlushAt + 64 * 1024); }
  std::string& buf() { return buf_; }
  void Maybe() {
    if (buf_.size() >= kFlushAt) Flush();
  }
  Status Flush() {
    if (st_ && !buf_.empty()) st_ = w_.Write(buf_);
    buf_.clear();
    return st_;
  }

 private:
  Writer& w_;
  std::string buf_;
  Status st_;
};

void appendSeconds(std::string& out, double secs) {
  fmt::format_to(std::back_inserter(out), "{:.3f}", secs < 0 ? 0.0 : secs);
}

void appendAttr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  AppendXMLText(out, value, XMLPlace::Attribute);
  out += '"';
}

void appendCount(std::string& out, std::string_view name, size_t n) {
  fmt::format_to(std::back_inserter(out), " {}=\"{}\"", name, n);
}

// A suite's start as RFC 3339 in the offset the stream gave, to the second.
void appendTimestamp(std::string& out, const std::optional<Instant>& t) {
  if (!t) return;
  Instant whole = *t;
  whole.nsec = 0;
  std::string text;
  if (!AppendRFC3339Nano(text, whole)) return;
  appendAttr(out, "timestamp", text);
}

// <failure> or <error> holding a text, capped like every test's output.
void appendResult(std::string& out, std::string_view element, std::string_view message,
                  std::string_view text) {
  out += "      <";
  out += element;
  appendAttr(out, "message", message);
  out += '>';
  AppendXMLText(out, text, XMLPlace::Content);
  out += "</";
  out += element;
  out += ">\n";
}

void appendCaseStart(std::string& out, std::string_view classname, std::string_view name,
                     double secs) {
  out += "    <testcase";
  appendAttr(out, "classname", classname);
  appendAttr(out, "name", name);
  out += " time=\"";
  appendSeconds(out, secs);
  out += '"';
}

void appendTest(std::string& out, const TestAnalysis& a, const CiPackage& p, const CiTest& t) {
  appendCaseStart(out, p.name, a.TestName(t.id), t.seconds);
  switch (t.outcome) {
    case CiOutcome::Passed:
      out += "/>\n";
      return;
    case CiOutcome::Skipped:
      out += ">\n      <skipped";
      appendAttr(out, "message", SkipReason(a, t.id, kMessageBytes));
      out += "/>\n";
      break;
    case CiOutcome::Failed:
    case CiOutcome::Unfinished: {
      CappedText cap(kReportHeadBytes, kReportTailBytes);
      AppendFailureText(a, p, t, cap);
      out += ">\n";
      appendResult(out, "failure", t.outcome == CiOutcome::Failed ? "Failed" : "Unfinished",
                   cap.Finish());
      break;
    }
  }
  out += "    </testcase>\n";
}

void appendProblem(std::string& out, const CiPackage& p) {
  appendCaseStart(out, p.name, ProblemCaseName(p), 0);
  out += ">\n";
  CappedText cap(kReportHeadBytes, kReportTailBytes);
  cap.Append(p.problemText);
  const bool error = p.problem != CiProblem::PackageFailed;
  std::string message = p.problemReason;
  if (!message.empty()) message[0] = static_cast<char>(message[0] - 'a' + 'A');
  appendResult(out, error ? "error" : "failure", message, cap.Finish());
  out += "    </testcase>\n";
}

}  // namespace

void AppendXMLText(std::string& out, std::string_view s, XMLPlace place) {
  const bool attr = place == XMLPlace::Attribute;
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"') {
      i++;
      continue;
    }
    if (c >= 0x80) {
      const DecodedRune d = DecodeRune(s.substr(i));
      // Valid UTF-8 stays, but for the two non-characters XML excludes.
      if (d.size > 1 && d.rune != 0xFFFE && d.rune != 0xFFFF) {
        i += d.size;
        continue;
      }
    } else if ((c == '\n' || c == '\t') && !attr) {
      i++;
      continue;
    }
    out.append(s.substr(plain, i - plain));
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += kReplacement;
    }
    i += c >= 0x80 ? DecodeRune(s.substr(i)).size : 1;
    plain = i;
  }
  out.append(s.substr(plain));
}

Status WriteJUnit(const TestAnalysis& a, const CiRun& run, Writer& w) {
  ChunkedOut out(w);
  std::string& b = out.buf();
  b += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites";
  appendCount(b, "tests", run.cases);
  appendCount(b, "failures", run.failures);
  appendCount(b, "errors", run.errors);
  appendCount(b, "skipped", run.skipped);
  b += " time=\"";
  appendSeconds(b, static_cast<double>(run.wallNs) / 1e9);
  b += "\">\n";
  for (const CiPackage& p : run.packages) {
    b += "  <testsuite";
    appendAttr(b, "name", p.name);
    appendCount(b, "tests", p.Cases());
    appendCount(b, "failures", p.Failures());
    appendCount(b, "errors", p.Errors());
    appendCount(b, "skipped", p.skipped);
    b += " time=\"";
    appendSeconds(b, p.elapsed.value_or(0.0));
    b += '"';
    appendTimestamp(b, p.start);
    b += ">\n";
    if (p.problem != CiProblem::None) appendProblem(b, p);
    for (const CiTest& t : p.tests) {
      appendTest(b, a, p, t);
      out.Maybe();
    }
    b += "  </testsuite>\n";
  }
  b += "</testsuites>\n";
  return out.Flush();
}

Status maybeDoJUnitOut(Logger& log, std::string_view pattern,
                       std::optional<std::string_view> commitHash, const TestAnalysis& a,
                       const CiRun& run) {
  auto out = outBuilder(log, pattern, "junit-out", commitHash);
  if (!out) return Fail(out.error());
  Status st = WriteJUnit(a, run, out->writer());
  if (!st) log.Error("error writing junit xml", {{"err", st.error()}});
  return st;
}

}  // namespace plumet
