// SPDX-License-Identifier: MIT
#include "server/render_history.h"

#include <algorithm>

#include <fmt/format.h>

#include "server/html.h"
#include "server/render_parts.h"

namespace plumet::server {

namespace {

// The kind selector of a history page at `path`, keeping its branch.
std::string kindLinks(const std::string& path, const RunFilter& f) {
  std::vector<std::pair<std::string_view, std::string_view>> keep;
  // keep holds string views, so the branch must outlive the call to KindLinks; it does, as it
  // stays in f. Without a branch the links carry no branch parameter at all.
  if (f.branch) keep.emplace_back("branch", *f.branch);
  return KindLinks(path, keep, f.kind, true);
}

// The links to the runs of a commit point.
std::string runLinks(const std::string& project, const CommitPoint& p) {
  std::string out;
  for (const RunRow& r : p.runs) out += RunLink(project, r.id) + " ";
  return out;
}

// Gives bare members with no braces, because both JSON histories put them first in an entry's
// object and follow them with members of their own.
std::string commitJSON(const CommitPoint& p) {
  return fmt::format("\"commit\":{},\"branch\":{},\"start\":{},\"kind\":{}", JSONStr(p.commit),
                     JSONStr(p.branch), JSONStr(TimeText(p.start)), JSONStr(p.KindText()));
}

// "Failing since X: broke between Y and X (compare)." for a streak that
// began at `first`, with `last` the entry before it, when kept.
// A streak's first commit and the commit before it as a JSON object, or
// null without a streak.
template <typename Entry>
void appendStreakJSON(std::string& out, const std::vector<Entry>& entries,
                      const std::optional<size_t>& first, const std::optional<size_t>& before,
                      std::string_view firstKey, std::string_view beforeKey) {
  // The test is for presence, not for a nonzero index: a streak that starts at entry 0 is a real
  // one, and only an unset first gives null.
  if (!first) {
    out += "null";
    return;
  }
  // Both indexes must lie within entries. The keys come from the caller, so one template serves
  // tests and packages: a streak starting at commit b2 with nothing before it gives
  // {"first_fail":"b2","last_pass":null} for a test.
  out += fmt::format("{{\"{}\":{},\"{}\":{}}}", firstKey, JSONStr(entries[*first].point->commit),
                     beforeKey, before ? JSONStr(entries[*before].point->commit) : "null");
}

// Puts `what` into the markup as it stands, so a caller must pass a literal or text already
// escaped. `first` must not be null; `last` may be, and then there is no earlier commit to compare
// with, so the sentence has no link.
std::string streakText(const std::string& project, std::string_view what, const CommitPoint* first,
                       const CommitPoint* last) {
  if (last == nullptr) {
    return fmt::format("<p class=\"fail\">{} since <code>{}</code> (nothing earlier kept).</p>",
                       what, Esc(ShortHash(first->commit)));
  }
  // The earlier commit becomes side a and the later one side b: a streak from b2 after a1 links to
  // a=a1 and b=b2. The link takes the full hashes, while the text shows the short ones.
  return fmt::format(
      "<p class=\"fail\">{0} since <code>{1}</code>: broke between <code>{2}</code> "
      "and <code>{1}</code> (<a href=\"{3}/compare?a={4}&amp;b={5}\">compare</a>).</p>",
      what, Esc(ShortHash(first->commit)), Esc(ShortHash(last->commit)), ProjectURL(project),
      URLEncode(last->commit), URLEncode(first->commit));
}

}  // namespace

// Writes the object piece by piece. Every later member brings its own leading comma, so one can be
// added or moved between the first format and the closing brace without touching its neighbours.
std::string HistoryJSON(const std::string& project, const TestHistory& h) {
  std::string out =
      fmt::format("{{\"project\":{},{},\"history\":", JSONStr(project), TestMembersJSON(h.test));
  AppendJSONList(out, h.entries, [](std::string& o, const HistoryEntry& e) {
    // Times are held in microseconds and written as seconds. Six decimals keep each microsecond:
    // 1234567 becomes 1.234567. The cast comes before the division only to make the conversion
    // explicit.
    o +=
        fmt::format("{{{},\"result\":{},\"elapsed\":{:.6f},\"runs\":{}}}", commitJSON(*e.point),
                    JSONStr(OutcomeText(e.outcome)), static_cast<double>(e.medianUs) / 1e6, e.runs);
  });
  out += ",\"broke\":";
  appendStreakJSON(out, h.entries, h.firstFail, h.lastPass, "first_fail", "last_pass");
  out += ",\"package_failure\":";
  out += h.packageFailure.empty() ? "null" : JSONStr(h.packageFailure);
  out += ",\"slowdowns\":";
  // A change point holds an index into h.entries, not a commit, so the lambda captures h to look
  // the commit up. The index must come from this same history.
  AppendJSONList(out, h.slowdowns, [&](std::string& o, const ChangePoint& c) {
    o += fmt::format("{{\"commit\":{},\"before\":{:.6f},\"after\":{:.6f},\"backtest\":{}}}",
                     JSONStr(h.entries[c.index].point->commit),
                     static_cast<double>(c.beforeUs) / 1e6, static_cast<double>(c.afterUs) / 1e6,
                     c.backtest);
  });
  out += "}\n";
  return out;
}

std::string HistoryHTML(const std::string& project, const TestHistory& h, const RunFilter& f) {
  std::string b = fmt::format("<p>Package {}</p>", PackageLink(project, h.test.package)) +
                  kindLinks(fmt::format("{}/test/{}", ProjectURL(project), h.test.id), f);
  // The commit comes from h.points, not h.entries, so this notice also works when the test itself
  // has no entry, as when its package did not build. A nonempty packageFailure therefore requires
  // at least one point.
  if (!h.packageFailure.empty()) {
    b += fmt::format(
        "<p class=\"fail\">At the newest commit, <code>{}</code>, its package failed as a whole "
        "({}).</p>",
        Esc(ShortHash(h.points.back().commit)), Esc(h.packageFailure));
  }
  if (h.firstFail) {
    // Turns the optional index into the pointer streakText expects, with null standing for no
    // passing entry kept before the streak.
    b += streakText(project, "Failing", h.entries[*h.firstFail].point,
                    h.lastPass ? h.entries[*h.lastPass].point : nullptr);
  }
  for (const ChangePoint& c : h.slowdowns) {
    b += fmt::format("<p class=\"flaky\">Slower from <code>{}</code>{}: typical time {} → {}.</p>",
                     Esc(ShortHash(h.entries[c.index].point->commit)),
                     c.backtest ? " (in the backtests)" : "", Seconds(c.beforeUs),
                     Seconds(c.afterUs));
  }
  // Checked after the notices, so a package failure is still shown for a test without results, and
  // before the chart and table, which would have nothing to draw.
  if (h.entries.empty()) {
    b += "<p>No results of this test in the recent commits.</p>";
    return Page(h.test.name, project, b);
  }
  std::vector<Bar> bars;
  for (const HistoryEntry& e : h.entries) {
    // The fields are positional: height in seconds, outcome as style, label, then link. A bar
    // links to the first run of its commit point, so a point's runs must not be empty; the table
    // below links to all of them.
    bars.push_back({static_cast<double>(e.medianUs) / 1e6, OutcomeText(e.outcome),
                    fmt::format("{} {} {}", ShortHash(e.point->commit), OutcomeText(e.outcome),
                                Seconds(e.medianUs)),
                    fmt::format("{}/run/{}", ProjectURL(project), e.point->runs.front().id)});
  }
  b += "<h2>Time per commit</h2>" + BarChart(bars, "s");
  b += "<table><tr><th>time</th><th>branch</th><th>commit</th><th>kind</th><th>result</th>"
       "<th class=\"n\">time</th><th>runs</th></tr>";
  // Walks the entries backwards, so the table runs opposite to the chart, with the last entry in
  // its top row.
  for (auto it = h.entries.rbegin(); it != h.entries.rend(); ++it) {
    b += fmt::format(
        "<tr><td>{}</td><td>{}</td><td><code>{}</code></td><td>{}</td><td class=\"{}\">{}</td>"
        "<td class=\"n\">{}</td><td>{}</td></tr>",
        TimeShort(it->point->start), Esc(it->point->branch), Esc(ShortHash(it->point->commit)),
        it->point->KindText(), OutcomeText(it->outcome), OutcomeText(it->outcome),
        Seconds(it->medianUs), runLinks(project, *it->point));
  }
  b += "</table>";
  return Page(h.test.name, project, b);
}

// Follows the layout of HistoryJSON, but takes counts and elapsed time from each entry's summed
// package run instead of a median.
std::string PackageHistoryJSON(const std::string& project, const PackageHistory& h) {
  std::string out = fmt::format("{{\"project\":{},\"package\":{},\"history\":", JSONStr(project),
                                JSONStr(h.package));
  AppendJSONList(out, h.entries, [](std::string& o, const PackageEntry& e) {
    const PackageRun& s = e.sum;
    // A whole-package failure has its own member beside the result, null when the text is empty,
    // so a reader can tell it from ordinary failing tests.
    o += fmt::format(
        "{{{},\"result\":{},\"failure\":{},\"broke_here\":{},\"pass\":{},\"fail\":{},\"skip\":{},"
        "\"other\":{},\"elapsed\":{:.6f},\"runs\":{}}}",
        commitJSON(*e.point), JSONStr(PackageOutcomeText(e)),
        s.failure.empty() ? "null" : JSONStr(s.failure), e.brokeHere, s.pass, s.fail, s.skip,
        s.other, static_cast<double>(s.durationUs) / 1e6, e.runs);
  });
  out += ",\"broken\":";
  appendStreakJSON(out, h.entries, h.firstBroken, h.lastWhole, "first_broken", "last_whole");
  out += ",\"tests\":";
  AppendJSONList(out, h.tests, [](std::string& o, const TestRow& t) {
    o += fmt::format("{{\"test_id\":{},\"name\":{}}}", t.id, JSONStr(t.name));
  });
  out += "}\n";
  return out;
}

std::string PackageHistoryHTML(const std::string& project, const PackageHistory& h,
                               const RunFilter& f) {
  std::string b = kindLinks(PackageURL(project, h.package), f);
  if (h.firstBroken) {
    const PackageEntry& e = h.entries[*h.firstBroken];
    // The failure text is escaped here because streakText does not escape `what`.
    b += streakText(project, fmt::format("Failing as a whole ({})", Esc(e.sum.failure)), e.point,
                    h.lastWhole ? h.entries[*h.lastWhole].point : nullptr);
  }
  if (h.entries.empty()) {
    b += "<p>No results of this package in the recent commits.</p>";
    return Page(h.package, project, b);
  }
  // A whole-package failure stands as a full bar, so that a build break,
  // which has no test times, shows at its commit.
  double top = 0;
  // Finds the longest time first, since a broken entry may come before the longest one. With times
  // of 2 s, 5 s and a build break at 0 s, top is 5 and the break gets a bar of 5.
  for (const PackageEntry& e : h.entries) {
    top = std::max(top, static_cast<double>(e.sum.durationUs) / 1e6);
  }
  std::vector<Bar> bars;
  for (const PackageEntry& e : h.entries) {
    const bool broken = !e.sum.failure.empty();
    // Only the height is raised: the label keeps the entry's real duration and shows the failure
    // text in place of the outcome. When no entry has a positive time, top stays 0 and the entry's
    // own value is used.
    bars.push_back(
        {broken && top > 0 ? top : static_cast<double>(e.sum.durationUs) / 1e6,
         PackageOutcomeText(e),
         fmt::format("{} {} {}", ShortHash(e.point->commit),
                     broken ? e.sum.failure : PackageOutcomeText(e), Seconds(e.sum.durationUs)),
         fmt::format("{}/run/{}", ProjectURL(project), e.point->runs.front().id)});
  }
  b += "<h2>Time per commit</h2>" + BarChart(bars, "s");
  b += "<table><tr><th>time</th><th>branch</th><th>commit</th><th>kind</th><th>result</th>"
       "<th class=\"n\">pass</th><th class=\"n\">fail</th><th class=\"n\">skip</th>"
       "<th class=\"n\">unfinished</th><th class=\"n\">time</th><th>runs</th></tr>";
  for (auto it = h.entries.rbegin(); it != h.entries.rend(); ++it) {
    const PackageRun& s = it->sum;
    // result is finished markup and goes into the row unescaped, so the failure text must be
    // escaped before the bold note is added. The cell's class still comes from PackageOutcomeText,
    // as failure text would be no usable style name.
    std::string result = s.failure.empty() ? PackageOutcomeText(*it) : Esc(s.failure);
    if (it->brokeHere) result += " <b>(broke here)</b>";
    b += fmt::format(
        "<tr><td>{}</td><td>{}</td><td><code>{}</code></td><td>{}</td><td class=\"{}\">{}</td>"
        "<td class=\"n\">{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td>"
        "<td class=\"n\">{}</td><td class=\"n\">{}</td><td>{}</td></tr>",
        TimeShort(it->point->start), Esc(it->point->branch), Esc(ShortHash(it->point->commit)),
        it->point->KindText(), PackageOutcomeText(*it), result, s.pass, s.fail, s.skip, s.other,
        Seconds(s.durationUs), runLinks(project, *it->point));
  }
  b += "</table><h2>Tests</h2>";
  if (h.tests.empty()) b += "<p>None recorded.</p>";
  // Bounds the page at 1000 test links; the JSON answer lists them all.
  for (size_t i = 0; i < h.tests.size() && i < 1000; ++i) {
    b += fmt::format("<a href=\"{}/test/{}\"><code>{}</code></a> ", ProjectURL(project),
                     h.tests[i].id, Esc(h.tests[i].name));
  }
  return Page(h.package, project, b);
}

}  // namespace plumet::server
