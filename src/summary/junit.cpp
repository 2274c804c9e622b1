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
#include "summary/reruns.h"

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
    // A failure stays in st_: the last Flush returns it.
    if (buf_.size() >= kFlushAt) (void)Flush();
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

std::string_view outcomeMessage(Outcome o) {
  return o == Outcome::Unfinished ? "Unfinished" : "Failed";
}

// An element holding text, on lines of its own inside a rerun element.
void appendInner(std::string& out, std::string_view element, std::string_view text) {
  out += "        <";
  out += element;
  out += '>';
  AppendXMLText(out, text, XMLPlace::Content);
  out += "</";
  out += element;
  out += ">\n";
}

// An earlier failed run of a test as Maven Surefire writes it (and nextest,
// which adds the time): <flakyFailure> when the test passed in the end,
// <rerunFailure> when it never did; the message is the run's first line
// saying what went wrong, <stackTrace> all such lines, <system-out> the
// run's output.
void appendEarlierRun(std::string& out, std::string_view element, const Reruns& reruns,
                      const TestTry& t) {
  CappedText cap(kReportHeadBytes, kReportTailBytes);
  AppendTryText(reruns, t, cap);
  const std::string text = cap.Finish();
  const std::vector<std::string_view> lines = MessageLines(text);
  std::string trace;
  for (std::string_view line : lines) {
    if (trace.size() >= kMessageBytes) break;
    if (!trace.empty()) trace += '\n';
    trace.append(line);
  }
  out += "      <";
  out += element;
  appendAttr(out, "message",
             lines.empty() ? outcomeMessage(t.outcome) : CutUTF8(lines.front(), kMessageBytes));
  appendAttr(out, "type", outcomeMessage(t.outcome));
  out += " time=\"";
  appendSeconds(out, t.seconds);
  out += "\">\n";
  if (!trace.empty()) appendInner(out, "stackTrace", CutUTF8(trace, kMessageBytes));
  appendInner(out, "system-out", text);
  out += "      </";
  out += element;
  out += ">\n";
}

// A test that ran again: one test case with its final outcome; a flaky one
// passed (or skipped) with each failed run as <flakyFailure>, one that never
// passed fails with its first failed run and each later one as
// <rerunFailure>.
void appendRerunTest(std::string& out, std::string_view classname, const Reruns& reruns,
                     const RerunTest& r) {
  const bool failed = r.FinalFailure();
  const TestTry* shown = nullptr;  // the run whose time the case has
  if (!r.tries.empty()) shown = failed ? &r.tries.front() : &r.tries.back();
  if (failed) {
    for (const TestTry& t : r.tries) {
      if (t.outcome == Outcome::Fail || t.outcome == Outcome::Unfinished) {
        shown = &t;
        break;
      }
    }
  }
  appendCaseStart(out, classname, r.name, shown != nullptr ? shown->seconds : 0);
  out += ">\n";
  if (!failed) {
    if (r.Last() == Outcome::Skip) {
      out += "      <skipped";
      appendAttr(out, "message",
                 SkipReason(reruns.Attempt(shown->attempt), shown->id, kMessageBytes));
      out += "/>\n";
    }
    for (const TestTry& t : r.tries) {
      if (t.outcome == Outcome::Fail || t.outcome == Outcome::Unfinished) {
        appendEarlierRun(out, "flakyFailure", reruns, t);
      }
    }
  } else if (shown == nullptr) {
    appendResult(out, "failure", "Never ran",
                 "The test binary ended before this test started, in every attempt.\n");
  } else {
    CappedText cap(kReportHeadBytes, kReportTailBytes);
    AppendTryText(reruns, *shown, cap);
    appendResult(out, "failure", outcomeMessage(shown->outcome), cap.Finish());
    for (const TestTry& t : r.tries) {
      if (&t != shown && (t.outcome == Outcome::Fail || t.outcome == Outcome::Unfinished)) {
        appendEarlierRun(out, "rerunFailure", reruns, t);
      }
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
      const RerunTest* r = run.reruns ? run.reruns->Find(p.name, a.TestName(id)) : nullptr;
      if (r != nullptr) {
        appendRerunTest(b, classname, *run.reruns, *r);
      } else {
        appendTest(b, classname, a, p, CiTestOf(a, id));
      }
      out.Maybe();
    }
    if (run.reruns != nullptr) {
      for (const RerunTest* r : run.reruns->AddedIn(p.name)) {
        appendRerunTest(b, classname, *run.reruns, *r);
        out.Maybe();
      }
    }
    b += "  </testsuite>\n";
  }
  b += "</testsuites>\n";
  return out.Flush();
}

}  // namespace plumet
