// SPDX-License-Identifier: MIT
// GitHub Actions annotations: workflow commands on standard output that put
// a failure next to the line of the pull request it points at.
#include "summary/annotations.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <set>

#include <fmt/format.h>

#include "summary/reruns.h"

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

// `files` null: the message and title only, without looking up the file.
Annotation testAnnotation(const TestAnalysis& a, const CiPackage& p, const CiTest& t,
                          const PackageFiles* files) {
  CappedText cap(kSearchHead, kSearchTail);
  AppendFailureText(a, p, t, cap);
  const std::string text = cap.Finish();
  Annotation an;
  an.title = fmt::format("{} {}", p.name, a.TestName(t.id));
  an.message = messageOf(text);
  if (an.message.empty()) an.message = t.outcome == Outcome::Unfinished ? "unfinished" : "failed";
  if (auto loc = files != nullptr ? FindTestLocation(text) : std::nullopt) {
    if (auto file = files->Resolve(p.name, loc->file)) {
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

// A test's message from its own output alone: empty for a parent test whose
// only text is its subtests' framing lines.
std::string ownMessage(const TestAnalysis& a, TestId id) {
  CappedText cap(kSearchHead, kSearchTail);
  for (std::string_view out : a.TestOutputs(id)) cap.Append(out);
  return messageOf(cap.Finish());
}

// Whether a failed or unfinished test of `failing` (sorted names) is a
// subtest of `name`.
bool hasFailingSubtest(const std::vector<std::string_view>& failing, std::string_view name) {
  const std::string prefix = std::string(name) + "/";
  auto it = std::lower_bound(failing.begin(), failing.end(), std::string_view(prefix));
  return it != failing.end() && it->starts_with(prefix);
}

// The failures worth an annotation, most useful first: packages that failed
// as a whole (a build failure hides all of a package's tests), then
// unfinished tests (a timeout, a panic, os.Exit), then failed tests. A test
// that failed only because a subtest did (it has no message of its own) is
// left out, and so is a test whose message an earlier one already has.
// Calls `f` on each (t null for a package problem) with the annotation made
// for it, until `max` were taken; returns how many there are in all.
template <typename F>
size_t forEachAnnotated(const TestAnalysis& a, const CiRun& run, const PackageFiles* files,
                        size_t max, F f) {
  size_t total = 0, shown = 0;
  for (const CiPackage& p : run.packages) {
    if (p.problem == CiProblem::None) continue;
    total++;
    if (shown < max) {
      shown++;
      f(p, nullptr, files != nullptr ? problemAnnotation(p, *files) : Annotation{});
    }
  }
  std::set<std::string> messages;
  for (Outcome which : {Outcome::Unfinished, Outcome::Fail}) {
    for (const CiPackage& p : run.packages) {
      if (p.failed + p.unfinished == 0) continue;
      std::vector<std::string_view> failing;
      for (TestId id : p.tests) {
        const Outcome o = CiTestOf(a, id).outcome;
        if (o == Outcome::Fail || o == Outcome::Unfinished) failing.push_back(a.TestName(id));
      }
      std::sort(failing.begin(), failing.end());
      for (TestId id : p.tests) {
        const CiTest t = CiTestOf(a, id);
        if (t.outcome != which || FinalOutcome(run, a, t) != which) continue;
        if (hasFailingSubtest(failing, a.TestName(id)) && ownMessage(a, id).empty()) continue;
        total++;
        if (shown >= max) continue;
        Annotation an = testAnnotation(a, p, t, files);
        if (!messages.insert(an.message).second && an.message != "failed" &&
            an.message != "unfinished") {
          continue;
        }
        shown++;
        f(p, &t, std::move(an));
      }
    }
  }
  return total;
}

}  // namespace

std::vector<std::string> AnnotatedPackages(const TestAnalysis& a, const CiRun& run, size_t max) {
  std::vector<std::string> out;
  forEachAnnotated(a, run, nullptr, max, [&](const CiPackage& p, const CiTest* t, Annotation) {
    if (t == nullptr) return;
    if (out.empty() || out.back() != p.name) out.emplace_back(p.name);
  });
  // The flaky tests' packages, for their warnings.
  size_t warnings = 0;
  for (const CiPackage& p : run.packages) {
    if (p.flaky == 0 || warnings >= max) continue;
    warnings += p.flaky;
    if (std::find(out.begin(), out.end(), p.name) == out.end()) out.emplace_back(p.name);
  }
  return out;
}

Annotations MakeAnnotations(const TestAnalysis& a, const CiRun& run, const PackageFiles& files,
                            size_t max) {
  Annotations out;
  out.total = forEachAnnotated(
      a, run, &files, max,
      [&](const CiPackage&, const CiTest*, Annotation an) { out.shown.push_back(std::move(an)); });
  if (run.reruns == nullptr) return out;
  // Flaky tests as warnings, with what their first failure said.
  size_t warnings = 0;
  for (const CiPackage& p : run.packages) {
    if (p.flaky == 0) continue;
    for (TestId id : p.tests) {
      const RerunTest* r = run.reruns->Find(p.name, a.TestName(id));
      if (r == nullptr || !r->Flaky() || warnings++ >= max) continue;
      const CiTest t = CiTestOf(a, id);
      Annotation an = testAnnotation(a, p, t, &files);
      an.warning = true;
      an.title += " (flaky)";
      an.message =
          fmt::format("failed {} of {} runs: {}", r->FailedTries(), r->tries.size(), an.message);
      out.shown.push_back(std::move(an));
    }
  }
  return out;
}

std::string NewCommandToken() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  // Without the kernel's randomness, a token no test can know in advance
  // still comes from the clock and the process.
  if (got < sizeof bytes) {
    std::random_device rd;
    for (unsigned char& b : bytes) b ^= static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string StopCommandsLine(std::string_view token) {
  return fmt::format("::stop-commands::{}\n", token);
}

std::string ResumeCommandsLine(std::string_view token) {
  return fmt::format("::{}::\n", token);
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
  std::string out = an.warning ? "::warning " : "::error ";
  if (!an.file.empty()) {
    out += "file=" + EscapeCommandProperty(an.file) + fmt::format(",line={},", an.line);
  }
  out += "title=" + EscapeCommandProperty(an.title);
  out += "::" + EscapeCommandData(an.message) + "\n";
  return out;
}

}  // namespace plumet
