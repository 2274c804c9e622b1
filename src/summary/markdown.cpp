// SPDX-License-Identifier: MIT
// The Markdown summary for CI job pages (GitHub's job summary, or any file
// a CI system shows). GitHub renders <details> and <summary>; everything
// taken from the tests is escaped or fenced so that it cannot change the
// page's structure.
#include "summary/markdown.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/io.h"
#include "summary/out_builder.h"
#include "summary/reruns.h"

namespace plumet {

namespace {

// How much of a test's output a summary shows.
constexpr size_t kExcerptHead = 3 * 1024;
constexpr size_t kExcerptTail = 1024;
// Room kept for the closing lines and the notes on what was left out.
constexpr size_t kReserve = 2048;
constexpr size_t kNameBytes = 300;

// Text for inline HTML (the <summary> line): markup characters as entities.
void appendHTML(std::string& out, std::string_view s) {
  for (char c : CutUTF8(s, kNameBytes)) {
    if (AppendMarkupEntity(out, c)) continue;
    out += c == '\n' || c == '\r' ? ' ' : c;
  }
}

// Text for a table cell: also no pipe, and no Markdown emphasis or code.
void appendCell(std::string& out, std::string_view s) {
  std::string html;
  appendHTML(html, s);
  for (char c : html) {
    if (c == '|' || c == '\\' || c == '`' || c == '*' || c == '_' || c == '[' || c == ']') {
      out += '\\';
    }
    out += c;
  }
}

std::string seconds(double s) {
  return fmt::format("{:.3f}s", s);
}

// One collapsed block: a summary line, then the text fenced.
std::string detailsBlock(std::string_view summaryHTML, std::string_view text) {
  std::string out = "<details>\n<summary>";
  out += summaryHTML;
  out += "</summary>\n\n";
  out += FencedBlock(text);
  out += "\n</details>\n\n";
  return out;
}

std::string failureBlock(const TestAnalysis& a, const CiPackage& p, const CiTest& t) {
  std::string summary = "<code>";
  appendHTML(summary, p.name);
  summary += "</code> ";
  appendHTML(summary, a.TestName(t.id));
  summary += t.outcome == Outcome::Unfinished ? " (unfinished)" : " (" + seconds(t.seconds) + ")";
  CappedText cap(kExcerptHead, kExcerptTail);
  AppendFailureText(a, p, t, cap);
  return detailsBlock(summary, cap.Finish());
}

std::string problemBlock(const CiPackage& p) {
  std::string summary = "<code>";
  appendHTML(summary, p.name);
  summary += "</code> ";
  appendHTML(summary, p.problemReason);
  CappedText cap(kExcerptHead, kExcerptTail);
  cap.Append(p.problemText);
  return detailsBlock(summary, cap.Finish());
}

std::string slowestTable(const TestAnalysis& a, const CiRun& run) {
  if (run.slowest.empty()) return {};
  std::string out = "#### Slowest tests\n\n| Time | Test | Package |\n| ---: | --- | --- |\n";
  for (const CiTest& t : run.slowest) {
    out += "| " + seconds(t.seconds) + " | ";
    appendCell(out, a.TestName(t.id));
    out += " | ";
    appendCell(out, a.TestPackage(t.id));
    out += " |\n";
  }
  return out + "\n";
}

std::string_view outcomeWord(Outcome o) {
  switch (o) {
    case Outcome::Pass:
      return "pass";
    case Outcome::Fail:
      return "fail";
    case Outcome::Skip:
      return "skip";
    case Outcome::Unfinished:
      return "unfinished";
    case Outcome::Running:
      return "running";
    case Outcome::Flaky:
      return "flaky";
  }
  return "";
}

// Each flaky test with the outcome and time of each of its runs.
std::string flakyTable(const CiRun& run) {
  if (run.reruns == nullptr || run.flaky == 0) return {};
  std::string out = "#### Flaky tests\n\n| Test | Package | Runs |\n| --- | --- | --- |\n";
  for (const RerunTest& t : run.reruns->Tests()) {
    if (!t.Flaky()) continue;
    out += "| ";
    appendCell(out, t.name);
    out += " | ";
    appendCell(out, t.package);
    out += " | ";
    for (size_t i = 0; i < t.tries.size(); i++) {
      if (i > 0) out += ", ";
      out += fmt::format("{} ({})", outcomeWord(t.tries[i].outcome), seconds(t.tries[i].seconds));
    }
    out += " |\n";
  }
  return out + "\n";
}

// Appends blocks under `title` while they fit in `room` bytes; says how
// many of the `count` did not. `block(i)` makes the i-th.
template <typename MakeBlock>
void appendSection(std::string& out, std::string_view title, size_t count, size_t room,
                   std::string_view what, MakeBlock block) {
  if (count == 0) return;
  out += title;
  const size_t limit = out.size() + room;
  size_t shown = 0;
  for (; shown < count; shown++) {
    std::string b = block(shown);
    if (out.size() + b.size() > limit) break;
    out += b;
  }
  if (shown < count) {
    out += fmt::format("_{} more {} left out to keep this summary under 1 MiB._\n\n", count - shown,
                       what);
  }
}

}  // namespace

std::string FencedBlock(std::string_view text) {
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<size_t>(3, longest + 1), '`');
  std::string out = fence + "text\n";
  out += text;
  if (!text.empty() && !text.ends_with('\n')) out += '\n';
  out += fence + "\n";
  return out;
}

