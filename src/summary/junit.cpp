// SPDX-License-Identifier: MIT
// The JUnit XML report in the shape its consumers (GitLab, Jenkins,
// CircleCI, Buildkite, the GitHub test-report actions) read: Ant's
// <testsuites>/<testsuite>/<testcase>, with classname the package's import
// path and each test's time as Go measured it.
#include "summary/junit.h"

#include <array>
#include <charconv>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "summary/csv_rows.h"

namespace plumet {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr size_t kMessageBytes = 1024;
constexpr size_t kFlushAt = 256 * 1024;

// Bytes copied as they are, per place (content, attribute): printable
// ASCII but for markup, and in content also tabs and line feeds.
constexpr auto kPlain = [] {
  std::array<std::array<bool, 256>, 2> t{};
  for (int c = 0x20; c < 0x80; c++) {
    const bool markup = c == '&' || c == '<' || c == '>' || c == '"';
    t[0][c] = t[1][c] = !markup;
  }
  t[0]['\n'] = t[0]['\t'] = true;
  return t;
}();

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
  AppendSeconds(out, secs < 0 ? 0.0 : secs);
}

void appendAttr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  AppendXMLText(out, value, XMLPlace::Attribute);
  out += '"';
}

void appendCount(std::string& out, std::string_view name, size_t n) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out += ' ';
  out += name;
  out += "=\"";
  out.append(digits, r.ptr);
  out += '"';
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

// `classname` is the package's attribute, escaped once for all its tests.
void appendCaseStart(std::string& out, std::string_view classname, std::string_view name,
                     double secs) {
  using namespace std::string_view_literals;
  out.append("    <testcase"sv);
  out.append(classname);
  out.append(" name=\""sv);
  AppendXMLText(out, name, XMLPlace::Attribute);
  out.append("\" time=\""sv);
  appendSeconds(out, secs);
  out.push_back('"');
}

// The element of a passing test, most of a report: written in one piece
// when its name needs no escaping.
void appendPassing(std::string& out, std::string_view classname, std::string_view name,
                   double secs) {
  const std::array<bool, 256>& plainByte = kPlain[1];
  for (char c : name) {
    if (!plainByte[static_cast<unsigned char>(c)]) {
      appendCaseStart(out, classname, name, secs);
      out += "/>\n";
      return;
    }
  }
  char digits[64];
  const std::string_view time(digits, FormatSeconds(digits, secs < 0 ? 0.0 : secs));
  const std::string_view parts[] = {"    <testcase", classname, " name=\"", name,
                                    "\" time=\"",    time,      "\"/>\n"};
  const size_t old = out.size();
  size_t n = old;
  for (std::string_view part : parts) n += part.size();
  out.resize_and_overwrite(n, [&](char* p, size_t size) {
    char* w = p + old;
    for (std::string_view part : parts) {
      std::memcpy(w, part.data(), part.size());
      w += part.size();
    }
    return size;
  });
}

void appendTest(std::string& out, std::string_view classname, const TestAnalysis& a,
                const CiPackage& p, const CiTest& t) {
  if (t.outcome == Outcome::Pass) {
    appendPassing(out, classname, a.TestName(t.id), t.seconds);
    return;
  }
  appendCaseStart(out, classname, a.TestName(t.id), t.seconds);
  switch (t.outcome) {
    case Outcome::Pass:
    case Outcome::Running:
    case Outcome::Flaky:
      break;
    case Outcome::Skip:
      out += ">\n      <skipped";
      appendAttr(out, "message", SkipReason(a, t.id, kMessageBytes));
      out += "/>\n";
      break;
    case Outcome::Fail:
    case Outcome::Unfinished: {
      CappedText cap(kReportHeadBytes, kReportTailBytes);
      AppendFailureText(a, p, t, cap);
      out += ">\n";
      appendResult(out, "failure", t.outcome == Outcome::Fail ? "Failed" : "Unfinished",
                   cap.Finish());
      break;
    }
  }
  out += "    </testcase>\n";
}

void appendProblem(std::string& out, std::string_view classname, const CiPackage& p) {
  appendCaseStart(out, classname, ProblemCaseName(p), 0);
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
  const std::array<bool, 256>& plainByte = kPlain[place == XMLPlace::Attribute ? 1 : 0];
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < s.size();) {
    while (i < s.size() && plainByte[bytes[i]]) i++;
    if (i == s.size()) break;
    const unsigned char c = bytes[i];
    size_t size = 1;
    if (c >= 0x80) {
      const DecodedRune d = DecodeRune(s.substr(i));
      size = d.size;
      // Valid UTF-8 stays, but for the two non-characters XML excludes.
      if (d.size > 1 && d.rune != 0xFFFE && d.rune != 0xFFFF) {
        i += d.size;
        continue;
      }
    }
    out.append(s.substr(plain, i - plain));
    if (!AppendMarkupEntity(out, static_cast<char>(c))) {
      switch (c) {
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
    }
    i += size;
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
  std::string classname;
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
    classname.clear();
    appendAttr(classname, "classname", p.name);
    if (p.problem != CiProblem::None) appendProblem(b, classname, p);
    for (TestId id : p.tests) {
      appendTest(b, classname, a, p, CiTestOf(a, id));
      out.Maybe();
    }
    b += "  </testsuite>\n";
  }
  b += "</testsuites>\n";
  return out.Flush();
}

}  // namespace plumet
