// SPDX-License-Identifier: MIT
// The pages and the JSON API: each handler reads its query, asks the views
// and renders the answer as a page or as JSON.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "server/compare.h"
#include "server/flaky.h"
#include "server/history.h"
#include "server/html.h"
#include "server/packages.h"
#include "server/render.h"
#include "server/render_history.h"
#include "server/render_reports.h"
#include "server/service_impl.h"
#include "server/slow.h"

namespace plumet::server {

namespace {

// A value of at most `max` (and at least 1) from the query parameter `name`;
// `def` when it is absent or no number.
int intParam(const httplib::Request& req, const char* name, int def, int max) {
  // Six digits at most keep std::stoi in range. With a maximum of 2000, "5000" gives 2000 and "0"
  // gives 1, while "-5", "abc" and "1234567" give the default.
  if (!req.has_param(name)) return def;
  const std::string v = req.get_param_value(name);
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) {
    return def;
  }
  return std::clamp(std::stoi(v), 1, max);
}

}  // namespace

std::optional<RunFilter> ResultsServer::Impl::filter(const httplib::Request& req,
                                                     httplib::Response& res, int64_t projectId,
                                                     bool preferLive) {
  RunFilter f;
  // Without the parameter, the branch keeps the default of RunFilter.
  if (req.has_param("branch")) f.branch = req.get_param_value("branch");
  const std::string kind = req.get_param_value("kind");
  if (!kind.empty()) {
    // An unknown kind is refused rather than ignored, so a typing error does not quietly show the
    // wrong runs.
    auto k = ParseRunKind(kind);
    if (!k) {
      text(res, 400, "kind wants live, backtest or all\n");
      return std::nullopt;
    }
    f.kind = *k;
  } else if (preferLive) {
    // Reached only when the query names no kind. PreferLive gets the filter with its branch
    // already set, and its answer replaces the whole filter.
    auto live = PreferLive(store, projectId, f);
    if (!live) {
      storeFailed(res, live.error());
      return std::nullopt;
    }
    f = std::move(*live);
  }
  return f;
}

void ResultsServer::Impl::projectView(const httplib::Request& req, httplib::Response& res,
                                      const ProjectRow& p, bool page) {
  auto f = filter(req, res, p.id, false);
  // filter has already written the answer when it returns nothing, so the views just return; a
  // second answer would overwrite the first.
  if (!f) return;
  auto branches = store.Branches(p.id);
  if (!branches) return storeFailed(res, branches.error());
  // Everything is read and checked before rendering starts, so a store failure gives a clean error
  // answer and not half a page.
  auto points = CommitPoints(store, p.id, *f, intParam(req, "limit", 100, 2000));
  if (!points) return storeFailed(res, points.error());
  if (page) return html(res, ProjectHTML(p, *branches, *f, *points));
  json(res, ProjectJSON(p, *branches, *points));
}

void ResultsServer::Impl::runView(const httplib::Request& req, httplib::Response& res,
                                  const ProjectRow& p, bool page) {
  // The first match is the project's name, the second the run's id; the route allows 18 digits at
  // most, which fit.
  const int64_t id = std::stoll(req.matches[2]);
  auto run = store.Run(id);
  if (!run) return storeFailed(res, run.error());
  // Runs are looked up by id alone, so the project must be compared here. A run of another project
  // answers exactly like one that does not exist.
  if (!*run || (*run)->projectId != p.id) return text(res, 404, "no such run\n");
  RunView v;
  v.run = **run;
  const int64_t ids[] = {id};
  // Rows are collected as they arrive. A failure part way leaves the list incomplete, so the
  // status is checked before anything is shown.
  auto s = store.ForEachResult(ids, [&](const ResultRow& r) { v.results.push_back(r); });
  if (!s) return storeFailed(res, s.error());
  auto tests = store.Tests(p.id);
  if (!tests) return storeFailed(res, tests.error());
  // Results carry test ids only; this map, built from all tests of the project, lets the renderer
  // find their names.
  for (TestRow& t : *tests) v.names.emplace(t.id, std::move(t));
  auto logs = store.Logs(id);
  if (!logs) return storeFailed(res, logs.error());
  for (auto& [test, body] : *logs) v.logs.emplace(test, std::move(body));
  if (page) return html(res, RunHTML(p.name, v));
  json(res, RunJSON(p.name, v));
}

void ResultsServer::Impl::testView(const httplib::Request& req, httplib::Response& res,
                                   const ProjectRow& p, bool page) {
  auto f = filter(req, res, p.id, false);
  if (!f) return;
  // The project's id is part of the lookup, so no separate ownership check is needed as in
  // runView.
  auto t = store.TestById(p.id, std::stoll(req.matches[2]));
  if (!t) return storeFailed(res, t.error());
  if (!*t) return text(res, 404, "no such test\n");
  auto h = BuildTestHistory(store, p.id, **t, *f, intParam(req, "limit", 200, 2000));
  if (!h) return storeFailed(res, h.error());
  if (page) return html(res, HistoryHTML(p.name, *h, *f));
  json(res, HistoryJSON(p.name, *h));
}

