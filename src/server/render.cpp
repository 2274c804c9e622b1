// SPDX-License-Identifier: MIT
#include "server/render.h"

#include <algorithm>

#include <fmt/format.h>

#include "server/html.h"

namespace plumet::server {

namespace {

std::string timeText(const Instant& t) {
  std::string s;
  if (!AppendRFC3339Nano(s, t)) return "?";
  return s;
}

std::string timeShort(const Instant& t) {
  if (t.IsZero()) return "-";
  const Civil c = ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string runJSON(const RunRow& r) {
  return fmt::format(
      "{{\"id\":{},\"branch\":{},\"commit\":{},\"clean\":{},\"dirty\":{},\"start\":{},"
      "\"finish\":{},\"pass\":{},\"fail\":{},\"skip\":{},\"other\":{},\"backtest\":{},"
      "\"tags\":{}}}",
      r.id, JSONStr(r.branch), JSONStr(r.commit), r.clean, r.dirty, JSONStr(timeText(r.start)),
      JSONStr(timeText(r.finish)), r.pass, r.fail, r.skip, r.other, r.backtest,
      r.tagsJSON.empty() ? "null" : r.tagsJSON);
}

std::string testJSON(const TestRow& t) {
  return fmt::format("\"test_id\":{},\"package\":{},\"name\":{}", t.id, JSONStr(t.package),
                     JSONStr(t.name));
}

std::string projectURL(const std::string& p) {
  return "/p/" + URLEncode(p);
}

std::string testLink(const std::string& project, const TestRow& t) {
  return fmt::format("<a href=\"{}/test/{}\"><code>{}</code></a> <span class=\"skip\">{}</span>",
                     projectURL(project), t.id, Esc(t.name), Esc(t.package));
}

std::string runLink(const std::string& project, int64_t id) {
  return fmt::format("<a href=\"{}/run/{}\">#{}</a>", projectURL(project), id, id);
}

std::string pointClass(const CommitPoint& p) {
  return p.fail > 0 ? "fail" : "pass";
}

}  // namespace

std::string ProjectsJSON(const std::vector<ProjectRow>& ps) {
  std::string out = "{\"projects\":[";
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{{\"name\":{},\"runs\":{},\"url\":{}}}", JSONStr(ps[i].name), ps[i].runs,
                       JSONStr(projectURL(ps[i].name)));
  }
  out += "]}\n";
  return out;
}

std::string ProjectsHTML(const std::vector<ProjectRow>& ps) {
  std::string b;
  if (ps.empty()) {
    b += "<p>No projects yet. Add one with <code>plumet-server project add NAME</code>.</p>";
  } else {
    b += "<table><tr><th>project</th><th class=\"n\">runs</th><th>latest run</th></tr>";
    for (const ProjectRow& p : ps) {
      b += fmt::format("<tr><td><a href=\"{}\">{}</a></td><td class=\"n\">{}</td><td>{}</td></tr>",
                       projectURL(p.name), Esc(p.name), p.runs,
                       p.runs > 0 ? timeShort(FromUnixMicros(p.lastStartUs, 0)) + " UTC" : "-");
    }
    b += "</table>";
  }
  return Page("Projects", "", b);
}

std::string ProjectJSON(const ProjectRow& p, const std::vector<std::string>& branches,
                        const std::vector<CommitPoint>& points) {
  std::string out = fmt::format("{{\"project\":{},\"branches\":[", JSONStr(p.name));
  for (size_t i = 0; i < branches.size(); ++i) {
    if (i > 0) out += ',';
    out += JSONStr(branches[i]);
  }
  out += "],\"commits\":[";
  for (size_t i = 0; i < points.size(); ++i) {
    const CommitPoint& c = points[i];
    if (i > 0) out += ',';
    out += fmt::format(
        "{{\"branch\":{},\"commit\":{},\"start\":{},\"clean\":{},\"backtest\":{},\"pass\":{},"
        "\"fail\":{},\"skip\":{},\"other\":{},\"duration\":{:.6f},\"runs\":[",
        JSONStr(c.branch), JSONStr(c.commit), JSONStr(timeText(c.start)), c.clean, c.backtest,
        c.pass, c.fail, c.skip, c.other, static_cast<double>(c.durationUs) / 1e6);
    for (size_t k = 0; k < c.runs.size(); ++k) {
      if (k > 0) out += ',';
      out += runJSON(c.runs[k]);
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

std::string ProjectHTML(const ProjectRow& p, const std::vector<std::string>& branches,
                        const std::optional<std::string>& branch,
                        const std::vector<CommitPoint>& points) {
  const std::string base = projectURL(p.name);
  std::string b = "<p>Branch: ";
  b += fmt::format("<a href=\"{}\">{}</a>", base, branch ? "all" : "<b>all</b>");
  for (const std::string& br : branches) {
    const std::string shown = br.empty() ? "(none)" : Esc(br);
    const bool on = branch && *branch == br;
    b += fmt::format(" | <a href=\"{}?branch={}\">{}{}{}</a>", base, URLEncode(br), on ? "<b>" : "",
                     shown, on ? "</b>" : "");
  }
  b += "</p>";
  if (points.empty()) {
    b += "<p>No runs yet. Upload with <code>plumet -post-url URL/api/v1/upload -token TOKEN "
         "./...</code></p>";
    return Page(p.name, p.name, b);
  }
  std::vector<Bar> bars;
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    bars.push_back(
        {static_cast<double>(it->durationUs) / 1e6, pointClass(*it),
         fmt::format("{} {} {} failed", ShortHash(it->commit), timeShort(it->start), it->fail),
         fmt::format("{}/run/{}", base, it->runs.front().id)});
  }
  b += "<h2>Run time per commit</h2>" + BarChart(bars, "s");
  b += "<h2>Commits</h2><table><tr><th>time</th><th>branch</th><th>commit</th><th>tree</th>"
       "<th class=\"n\">pass</th><th class=\"n\">fail</th><th class=\"n\">skip</th>"
       "<th class=\"n\">duration</th><th>runs</th><th></th></tr>";
  for (size_t i = 0; i < points.size(); ++i) {
    const CommitPoint& c = points[i];
    std::string runs;
    for (const RunRow& r : c.runs) runs += runLink(p.name, r.id) + " ";
    std::string cmp;
    if (i + 1 < points.size() && !c.commit.empty() && !points[i + 1].commit.empty()) {
      cmp = fmt::format("<a href=\"{}/compare?a={}&amp;b={}\">compare with previous</a>", base,
                        URLEncode(points[i + 1].commit), URLEncode(c.commit));
    }
    b += fmt::format(
        "<tr><td>{}</td><td>{}</td><td><code>{}</code></td><td>{}{}</td><td class=\"n pass\">{}"
        "</td><td class=\"n {}\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td>{}</td>"
        "<td>{}</td></tr>",
        timeShort(c.start), Esc(c.branch), Esc(ShortHash(c.commit)), c.clean ? "clean" : "dirty",
        c.backtest ? " (backtest)" : "", c.pass, c.fail > 0 ? "fail" : "", c.fail, c.skip,
        Seconds(c.durationUs), runs, cmp);
  }
  b += "</table>";
  return Page(p.name, p.name, b);
}

std::string RunJSON(const std::string& project, const RunView& v) {
  std::string out =
      fmt::format("{{\"project\":{},\"run\":{},\"tests\":[", JSONStr(project), runJSON(v.run));
  bool first = true;
  for (const ResultRow& r : v.results) {
    auto it = v.names.find(r.testId);
    if (it == v.names.end()) continue;
    if (!first) out += ',';
    first = false;
    out += fmt::format("{{{},\"result\":{},\"elapsed\":{:.6f}", testJSON(it->second),
                       JSONStr(ResultText(r.result)), static_cast<double>(r.elapsedUs) / 1e6);
    if (auto lg = v.logs.find(r.testId); lg != v.logs.end())
      out += ",\"log\":" + JSONStr(lg->second);
    out += '}';
  }
  out += "]}\n";
  return out;
}

std::string RunHTML(const std::string& project, const RunView& v) {
  const RunRow& r = v.run;
  std::string b = "<table>";
  auto row = [&](std::string_view k, const std::string& val) {
    b += fmt::format("<tr><th>{}</th><td>{}</td></tr>", k, val);
  };
  row("branch", Esc(r.branch.empty() ? "-" : r.branch));
  row("commit", "<code>" + Esc(r.commit.empty() ? "-" : r.commit) + "</code>");
  row("tree", r.clean ? "clean" : (r.dirty ? "dirty" : "-"));
  row("start", Esc(timeText(r.start)));
  row("finish", Esc(timeText(r.finish)));
  row("duration", Seconds(ToUnixMicros(r.finish) - ToUnixMicros(r.start)));
  row("results", fmt::format("<span class=\"pass\">{} passed</span>, <span class=\"fail\">{} "
                             "failed</span>, {} skipped, {} unfinished",
                             r.pass, r.fail, r.skip, r.other));
  if (r.backtest) row("backtest", "yes");
  b += "</table>";
  if (!r.tagsJSON.empty()) b += "<h2>Tags</h2><pre>" + Esc(r.tagsJSON) + "</pre>";

  // Failures first with their logs, then the slowest tests, then per package.
  struct Item {
    const TestRow* t;
    const ResultRow* r;
  };
  std::vector<Item> items;
  for (const ResultRow& rr : v.results) {
    auto it = v.names.find(rr.testId);
    if (it != v.names.end()) items.push_back({&it->second, &rr});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& c) {
    return std::tie(a.t->package, a.t->name) < std::tie(c.t->package, c.t->name);
  });
  b += "<h2>Failed tests</h2>";
  int failed = 0;
  for (const Item& it : items) {
    if (it.r->result != TestResult::fail) continue;
    ++failed;
    b += "<h3 class=\"fail\">" + testLink(project, *it.t) + "</h3>";
    if (auto lg = v.logs.find(it.r->testId); lg != v.logs.end()) {
      b += "<pre>" + Esc(lg->second) + "</pre>";
    }
  }
  if (failed == 0) b += "<p>None.</p>";

  std::vector<Item> slow = items;
  std::sort(slow.begin(), slow.end(),
            [](const Item& a, const Item& c) { return a.r->elapsedUs > c.r->elapsedUs; });
  if (slow.size() > 50) slow.resize(50);
  std::vector<Bar> bars;
  for (const Item& it : slow) {
    bars.push_back(
        {static_cast<double>(it.r->elapsedUs) / 1e6,
         std::string(it.r->result == TestResult::none ? "none" : ResultText(it.r->result)),
         it.t->package + " " + it.t->name,
         fmt::format("{}/test/{}", projectURL(project), it.t->id)});
  }
  b += "<h2>Slowest tests</h2>" + BarChart(bars, "s");
  b += "<table><tr><th>test</th><th>result</th><th class=\"n\">time</th></tr>";
  for (const Item& it : slow) {
    const std::string res(ResultText(it.r->result));
    b += fmt::format("<tr><td>{}</td><td class=\"{}\">{}</td><td class=\"n\">{}</td></tr>",
                     testLink(project, *it.t), res, res.empty() ? "unfinished" : res,
                     Seconds(it.r->elapsedUs));
  }
  b += "</table>";
  b += fmt::format("<p>All {} results: <a href=\"/api/v1/projects/{}/runs/{}\">JSON</a></p>",
                   items.size(), URLEncode(project), r.id);
  return Page(fmt::format("Run #{}", r.id), project, b);
}

std::string HistoryJSON(const std::string& project, const TestHistory& h) {
  std::string out =
      fmt::format("{{\"project\":{},{},\"history\":[", JSONStr(project), testJSON(h.test));
  for (size_t i = 0; i < h.entries.size(); ++i) {
    const HistoryEntry& e = h.entries[i];
    if (i > 0) out += ',';
    out += fmt::format(
        "{{\"commit\":{},\"branch\":{},\"start\":{},\"result\":{},\"elapsed\":{:.6f},\"runs\":{}}}",
        JSONStr(e.point->commit), JSONStr(e.point->branch), JSONStr(timeText(e.point->start)),
        JSONStr(OutcomeText(e.outcome)), static_cast<double>(e.medianUs) / 1e6, e.runs);
  }
  out += "],\"broke\":";
  if (h.firstFail) {
    out += fmt::format("{{\"first_fail\":{},\"last_pass\":{}}}",
                       JSONStr(h.entries[*h.firstFail].point->commit),
                       h.lastPass ? JSONStr(h.entries[*h.lastPass].point->commit) : "null");
  } else {
    out += "null";
  }
  out += ",\"slowdowns\":[";
  for (size_t i = 0; i < h.slowdowns.size(); ++i) {
    const ChangePoint& c = h.slowdowns[i];
    if (i > 0) out += ',';
    out += fmt::format("{{\"commit\":{},\"before\":{:.6f},\"after\":{:.6f}}}",
                       JSONStr(h.entries[c.index].point->commit),
                       static_cast<double>(c.beforeUs) / 1e6, static_cast<double>(c.afterUs) / 1e6);
  }
  out += "]}\n";
  return out;
}

std::string HistoryHTML(const std::string& project, const TestHistory& h) {
  std::string b = fmt::format("<p>Package <code>{}</code></p>", Esc(h.test.package));
  if (h.firstFail) {
    const CommitPoint* ff = h.entries[*h.firstFail].point;
    if (h.lastPass) {
      const CommitPoint* lp = h.entries[*h.lastPass].point;
      b += fmt::format(
          "<p class=\"fail\">Failing since <code>{0}</code>: broke between <code>{1}</code> "
          "and <code>{0}</code> (<a href=\"{2}/compare?a={3}&amp;b={4}\">compare</a>).</p>",
          Esc(ShortHash(ff->commit)), Esc(ShortHash(lp->commit)), projectURL(project),
          URLEncode(lp->commit), URLEncode(ff->commit));
    } else {
      b +=
          fmt::format("<p class=\"fail\">Failing since <code>{}</code> (no earlier pass kept).</p>",
                      Esc(ShortHash(ff->commit)));
    }
  }
  for (const ChangePoint& c : h.slowdowns) {
    b += fmt::format("<p class=\"flaky\">Slower from <code>{}</code>: typical time {} → {}.</p>",
                     Esc(ShortHash(h.entries[c.index].point->commit)), Seconds(c.beforeUs),
                     Seconds(c.afterUs));
  }
  if (h.entries.empty()) {
    b += "<p>No results of this test in the recent commits.</p>";
    return Page(h.test.name, project, b);
  }
  std::vector<Bar> bars;
  for (const HistoryEntry& e : h.entries) {
    bars.push_back({static_cast<double>(e.medianUs) / 1e6, OutcomeText(e.outcome),
                    fmt::format("{} {} {}", ShortHash(e.point->commit), OutcomeText(e.outcome),
                                Seconds(e.medianUs)),
                    fmt::format("{}/run/{}", projectURL(project), e.point->runs.front().id)});
  }
  b += "<h2>Time per commit</h2>" + BarChart(bars, "s");
  b += "<table><tr><th>time</th><th>branch</th><th>commit</th><th>result</th><th class=\"n\">"
       "time</th><th>runs</th></tr>";
  for (auto it = h.entries.rbegin(); it != h.entries.rend(); ++it) {
    std::string runs;
    for (const RunRow& r : it->point->runs) runs += runLink(project, r.id) + " ";
    b += fmt::format(
        "<tr><td>{}</td><td>{}</td><td><code>{}</code></td><td class=\"{}\">{}</td><td "
        "class=\"n\">{}</td><td>{}</td></tr>",
        timeShort(it->point->start), Esc(it->point->branch), Esc(ShortHash(it->point->commit)),
        OutcomeText(it->outcome), OutcomeText(it->outcome), Seconds(it->medianUs), runs);
  }
  b += "</table>";
  return Page(h.test.name, project, b);
}

std::string FlakyJSON(const std::vector<FlakyTest>& f, int commits) {
  std::string out = fmt::format("{{\"commits\":{},\"flaky\":[", commits);
  for (size_t i = 0; i < f.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        "{{{},\"same_commit\":{},\"flips\":{},\"observed\":{},\"flip_rate\":{:.4f},"
        "\"commits\":[",
        testJSON(f[i].test), f[i].sameCommit, f[i].flips, f[i].observed, f[i].flipRate);
    for (size_t k = 0; k < f[i].commits.size(); ++k) {
      if (k > 0) out += ',';
      out += JSONStr(f[i].commits[k]);
    }
    out += "],\"failed_runs\":[";
    for (size_t k = 0; k < f[i].runs.size(); ++k) {
      if (k > 0) out += ',';
      out += std::to_string(f[i].runs[k]);
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

std::string FlakyHTML(const std::string& project, const std::vector<FlakyTest>& f, int commits) {
  std::string b = fmt::format(
      "<p>Over the last {} commits: tests that passed and failed on the same commit of a clean "
      "tree, and tests whose result flips between commits.</p>",
      commits);
  if (f.empty()) {
    b += "<p>No flaky tests found.</p>";
    return Page("Flaky tests", project, b);
  }
  b += "<table><tr><th>test</th><th class=\"n\">same commit</th><th class=\"n\">flips</th>"
       "<th class=\"n\">flip rate</th><th>evidence</th></tr>";
  for (const FlakyTest& t : f) {
    std::string ev;
    for (const std::string& c : t.commits) ev += "<code>" + Esc(ShortHash(c)) + "</code> ";
    if (!t.runs.empty()) ev += "failed in ";
    for (size_t k = 0; k < t.runs.size() && k < 20; ++k) ev += runLink(project, t.runs[k]) + " ";
    b += fmt::format(
        "<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{:.0f}%</td>"
        "<td>{}</td></tr>",
        testLink(project, t.test), t.sameCommit, t.flips, t.flipRate * 100, ev);
  }
  b += "</table>";
  return Page("Flaky tests", project, b);
}

std::string SlowJSON(const SlowReport& r) {
  std::string out = fmt::format("{{\"runs\":{},\"tests\":[", r.runs);
  for (size_t i = 0; i < r.tests.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{{{},\"median\":{:.6f},\"samples\":{}}}", testJSON(r.tests[i].test),
                       static_cast<double>(r.tests[i].medianUs) / 1e6, r.tests[i].samples);
  }
  out += "],\"packages\":[";
  for (size_t i = 0; i < r.packages.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{{\"package\":{},\"median\":{:.6f},\"samples\":{}}}",
                       JSONStr(r.packages[i].test.package),
                       static_cast<double>(r.packages[i].medianUs) / 1e6, r.packages[i].samples);
  }
  out += "],\"slowdowns\":[";
  for (size_t i = 0; i < r.slowdowns.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format("{{{},\"before\":{:.6f},\"after\":{:.6f}}}", testJSON(r.slowdowns[i].test),
                       static_cast<double>(r.slowdowns[i].beforeUs) / 1e6,
                       static_cast<double>(r.slowdowns[i].afterUs) / 1e6);
  }
  out += "]}\n";
  return out;
}

std::string SlowHTML(const std::string& project, const SlowReport& r) {
  std::string b = fmt::format("<p>Medians over the last {} runs.</p>", r.runs);
  std::vector<Bar> bars;
  for (const SlowTest& t : r.tests) {
    bars.push_back({static_cast<double>(t.medianUs) / 1e6, "pass",
                    t.test.package + " " + t.test.name,
                    fmt::format("{}/test/{}", projectURL(project), t.test.id)});
  }
  b += "<h2>Slowest tests</h2>" + BarChart(bars, "s");
  b += "<table><tr><th>test</th><th class=\"n\">median</th><th class=\"n\">runs</th></tr>";
  for (const SlowTest& t : r.tests) {
    b += fmt::format("<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td></tr>",
                     testLink(project, t.test), Seconds(t.medianUs), t.samples);
  }
  b += "</table><h2>Slowest packages</h2><table><tr><th>package</th><th class=\"n\">median</th>"
       "<th class=\"n\">runs</th></tr>";
  for (const SlowTest& t : r.packages) {
    b += fmt::format(
        "<tr><td><code>{}</code></td><td class=\"n\">{}</td><td class=\"n\">{}</td></tr>",
        Esc(t.test.package), Seconds(t.medianUs), t.samples);
  }
  b += "</table><h2>Largest slowdowns</h2>";
  if (r.slowdowns.empty()) {
    b += "<p>None against the runs before.</p>";
  } else {
    b += "<table><tr><th>test</th><th class=\"n\">before</th><th class=\"n\">now</th></tr>";
    for (const Slowdown& s : r.slowdowns) {
      b += fmt::format("<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td></tr>",
                       testLink(project, s.test), Seconds(s.beforeUs), Seconds(s.afterUs));
    }
    b += "</table>";
  }
  return Page("Slow tests", project, b);
}

namespace {

void compareList(std::string& out, const char* name, const std::vector<CompareRow>& rows) {
  out += fmt::format(",\"{}\":[", name);
  for (size_t i = 0; i < rows.size(); ++i) {
    const CompareRow& r = rows[i];
    if (i > 0) out += ',';
    out += fmt::format("{{{},\"a\":{},\"b\":{},\"a_elapsed\":{:.6f},\"b_elapsed\":{:.6f}}}",
                       testJSON(r.test), JSONStr(OutcomeText(r.a)), JSONStr(OutcomeText(r.b)),
                       static_cast<double>(r.aUs) / 1e6, static_cast<double>(r.bUs) / 1e6);
  }
  out += ']';
}

void compareTable(std::string& out, const std::string& project, const char* title,
                  const std::vector<CompareRow>& rows) {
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
        testLink(project, r.test), OutcomeText(r.a), OutcomeText(r.a), OutcomeText(r.b),
        OutcomeText(r.b), Seconds(r.aUs), Seconds(r.bUs));
  }
  out += "</table>";
}

}  // namespace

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
  std::string out = fmt::format(
      "<form method=\"get\" action=\"{}/compare\"><label>A <input name=\"a\" value=\"{}\"></label> "
      "<label>B <input name=\"b\" value=\"{}\"></label> <button>compare</button></form>"
      "<p class=\"skip\">A and B are commit hashes (or their first digits) or run:ID.</p>",
      projectURL(project), Esc(a), Esc(b));
  if (!note.empty()) out += "<p class=\"fail\">" + Esc(note) + "</p>";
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

std::string LoginHTML(const std::string& next, bool failed) {
  std::string b;
  if (failed) b += "<p class=\"fail\">Wrong token.</p>";
  b += fmt::format(
      "<form method=\"post\" action=\"/login\"><input type=\"hidden\" name=\"next\" value=\"{}\">"
      "<label>Read token <input type=\"password\" name=\"token\" autofocus></label> "
      "<button>open</button></form>",
      Esc(next));
  return Page("Sign in", "", b);
}

}  // namespace plumet::server
