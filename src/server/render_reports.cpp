// SPDX-License-Identifier: MIT
#include "server/render_reports.h"

#include <fmt/format.h>

#include "server/html.h"
#include "server/render_parts.h"

namespace plumet::server {

namespace {

// Turns finished reports on flaky tests, slow tests and comparisons into JSON answers and HTML
// pages. Nothing is measured or sorted here: rows come out in the order the report holds them. The
// JSON side writes times as seconds with six decimals through secondsOf, while the tables use
// Seconds for readable text. Some HTML lists are cut to a fixed length, but the JSON lists are
// complete. The two comparison helpers each write one group of rows and are called once per group.
double secondsOf(int64_t us) {
  return static_cast<double>(us) / 1e6;
}

// The kind selector of a report page, keeping its branch.
std::string kindLinks(const std::string& project, const char* page, const RunFilter& f,
                      bool allIsDefault) {
  std::vector<std::pair<std::string_view, std::string_view>> keep;
  if (f.branch) keep.emplace_back("branch", *f.branch);
  return KindLinks(ProjectURL(project) + page, keep, f.kind, allIsDefault);
}

void compareList(std::string& out, const char* name, const std::vector<CompareRow>& rows) {
  // Starts with a comma, so the object must already have a member; CompareJSON writes a and b
  // first. An empty group still appears, as an empty array.
  out += fmt::format(",\"{}\":", name);
  AppendJSONList(out, rows, [](std::string& o, const CompareRow& r) {
    o += fmt::format("{{{},\"a\":{},\"b\":{},\"a_elapsed\":{:.6f},\"b_elapsed\":{:.6f}}}",
                     TestMembersJSON(r.test), JSONStr(OutcomeText(r.a)), JSONStr(OutcomeText(r.b)),
                     secondsOf(r.aUs), secondsOf(r.bUs));
  });
}

void compareTable(std::string& out, const std::string& project, const char* title,
                  const std::vector<CompareRow>& rows) {
  // The heading counts all rows, even those cut off below: 800 rows give "(800)" over a table of
  // 500. An empty group keeps its heading with (0) and has no table.
  out += fmt::format("<h2>{} ({})</h2>", title, rows.size());
  if (rows.empty()) return;
  out +=
      "<table><tr><th>test</th><th>A</th><th>B</th><th class=\"n\">A time</th>"
      "<th class=\"n\">B time</th></tr>";
  for (size_t i = 0; i < rows.size() && i < 500; ++i) {
    const CompareRow& r = rows[i];
    out += fmt::format(
        "<tr><td>{}</td><td class=\"{}\">{}</td><td class=\"{}\">{}</td><td class=\"n\">{}</td>"
        "<td class=\"n\">{}</td></tr>",
        TestLink(project, r.test), OutcomeText(r.a), OutcomeText(r.a), OutcomeText(r.b),
        OutcomeText(r.b), Seconds(r.aUs), Seconds(r.bUs));
  }
  out += "</table>";
}

}  // namespace

std::string FlakyJSON(const std::vector<FlakyTest>& f, int commits) {
  std::string out = fmt::format("{{\"commits\":{},\"flaky\":", commits);
  AppendJSONList(out, f, [](std::string& o, const FlakyTest& t) {
    // Leaves the object open after "commits": so that the nested lists can be appended straight to
    // the same string; the brace added at the end of the lambda closes it.
    o += fmt::format(
        "{{{},\"same_commit\":{},\"flips\":{},\"observed\":{},\"flip_rate\":{:.4f},\"commits\":",
        TestMembersJSON(t.test), t.sameCommit, t.flips, t.observed, t.flipRate);
    AppendJSONList(o, t.commits, [](std::string& o2, const std::string& c) { o2 += JSONStr(c); });
    o += ",\"failed_runs\":";
    // Run ids are written as numbers, unlike the commits, which are quoted strings.
    AppendJSONList(o, t.runs, [](std::string& o2, int64_t id) { o2 += std::to_string(id); });
    o += '}';
  });
  out += "}\n";
  return out;
}

std::string FlakyHTML(const std::string& project, const std::vector<FlakyTest>& flaky, int commits,
                      const RunFilter& f) {
  std::string b =
      kindLinks(project, "/flaky", f, true) +
      fmt::format(
          "<p>Over the last {} commits: tests that passed and failed on the same commit of a "
          "clean tree, and tests whose result flips between commits. Runs count together only "
          "when they ran alike: live or backtest, and the same Go version, platform and build "
          "tags where their tags name them.</p>",
          commits);
  // The selector and the explanation are already in place, so an empty result still lets the
  // reader switch to another kind.
  if (flaky.empty()) {
    b += "<p>No flaky tests found.</p>";
    return Page("Flaky tests", project, b);
  }
  b += "<table><tr><th>test</th><th class=\"n\">same commit</th><th class=\"n\">flips</th>"
       "<th class=\"n\">flip rate</th><th>evidence</th></tr>";
  for (const FlakyTest& t : flaky) {
    std::string ev;
    for (const std::string& c : t.commits) ev += "<code>" + Esc(ShortHash(c)) + "</code> ";
    if (!t.runs.empty()) ev += "failed in ";
    // At most 20 failed runs are linked per test, to keep the evidence cell short; the commits
    // before them are not limited.
    for (size_t k = 0; k < t.runs.size() && k < 20; ++k) ev += RunLink(project, t.runs[k]) + " ";
    // flipRate is a fraction, shown here as a whole percentage: 0.25 reads 25%, where FlakyJSON
    // writes 0.2500.
    b += fmt::format(
        "<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{:.0f}%</td>"
        "<td>{}</td></tr>",
        TestLink(project, t.test), t.sameCommit, t.flips, t.flipRate * 100, ev);
  }
  b += "</table>";
  return Page("Flaky tests", project, b);
}

std::string SlowJSON(const SlowReport& r) {
  std::string out =
      fmt::format("{{\"runs\":{},\"kind\":{},\"tests\":", r.runs, JSONStr(KindJSON(r.kind)));
  AppendJSONList(out, r.tests, [](std::string& o, const SlowTest& t) {
    o += fmt::format("{{{},\"median\":{:.6f},\"samples\":{}}}", TestMembersJSON(t.test),
                     secondsOf(t.medianUs), t.samples);
  });
  out += ",\"packages\":";
  // Packages use the same SlowTest rows as tests, but only the package name of t.test is written,
  // as a package's row stands for no single test.
  AppendJSONList(out, r.packages, [](std::string& o, const SlowTest& t) {
    o += fmt::format("{{\"package\":{},\"median\":{:.6f},\"samples\":{}}}", JSONStr(t.test.package),
                     secondsOf(t.medianUs), t.samples);
  });
  out += ",\"slowdowns\":";
  AppendJSONList(out, r.slowdowns, [](std::string& o, const Slowdown& s) {
    o += fmt::format("{{{},\"before\":{:.6f},\"after\":{:.6f}}}", TestMembersJSON(s.test),
                     secondsOf(s.beforeUs), secondsOf(s.afterUs));
  });
  out += "}\n";
  return out;
}

std::string SlowHTML(const std::string& project, const SlowReport& r, const RunFilter& f) {
  // The leading space belongs to the word, so the sentence below reads "last 20 live runs" for one
  // kind and "last 20 runs" for any.
  const char* which = r.kind == RunKind::live       ? " live"
                      : r.kind == RunKind::backtest ? " backtest"
                                                    : "";
  // Passing false makes the "all" link say kind=all instead of leaving the kind out, unlike on the
  // flaky page. The selector marks f.kind, while the sentence names r.kind, the kind the report
  // carries.
  std::string b = kindLinks(project, "/slow", f, false) +
                  fmt::format("<p>Medians over the last {}{} runs.</p>", r.runs, which);
  std::vector<Bar> bars;
  for (const SlowTest& t : r.tests) {
    // Slow tests have no outcome here, so every bar takes the "pass" style. The label includes the
    // package, because equal test names can occur in several packages.
    bars.push_back({secondsOf(t.medianUs), "pass", t.test.package + " " + t.test.name,
                    fmt::format("{}/test/{}", ProjectURL(project), t.test.id)});
  }
  b += "<h2>Slowest tests</h2>" + BarChart(bars, "s");
  b += "<table><tr><th>test</th><th class=\"n\">median</th><th class=\"n\">runs</th></tr>";
  for (const SlowTest& t : r.tests) {
    b += fmt::format("<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td></tr>",
                     TestLink(project, t.test), Seconds(t.medianUs), t.samples);
  }
  b += "</table><h2>Slowest packages</h2><table><tr><th>package</th><th class=\"n\">median</th>"
       "<th class=\"n\">runs</th></tr>";
  for (const SlowTest& t : r.packages) {
    b += fmt::format("<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td></tr>",
                     PackageLink(project, t.test.package), Seconds(t.medianUs), t.samples);
  }
  b += "</table><h2>Largest slowdowns</h2>";
  if (r.slowdowns.empty()) {
    b += "<p>None against the runs before.</p>";
  } else {
    b += "<table><tr><th>test</th><th class=\"n\">before</th><th class=\"n\">now</th></tr>";
    for (const Slowdown& s : r.slowdowns) {
      b += fmt::format("<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td></tr>",
                       TestLink(project, s.test), Seconds(s.beforeUs), Seconds(s.afterUs));
    }
    b += "</table>";
  }
  return Page("Slow tests", project, b);
}

// Opens the object with the labels of both sides, which the calls to compareList rely on for their
// leading commas. The lists keep the order of the sections in CompareHTML.
std::string CompareJSON(const Comparison& c) {
  std::string out = fmt::format("{{\"a\":{},\"b\":{}", JSONStr(c.a.label), JSONStr(c.b.label));
  compareList(out, "newly_failing", c.newlyFailing);
  compareList(out, "fixed", c.fixed);
  compareList(out, "slower", c.slower);
  compareList(out, "faster", c.faster);
  compareList(out, "added", c.added);
  compareList(out, "removed", c.removed);
  out += "}\n";
  return out;
}

std::string CompareHTML(const std::string& project, const std::string& a, const std::string& b,
                        const Comparison* c, const std::string& note) {
  // Both inputs are filled with what was asked for, so a reader can correct one side and submit
  // again. The values are escaped since they stand inside quoted attributes.
  std::string out = fmt::format(
      "<form method=\"get\" action=\"{}/compare\"><label>A <input name=\"a\" value=\"{}\"></label> "
      "<label>B <input name=\"b\" value=\"{}\"></label> <button>compare</button></form>"
      "<p class=\"skip\">A and B are commit hashes (or their first digits) or run:ID.</p>",
      ProjectURL(project), Esc(a), Esc(b));
  if (!note.empty()) out += "<p class=\"fail\">" + Esc(note) + "</p>";
  // Without a comparison the page ends after the form and any note. With one, all six sections
  // appear, including empty ones.
  if (c != nullptr) {
    compareTable(out, project, "Newly failing", c->newlyFailing);
    compareTable(out, project, "Fixed", c->fixed);
    compareTable(out, project, "Slower", c->slower);
    compareTable(out, project, "Faster", c->faster);
    compareTable(out, project, "Added", c->added);
    compareTable(out, project, "Removed", c->removed);
  }
  return Page("Compare", project, out);
}

}  // namespace plumet::server
