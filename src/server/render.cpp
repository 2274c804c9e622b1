// SPDX-License-Identifier: MIT
#include "server/render.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "server/html.h"
#include "server/packages.h"
#include "server/render_parts.h"

namespace plumet::server {

namespace {

// Red for failed tests, for tests left unfinished (a crash) and for packages
// that failed as a whole (a build break).
std::string pointClass(const CommitPoint& p) {
  return p.fail > 0 || p.other > 0 || p.brokenPackages > 0 ? "fail" : "pass";
}

// The query that keeps the branch `f` shows, for links that change the kind.
std::vector<std::pair<std::string_view, std::string_view>> branchOf(const RunFilter& f) {
  // No branch gives no parameter, which differs from an empty branch name. The pair views the
  // string inside `f` without copying it, so `f` must outlive the list.
  if (!f.branch) return {};
  return {{"branch", *f.branch}};
}

}  // namespace

std::string ProjectsJSON(const std::vector<ProjectRow>& ps) {
  std::string out = "{\"projects\":";
  AppendJSONList(out, ps, [](std::string& o, const ProjectRow& p) {
    // Doubled braces are fmt's way to write a literal brace. JSONStr supplies the quotes, so the
    // format has none around the name and URL.
    o += fmt::format("{{\"name\":{},\"runs\":{},\"url\":{}}}", JSONStr(p.name), p.runs,
                     JSONStr(ProjectURL(p.name)));
  });
  out += "}\n";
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
                       ProjectURL(p.name), Esc(p.name), p.runs,
                       p.runs > 0 ? TimeShort(FromUnixMicros(p.lastStartUs, 0)) + " UTC" : "-");
    }
    b += "</table>";
  }
  return Page("Projects", "", b);
}

std::string ProjectJSON(const ProjectRow& p, const std::vector<std::string>& branches,
                        const std::vector<CommitPoint>& points) {
  std::string out = fmt::format("{{\"project\":{},\"branches\":", JSONStr(p.name));
  AppendJSONList(out, branches, [](std::string& o, const std::string& b) { o += JSONStr(b); });
  out += ",\"commits\":";
  AppendJSONList(out, points, [](std::string& o, const CommitPoint& c) {
    // The bools print as true and false, which is valid JSON. The duration goes from microseconds
    // to seconds with six decimals, so no microsecond is lost: 1500000 becomes 1.500000. The
    // object stays open after "runs" for the nested list and is closed below it.
    o += fmt::format(
        "{{\"branch\":{},\"commit\":{},\"start\":{},\"clean\":{},\"backtest\":{},\"kind\":{},"
        "\"pass\":{},\"fail\":{},\"skip\":{},\"other\":{},\"broken_packages\":{},"
        "\"duration\":{:.6f},\"runs\":",
        JSONStr(c.branch), JSONStr(c.commit), JSONStr(TimeText(c.start)), c.clean, c.Backtest(),
        JSONStr(c.KindText()), c.pass, c.fail, c.skip, c.other, c.brokenPackages,
        static_cast<double>(c.durationUs) / 1e6);
    AppendJSONList(o, c.runs, [](std::string& o2, const RunRow& r) { o2 += RunObjectJSON(r); });
    o += '}';
  });
  out += "}\n";
  return out;
}