std::string Verdict(const CiRun& run) {
  const bool failed = run.failed + run.unfinished + run.problems > 0;
  std::string out = failed ? "**FAIL**: " : "**PASS**: ";
  std::vector<std::string> counts;
  if (run.failed > 0) counts.push_back(fmt::format("{} failed", run.failed));
  if (run.unfinished > 0) counts.push_back(fmt::format("{} unfinished", run.unfinished));
  counts.push_back(fmt::format("{} passed", run.passed));
  if (run.skipped > 0) counts.push_back(fmt::format("{} skipped", run.skipped));
  for (size_t i = 0; i < counts.size(); i++) out += (i == 0 ? "" : ", ") + counts[i];
  out += fmt::format(" in {} package{}", run.packages.size(), run.packages.size() == 1 ? "" : "s");
  std::string unbuilt;
  size_t listed = 0, notBuilt = 0;
  for (const CiPackage& p : run.packages) {
    if (p.problem != CiProblem::BuildFailed) continue;
    notBuilt++;
    if (listed == 10) continue;
    unbuilt += listed++ == 0 ? "" : ", ";
    unbuilt += "`";
    // Import paths hold no backquote; a name that does is shown without it.
    for (char c : CutUTF8(p.name, kNameBytes)) {
      if (c != '`' && c != '\n' && c != '\r') unbuilt += c;
    }
    unbuilt += "`";
  }
  if (notBuilt > 0) {
    out += fmt::format("; {} did not build: {}", notBuilt, unbuilt);
    if (notBuilt > listed) out += fmt::format(" and {} more", notBuilt - listed);
  }
  return out;
}

std::string MakeMarkdown(const TestAnalysis& a, const CiRun& run, std::string_view note,
                         size_t limit) {
  std::string out = "### Test results\n\n";
  out += Verdict(run) + "\n\n";
  const std::string wall = FormatDuration(run.wallNs / 1000000 * 1000000);
  if (run.reruns != nullptr) {
    out += "| Passed | of them flaky | Failed | Skipped | Unfinished | Packages | Wall time |\n";
    out += "| ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n";
    out += fmt::format("| {} | {} | {} | {} | {} | {} | {} |\n\n", run.passed, run.flaky,
                       run.failed, run.skipped, run.unfinished, run.packages.size(), wall);
  } else {
    out += "| Passed | Failed | Skipped | Unfinished | Packages | Wall time |\n";
    out += "| ---: | ---: | ---: | ---: | ---: | ---: |\n";
    out += fmt::format("| {} | {} | {} | {} | {} | {} |\n\n", run.passed, run.failed, run.skipped,
                       run.unfinished, run.packages.size(), wall);
  }
  if (!note.empty()) {
    out += note;
    out += "\n\n";
  }

  // The package failures are made first, so that the room left for the
  // failed tests is known; those are made only while they fit.
  std::vector<std::string> problems;
  size_t problemBytes = 0;
  for (const CiPackage& p : run.packages) {
    if (p.problem == CiProblem::None) continue;
    problems.push_back(problemBlock(p));
    problemBytes += problems.back().size();
  }
  struct Failure {
    const CiPackage* p;
    CiTest t;
  };
  std::vector<Failure> failures;
  for (const CiPackage& p : run.packages) {
    if (p.failed + p.unfinished == 0) continue;
    for (TestId id : p.tests) {
      const CiTest t = CiTestOf(a, id);
      const Outcome final = FinalOutcome(run, a, t);
      if (final == Outcome::Fail || final == Outcome::Unfinished) failures.push_back({&p, t});
    }
  }
  const std::string slowest = slowestTable(a, run);
  out += flakyTable(run);

  const size_t used = out.size() + slowest.size() + kReserve;
  limit = std::min(limit, kMarkdownLimit);
  const size_t budget = limit - std::min(limit, used);
  // The package failures may take half of it.
  const size_t problemRoom = std::min(problemBytes + 1024, budget / 2);
  // The packages that failed as a whole come first: a build failure hides
  // every test of its package.
  const size_t before = out.size();
  appendSection(out, "#### Packages that failed as a whole\n\n", problems.size(), problemRoom,
                "failed packages", [&](size_t i) { return problems[i]; });
  const size_t problemsUsed = out.size() - before;
  appendSection(out, "#### Failed tests\n\n", failures.size(),
                budget - std::min(budget, problemsUsed), "failed or unfinished tests",
                [&](size_t i) { return failureBlock(a, *failures[i].p, failures[i].t); });
  out += slowest;
  return out;
}

Status AppendStepSummary(Logger& log, const std::string& path, std::string_view md) {
  Status st;
  if (path.find('\0') != std::string::npos) {
    st = Fail(ErrnoError("open " + path, EINVAL));
  } else {
    // Opened like the other outputs: a named pipe without a reader is an
    // error, not a run that never ends.
    Result<int> opened = OpenOutputFile(path, OpenMode::Append);
    if (!opened) {
      st = Fail(opened.error());
    } else {
      UniqueFd fd(*opened);
      FdWriter w(fd.Get());
      st = w.Write(md);
      if (Status c = fd.Close(); st && !c) st = c;
    }
  }
  if (!st) {
    log.Error("could not append job summary", {{"path", path}, {"err", st.error()}});
    return st;
  }
  log.Info("wrote", {{"name", "gha-summary"}, {"path", path}});
  return st;
}

}  // namespace plumet