void ResultsServer::Impl::packageView(const httplib::Request& req, httplib::Response& res,
                                      const ProjectRow& p, bool page) {
  const std::string path = req.get_param_value("path");
  // The package comes as a query parameter because import paths contain slashes, which the route
  // patterns would have to tell apart from their own. It is required, so it is checked before the
  // store is asked.
  if (path.empty()) return text(res, 400, "package wants ?path=IMPORT_PATH\n");
  auto f = filter(req, res, p.id, false);
  if (!f) return;
  auto h = BuildPackageHistory(store, p.id, path, *f, intParam(req, "limit", 100, 2000));
  if (!h) return storeFailed(res, h.error());
  if (page) return html(res, PackageHistoryHTML(p.name, *h, *f));
  json(res, PackageHistoryJSON(p.name, *h));
}

void ResultsServer::Impl::findTest(const httplib::Request& req, httplib::Response& res,
                                   const ProjectRow& p, bool) {
  // Turns a package and test name into the test's id, for clients that know only the names. The
  // route exists under the API alone, so the page flag is ignored and the answer is JSON.
  auto t = store.FindTest(p.id, req.get_param_value("package"), req.get_param_value("name"));
  if (!t) return storeFailed(res, t.error());
  if (!*t) return text(res, 404, "no such test\n");
  // The address is a path without a host, and leads to the page of the test, not to its JSON.
  // Doubled braces are how fmt writes a single one.
  json(res, fmt::format("{{\"test_id\":{},\"url\":{}}}\n", (*t)->id,
                        JSONStr(fmt::format("/p/{}/test/{}", URLEncode(p.name), (*t)->id))));
}

void ResultsServer::Impl::flakyView(const httplib::Request& req, httplib::Response& res,
                                    const ProjectRow& p, bool page) {
  auto f = filter(req, res, p.id, false);
  if (!f) return;
  // Kept in a variable because the renderers need the same number as the search, after the default
  // and the limit have been applied.
  const int commits = intParam(req, "commits", 30, 500);
  auto found = FindFlaky(store, p.id, *f, commits);
  if (!found) return storeFailed(res, found.error());
  if (page) return html(res, FlakyHTML(p.name, *found, commits, *f));
  json(res, FlakyJSON(*found, commits));
}

void ResultsServer::Impl::slowView(const httplib::Request& req, httplib::Response& res,
                                   const ProjectRow& p, bool page) {
  // Unlike the flaky and history views, this one prefers live runs when the query names no kind;
  // "kind=all" turns that off.
  auto f = filter(req, res, p.id, true);
  if (!f) return;
  auto r =
      FindSlow(store, p.id, *f, intParam(req, "runs", 10, 500), intParam(req, "top", 50, 1000));
  if (!r) return storeFailed(res, r.error());
  if (page) return html(res, SlowHTML(p.name, *r, *f));
  json(res, SlowJSON(*r));
}

void ResultsServer::Impl::compareView(const httplib::Request& req, httplib::Response& res,
                                      const ProjectRow& p, bool page) {
  const std::string a = req.get_param_value("a"), b = req.get_param_value("b");
  // Opening the page without both sides is the normal way in, so it shows the page with no
  // comparison and status 200. An API call without them is a mistake and gets 400.
  if (a.empty() || b.empty()) {
    if (page) return html(res, CompareHTML(p.name, a, b, nullptr, ""));
    return text(res, 400, "compare wants a and b: commit hashes or run:ID\n");
  }
  // As with other lookups, the outer layer fails on a store error, and the inner one is empty when
  // the text does not settle on one side.
  auto sa = ResolveSide(store, p.id, a);
  if (!sa) return storeFailed(res, sa.error());
  auto sb = ResolveSide(store, p.id, b);
  if (!sb) return storeFailed(res, sb.error());
  if (!*sa || !*sb) {
    // If neither side is found, the note names `a` only; `b` is reported once `a` has been put
    // right.
    const std::string note =
        fmt::format("{} matches no run of this project (or more than one commit)", !*sa ? a : b);
    if (page) {
      // The page keeps what was typed and shows the note, but the status still says 404, as it
      // does for the API.
      res.status = 404;
      return html(res, CompareHTML(p.name, a, b, nullptr, note));
    }
    return text(res, 404, note + "\n");
  }
  // Both sides are moved from here and must not be used afterwards; the page below takes the texts
  // `a` and `b` instead.
  auto c = Compare(store, p.id, std::move(**sa), std::move(**sb));
  if (!c) return storeFailed(res, c.error());
  if (page) return html(res, CompareHTML(p.name, a, b, &*c, ""));
  json(res, CompareJSON(*c));
}

void ResultsServer::Impl::timesView(const httplib::Request& req, httplib::Response& res,
                                    const ProjectRow& p, bool) {
  // As in slowView, live runs are preferred when no kind is given.
  auto f = filter(req, res, p.id, true);
  if (!f) return;
  auto doc = TimesDocument(store, p.id, *f, intParam(req, "runs", 10, 1000));
  if (!doc) return storeFailed(res, doc.error());
  // The document is already finished JSON text, so it is moved into the answer without a rendering
  // step.
  json(res, std::move(*doc));
}

}  // namespace plumet::server