std::string ProjectHTML(const ProjectRow& p, const std::vector<std::string>& branches,
                        const RunFilter& f, const std::vector<CommitPoint>& points) {
  const std::string base = ProjectURL(p.name);
  const char* kind = f.kind == RunKind::any ? "" : RunKindText(f.kind);
  // The counterpart of branchOf: branch links keep the chosen kind, and kind links keep the chosen
  // branch, so changing one does not reset the other.
  auto kindOnly = [&]() -> std::vector<std::pair<std::string_view, std::string_view>> {
    if (*kind == '\0') return {};
    return {{"kind", kind}};
  };
  std::string b = "<p>Branch: ";
  b +=
      fmt::format("<a href=\"{}\">{}</a>", Href(base, kindOnly()), f.branch ? "all" : "<b>all</b>");
  for (const std::string& br : branches) {
    // Runs may carry an empty branch name. It gets a visible label, while the link below still
    // sends the real, empty value.
    const std::string shown = br.empty() ? "(none)" : Esc(br);
    // Tests for a chosen branch first: with nullopt the bold entry is "all", and the empty branch
    // must not be marked too.
    const bool on = f.branch && *f.branch == br;
    auto params = kindOnly();
    params.insert(params.begin(), {"branch", br});
    b += fmt::format(" | <a href=\"{}\">{}{}{}</a>", Href(base, params), on ? "<b>" : "", shown,
                     on ? "</b>" : "");
  }
  b += "</p>" + KindLinks(base, branchOf(f), f.kind, true);
  if (points.empty()) {
    b += "<p>No runs yet. Upload with <code>plumet -post-url URL/api/v1/upload -token TOKEN "
         "./...</code></p>";
    return Page(p.name, p.name, b);
  }
  std::vector<Bar> bars;
  // The points come newest first; walking them backwards makes the chart run from oldest to
  // newest.
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    bars.push_back({static_cast<double>(it->durationUs) / 1e6, pointClass(*it),
                    fmt::format("{} {} {} failed{}", ShortHash(it->commit), TimeShort(it->start),
                                it->fail, it->backtests > 0 ? " (backtest)" : ""),
                    fmt::format("{}/run/{}", base, it->runs.front().id)});
  }
  b += "<h2>Run time per commit</h2>" + BarChart(bars, "s");
  b += "<h2>Commits</h2><table><tr><th>time</th><th>branch</th><th>commit</th><th>tree</th>"
       "<th>kind</th><th class=\"n\">pass</th><th class=\"n\">fail</th><th class=\"n\">skip</th>"
       "<th class=\"n\">duration</th><th>runs</th><th></th></tr>";
  for (size_t i = 0; i < points.size(); ++i) {
    const CommitPoint& c = points[i];
    std::string runs;
    for (const RunRow& r : c.runs) {
      runs += RunLink(p.name, r.id);
      // Backtests marked one by one: a commit may have runs of both kinds.
      runs += r.backtest && c.backtests < std::ssize(c.runs) ? "<sup>b</sup> " : " ";
    }
    const std::string broken =
        c.brokenPackages == 0 ? ""
                              : fmt::format(" <span class=\"broken\">+ {} package{}</span>",
                                            c.brokenPackages, c.brokenPackages == 1 ? "" : "s");
    std::string cmp;
    // The list is newest first, so i + 1 is the next older point. The last row has none, and a
    // point without a commit hash cannot be named in the compare URL, so those rows get no link.
    // With every branch shown, the older point may belong to another branch.
    if (i + 1 < points.size() && !c.commit.empty() && !points[i + 1].commit.empty()) {
      cmp = fmt::format("<a href=\"{}/compare?a={}&amp;b={}\">compare with previous</a>", base,
                        URLEncode(points[i + 1].commit), URLEncode(c.commit));
    }
    b += fmt::format(
        "<tr><td>{}</td><td>{}</td><td><code>{}</code></td><td>{}</td><td class=\"{}\">{}</td>"
        "<td class=\"n pass\">{}</td><td class=\"n {}\">{}{}</td><td class=\"n\">{}</td>"
        "<td class=\"n\">{}</td><td>{}</td><td>{}</td></tr>",
        TimeShort(c.start), Esc(c.branch), Esc(ShortHash(c.commit)), c.clean ? "clean" : "dirty",
        c.backtests > 0 ? "backtest" : "", c.KindText(), c.pass, c.fail > 0 ? "fail" : "", c.fail,
        broken, c.skip, Seconds(c.durationUs), runs, cmp);
  }
  b += "</table>";
  return Page(p.name, p.name, b);
}

