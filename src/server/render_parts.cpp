// SPDX-License-Identifier: MIT
#include "server/render_parts.h"

#include <fmt/format.h>

#include "server/html.h"

namespace plumet::server {

// Builds the small strings that the pages and JSON answers share, keeping no state between calls.
// Project and package names are percent-encoded as they enter a URL, and visible text is escaped
// as it enters markup. Href encodes the parameter values and then escapes the whole URL once, so
// KindLinks must hand it a path that is not yet escaped.
std::string TimeText(const Instant& t) {
  std::string s;
  if (!AppendRFC3339Nano(s, t)) return "?";
  return s;
}

std::string TimeShort(const Instant& t) {
  if (t.IsZero()) return "-";
  const Civil c = ToCivil(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string ProjectURL(std::string_view project) {
  return "/p/" + URLEncode(project);
}

std::string Href(std::string_view path,
                 const std::vector<std::pair<std::string_view, std::string_view>>& params) {
  std::string url(path);
  // The path may already have a query, as PackageURL's does: "/p/x/package?path=y" goes on with
  // '&', while "/p/x/slow" starts with '?'.
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : params) {
    url += sep;
    url += name;
    url += '=';
    url += URLEncode(value);
    sep = '&';
  }
  return Esc(url);
}

std::string PackageURL(std::string_view project, std::string_view package) {
  return ProjectURL(project) + "/package?path=" + URLEncode(package);
}

std::string TestLink(std::string_view project, const TestRow& t) {
  return fmt::format("<a href=\"{}/test/{}\"><code>{}</code></a> <span class=\"skip\">{}</span>",
                     ProjectURL(project), t.id, Esc(t.name), Esc(t.package));
}

std::string RunLink(std::string_view project, int64_t id) {
  return fmt::format("<a href=\"{}/run/{}\">#{}</a>", ProjectURL(project), id, id);
}

std::string PackageLink(std::string_view project, std::string_view package) {
  return fmt::format("<a href=\"{}\"><code>{}</code></a>", Esc(PackageURL(project, package)),
                     Esc(package));
}

// tagsJSON is inserted as it stands, without quoting, so it must already be valid JSON. An empty
// one becomes null, since a member without a value would break the object.
std::string RunObjectJSON(const RunRow& r) {
  return fmt::format(
      "{{\"id\":{},\"branch\":{},\"commit\":{},\"clean\":{},\"dirty\":{},\"start\":{},"
      "\"finish\":{},\"pass\":{},\"fail\":{},\"skip\":{},\"other\":{},\"backtest\":{},"
      "\"tags\":{}}}",
      r.id, JSONStr(r.branch), JSONStr(r.commit), r.clean, r.dirty, JSONStr(TimeText(r.start)),
      JSONStr(TimeText(r.finish)), r.pass, r.fail, r.skip, r.other, r.backtest,
      r.tagsJSON.empty() ? "null" : r.tagsJSON);
}

std::string TestMembersJSON(const TestRow& t) {
  return fmt::format("\"test_id\":{},\"package\":{},\"name\":{}", t.id, JSONStr(t.package),
                     JSONStr(t.name));
}

const char* KindJSON(RunKind k) {
  return k == RunKind::any ? "all" : RunKindText(k);
}

std::string KindLinks(std::string_view path,
                      const std::vector<std::pair<std::string_view, std::string_view>>& keep,
                      RunKind current, bool allIsDefault) {
  std::string out = "<p>Runs:";
  const char* sep = " ";
  for (RunKind k : {RunKind::any, RunKind::live, RunKind::backtest}) {
    // A fresh copy for each link, or the kinds would pile up in the query. With branch=main kept,
    // the "all" link has only the branch when allIsDefault is set, and otherwise adds kind=all.
    auto params = keep;
    if (k != RunKind::any || !allIsDefault) params.emplace_back("kind", KindJSON(k));
    const bool on = k == current;
    out += fmt::format("{}<a href=\"{}\">{}{}{}</a>", sep, Href(path, params), on ? "<b>" : "",
                       KindJSON(k), on ? "</b>" : "");
    sep = " | ";
  }
  out += "</p>";
  return out;
}

}  // namespace plumet::server
