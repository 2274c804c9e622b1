// SPDX-License-Identifier: MIT
// GitHub Actions annotations: workflow commands on standard output that put
// a failure next to the line of the pull request it points at.
#include "summary/annotations.h"

#include <fmt/format.h>

namespace plumet {

namespace {

// How much of a failure an annotation's message shows.
constexpr size_t kMessageLines = 12;
constexpr size_t kMessageBytes = 2048;
// How much of a test's output is searched for its location.
constexpr size_t kSearchHead = 16 * 1024;
constexpr size_t kSearchTail = 16 * 1024;

std::string messageOf(std::string_view text) {
  std::string msg;
  size_t n = 0;
  for (std::string_view line : MessageLines(text)) {
    if (n++ == kMessageLines || msg.size() + line.size() > kMessageBytes) break;
    if (!msg.empty()) msg += '\n';
    msg.append(line);
  }
  return std::string(CutUTF8(msg, kMessageBytes));
}

void escape(std::string& out, std::string_view s, bool property) {
  for (char c : s) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      case ':':
        out += property ? "%3A" : ":";
        break;
      case ',':
        out += property ? "%2C" : ",";
        break;
      default:
        out += c;
    }
  }
}

Annotation testAnnotation(const TestAnalysis& a, const CiPackage& p, const CiTest& t,
                          const PackageFiles& files) {
  CappedText cap(kSearchHead, kSearchTail);
  AppendFailureText(a, p, t, cap);
  const std::string text = cap.Finish();
  Annotation an;
  an.title = fmt::format("{} {}", p.name, a.TestName(t.id));
  an.message = messageOf(text);
  if (an.message.empty()) an.message = t.outcome == Outcome::Unfinished ? "unfinished" : "failed";
  if (auto loc = FindTestLocation(text)) {
    if (auto file = files.Resolve(p.name, loc->file)) {
      an.file = std::move(*file);
      an.line = loc->line;
    }
  }
  return an;
}

Annotation problemAnnotation(const CiPackage& p, const PackageFiles& files) {
  Annotation an;
  an.title = fmt::format("{} [{}]", p.name, p.problemReason);
  an.message = messageOf(std::string_view(p.problemText).substr(0, kSearchHead));
  if (an.message.empty()) an.message = p.problemReason;
  // Compiler errors name files relative to where `go test` ran.
  if (auto loc = FindGoLocation(std::string_view(p.problemText).substr(0, kSearchHead))) {
    if (auto file = files.FromCwd(loc->file)) {
      an.file = std::move(*file);
      an.line = loc->line;
    }
  }
  return an;
}

}  // namespace

namespace {

// Calls `f` on the package problems, then the failed tests, then the
// unfinished tests (t null for a problem), in that order.
template <typename F>
void forEachFailure(const TestAnalysis& a, const CiRun& run, F f) {
  for (const CiPackage& p : run.packages) {
    if (p.problem != CiProblem::None) f(p, nullptr);
  }
  for (Outcome which : {Outcome::Fail, Outcome::Unfinished}) {
    for (const CiPackage& p : run.packages) {
      if (p.failed + p.unfinished == 0) continue;
      for (TestId id : p.tests) {
        const CiTest t = CiTestOf(a, id);
        if (t.outcome == which) f(p, &t);
      }
    }
  }
}

}  // namespace

std::vector<std::string> AnnotatedPackages(const TestAnalysis& a, const CiRun& run, size_t max) {
  std::vector<std::string> out;
  size_t n = 0;
  forEachFailure(a, run, [&](const CiPackage& p, const CiTest* t) {
    if (n++ >= max || t == nullptr) return;
    if (out.empty() || out.back() != p.name) out.emplace_back(p.name);
  });
  return out;
}

Annotations MakeAnnotations(const TestAnalysis& a, const CiRun& run, const PackageFiles& files,
                            size_t max) {
  Annotations out;
  forEachFailure(a, run, [&](const CiPackage& p, const CiTest* t) {
    if (out.total++ >= max) return;
    out.shown.push_back(t == nullptr ? problemAnnotation(p, files)
                                     : testAnnotation(a, p, *t, files));
  });
  return out;
}

std::string EscapeCommandData(std::string_view s) {
  std::string out;
  escape(out, s, false);
  return out;
}

std::string EscapeCommandProperty(std::string_view s) {
  std::string out;
  escape(out, s, true);
  return out;
}

std::string FormatAnnotation(const Annotation& an) {
  std::string out = "::error ";
  if (!an.file.empty()) {
    out += "file=" + EscapeCommandProperty(an.file) + fmt::format(",line={},", an.line);
  }
  out += "title=" + EscapeCommandProperty(an.title);
  out += "::" + EscapeCommandData(an.message) + "\n";
  return out;
}

}  // namespace plumet