std::string RunJSON(const std::string& project, const RunView& v) {
  std::string out = fmt::format("{{\"project\":{},\"run\":{},\"tests\":[", JSONStr(project),
                                RunObjectJSON(v.run));
  // The list is written by hand because results can be skipped. The flag, not the index, decides
  // on the comma: if the first result has no name, the second must still start the list without
  // one.
  bool first = true;
  for (const ResultRow& r : v.results) {
    auto it = v.names.find(r.testId);
    if (it == v.names.end()) continue;
    if (!first) out += ',';
    first = false;
    // TestMembersJSON gives members without braces, so the triple brace opens the object around
    // them. It is closed after the optional log.
    out += fmt::format("{{{},\"result\":{},\"elapsed\":{:.6f}", TestMembersJSON(it->second),
                       JSONStr(ResultText(r.result)), static_cast<double>(r.elapsedUs) / 1e6);
    if (auto lg = v.logs.find(r.testId); lg != v.logs.end())
      out += ",\"log\":" + JSONStr(lg->second);
    out += '}';
  }
  out += "],\"packages\":";
  AppendJSONList(out, PackagesOfRun(v.run, v.results, v.names),
                 [](std::string& o, const PackageRun& p) {
                   o += fmt::format(
                       "{{\"package\":{},\"pass\":{},\"fail\":{},\"skip\":{},\"other\":{},"
                       "\"elapsed\":{:.6f},\"failure\":{}}}",
                       JSONStr(p.package), p.pass, p.fail, p.skip, p.other,
                       static_cast<double>(p.durationUs) / 1e6,
                       p.failure.empty() ? "null" : JSONStr(p.failure));
                 });
  out += "}\n";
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
  // Three states from two flags: a run marked neither clean nor dirty shows a dash. CommitPoints
  // is stricter and counts such a run as not clean.
  row("tree", r.clean ? "clean" : (r.dirty ? "dirty" : "-"));
  row("kind", r.backtest
                  ? "<span class=\"backtest\">backtest</span> (recorded at its commit's time)"
                  : "live");
  row("start", Esc(TimeText(r.start)));
  row("finish", Esc(TimeText(r.finish)));
  row("duration", Seconds(ToUnixMicros(r.finish) - ToUnixMicros(r.start)));
  row("results", fmt::format("<span class=\"pass\">{} passed</span>, <span class=\"fail\">{} "
                             "failed</span>, {} skipped, {} unfinished",
                             r.pass, r.fail, r.skip, r.other));
  b += "</table>";
  if (!r.tagsJSON.empty()) b += "<h2>Tags</h2><pre>" + Esc(r.tagsJSON) + "</pre>";

  // Whole-package failures first (a build break has no failed test to show),
  // then failures with their logs, the slowest tests and the packages.
  const std::vector<PackageRun> packages = PackagesOfRun(r, v.results, v.names);
  std::string broken;
  for (const PackageRun& p : packages) {
    if (p.failure.empty()) continue;
    broken += fmt::format("<li>{} <span class=\"fail\">{}</span></li>",
                          PackageLink(project, p.package), Esc(p.failure));
  }
  if (!broken.empty()) b += "<h2>Failed packages</h2><ul>" + broken + "</ul>";

  // Joins a result with its test's name by pointing into `v`, so nothing is copied; `v` must stay
  // unchanged while the items are in use.
  struct Item {
    const TestRow* t;
    const ResultRow* r;
  };
  std::vector<Item> items;
  for (const ResultRow& rr : v.results) {
    auto it = v.names.find(rr.testId);
    // A result whose test has no name in `v.names` is left out of the failures, the slowest tests
    // and the count at the end, just as RunJSON leaves it out.
    if (it != v.names.end()) items.push_back({&it->second, &rr});
  }
  // Sorting by package and then name gives the failures a fixed order, whatever order the results
  // came in.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& c) {
    return std::tie(a.t->package, a.t->name) < std::tie(c.t->package, c.t->name);
  });
  b += "<h2>Failed tests</h2>";
  int failed = 0;
  for (const Item& it : items) {
    if (it.r->result != TestResult::fail) continue;
    ++failed;
    b += "<h3 class=\"fail\">" + TestLink(project, *it.t) + "</h3>";
    // A failed test without a stored log still gets its heading.
    if (auto lg = v.logs.find(it.r->testId); lg != v.logs.end()) {
      b += "<pre>" + Esc(lg->second) + "</pre>";
    }
  }
  if (failed == 0) b += "<p>None.</p>";

  // Sorts and cuts a copy, as `items` is needed whole for the number of results in the last line.
  std::vector<Item> slow = items;
  std::sort(slow.begin(), slow.end(),
            [](const Item& a, const Item& c) { return a.r->elapsedUs > c.r->elapsedUs; });
  // Comes after the sort, so the 50 kept are the slowest. With 120 tests, 70 drop out of both the
  // chart and the table; failures among them have already been listed above.
  if (slow.size() > 50) slow.resize(50);
  std::vector<Bar> bars;
  for (const Item& it : slow) {
    bars.push_back(
        {static_cast<double>(it.r->elapsedUs) / 1e6,
         std::string(it.r->result == TestResult::none ? "none" : ResultText(it.r->result)),
         it.t->package + " " + it.t->name,
         fmt::format("{}/test/{}", ProjectURL(project), it.t->id)});
  }
  b += "<h2>Slowest tests</h2>" + BarChart(bars, "s");
  b += "<table><tr><th>test</th><th>result</th><th class=\"n\">time</th></tr>";
  for (const Item& it : slow) {
    const std::string res(ResultText(it.r->result));
    // An empty result text means the test did not finish. The class stays empty then, and the cell
    // shows "unfinished".
    b += fmt::format("<tr><td>{}</td><td class=\"{}\">{}</td><td class=\"n\">{}</td></tr>",
                     TestLink(project, *it.t), res, res.empty() ? "unfinished" : res,
                     Seconds(it.r->elapsedUs));
  }
  b += "</table><h2>Packages</h2><table><tr><th>package</th><th class=\"n\">pass</th>"
       "<th class=\"n\">fail</th><th class=\"n\">skip</th><th class=\"n\">unfinished</th>"
       "<th class=\"n\">time</th><th>failed as a whole</th></tr>";
  // A run of thousands of packages lists the first ones; the JSON has them all.
  constexpr size_t kShown = 1000;
  // The list of failed packages further up is built from the full vector, so a failure beyond the
  // limit is still shown there.
  for (size_t i = 0; i < packages.size() && i < kShown; ++i) {
    const PackageRun& p = packages[i];
    b += fmt::format(
        "<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n {}\">{}</td><td class=\"n\">{}</td>"
        "<td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"fail\">{}</td></tr>",
        PackageLink(project, p.package), p.pass, p.fail > 0 ? "fail" : "", p.fail, p.skip, p.other,
        Seconds(p.durationUs), Esc(p.failure));
  }
  b += "</table>";
  // With 1200 packages the table holds 1000 and this line says 200 more; with exactly 1000 it is
  // left out.
  if (packages.size() > kShown) {
    b += fmt::format("<p>{} more packages in the JSON.</p>", packages.size() - kShown);
  }
  b += fmt::format("<p>All {} results: <a href=\"/api/v1/projects/{}/runs/{}\">JSON</a></p>",
                   items.size(), URLEncode(project), r.id);
  return Page(fmt::format("Run #{}", r.id), project, b);
}

// `next` travels in a hidden field, so the page asked for comes back with the posted token. It is
// escaped because it lands inside a quoted attribute, where a plain quote would end the value
// early.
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
