// SPDX-License-Identifier: MIT
#include "server/service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "server/document.h"
#include "server/html.h"
#include "server/render.h"
#include "server/views.h"

namespace plumet::server {

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<std::pair<std::string, int>> SplitListen(const std::string& listen) {
  std::string host;
  std::string port;
  if (listen.starts_with("[")) {
    const size_t end = listen.find("]:");
    if (end == std::string::npos) return Fail(ErrorKind::parse, "bad -listen address: " + listen);
    host = listen.substr(1, end - 1);
    port = listen.substr(end + 2);
  } else {
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos) {
      return Fail(ErrorKind::parse, "-listen wants host:port, got " + listen);
    }
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  int p = 0;
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || (p = std::stoi(port)) > 65535) {
    return Fail(ErrorKind::parse, "bad port in -listen: " + listen);
  }
  if (host.empty()) host = "0.0.0.0";
  return std::make_pair(host, p);
}

std::pair<std::string, std::string> NewToken() {
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();  // no randomness: nothing safe to hand out
  std::string token = "plm_";
  for (unsigned char c : raw) token += fmt::format("{:02x}", c);
  return {token, Sha256(token)};
}

bool ValidProjectName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

constexpr const char* kCookie = "plumet_read";

// A value of at most `def` (and at least 1) from the query parameter `name`.
int intParam(const httplib::Request& req, const char* name, int def, int max) {
  if (!req.has_param(name)) return def;
  const std::string v = req.get_param_value(name);
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) {
    return def;
  }
  return std::clamp(std::stoi(v), 1, max);
}

std::optional<std::string> branchParam(const httplib::Request& req) {
  if (!req.has_param("branch")) return std::nullopt;
  return req.get_param_value("branch");
}

// The HTTP library listens with a queue of 5 connections, which bursts of
// uploads overflow (the kernel then drops connections it has half opened).
// listen(2) on a listening socket sets a new queue length: find the socket
// bound to `port` and give it a longer one.
void raiseBacklog(int port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) {
      continue;
    }
    sockaddr_storage addr{};
    socklen_t alen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) continue;
    int bound = -1;
    if (addr.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) {
      bound = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
    if (bound == port) listen(fd, 1024);
  }
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex(std::string_view raw) {
  std::string out;
  for (char c : raw) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

}  // namespace

struct ResultsServer::Impl {
  Store& store;
  ServerOptions opts;
  Logger& log;
  httplib::Server http;
  std::string host;
  int port = 0;
  std::string cookieValue;  // what the read cookie holds: a hash of the read token

  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::thread pruner;

  Impl(Store& s, const ServerOptions& o, Logger& l) : store(s), opts(o), log(l) {
    if (!opts.readToken.empty()) cookieValue = hex(Sha256("plumet-read\n" + opts.readToken));
  }

  // The answer for a store failure: 503 while the database cannot be reached.
  void storeFailed(httplib::Response& res, const Error& e) {
    if (e.Is(ErrorKind::io)) {
      log.Warn("database unavailable", {{"err", e}});
      res.status = 503;
      res.set_header("Retry-After", "5");
      res.set_content("database unavailable\n", "text/plain; charset=utf-8");
      return;
    }
    log.Error("database error", {{"err", e}});
    res.status = 500;
    res.set_content("internal error\n", "text/plain; charset=utf-8");
  }

  void text(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "text/plain; charset=utf-8");
  }

  void html(httplib::Response& res, std::string body) {
    res.set_content(std::move(body), "text/html; charset=utf-8");
  }

  void json(httplib::Response& res, std::string body) {
    res.set_content(std::move(body), "application/json");
  }

  // Reading is open on loopback and with -public-read; otherwise the read
  // token, as a bearer token or as the cookie the sign-in page sets.
  bool mayRead(const httplib::Request& req) {
    if (opts.readToken.empty()) return true;
    const std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ") && sameSecret(auth.substr(7), opts.readToken)) return true;
    const std::string cookies = req.get_header_value("Cookie");
    const std::string want = std::string(kCookie) + "=";
    size_t at = 0;
    while ((at = cookies.find(want, at)) != std::string::npos) {
      if (at == 0 || cookies[at - 1] == ' ' || cookies[at - 1] == ';') {
        size_t end = cookies.find(';', at);
        std::string v = cookies.substr(at + want.size(),
                                       end == std::string::npos ? end : end - at - want.size());
        if (sameSecret(v, cookieValue)) return true;
      }
      at += want.size();
    }
    return false;
  }

  bool guardRead(const httplib::Request& req, httplib::Response& res, bool page) {
    if (mayRead(req)) return true;
    if (page) {
      res.status = 303;
      res.set_header("Location", "/login?next=" + URLEncode(req.path));
    } else {
      res.set_header("WWW-Authenticate", "Bearer");
      text(res, 401, "unauthorized\n");
    }
    return false;
  }

  // The project named in the path, or an answer already given.
  std::optional<ProjectRow> project(const std::string& name, httplib::Response& res) {
    auto p = store.FindProject(name);
    if (!p) {
      storeFailed(res, p.error());
      return std::nullopt;
    }
    if (!*p) {
      text(res, 404, "no such project\n");
      return std::nullopt;
    }
    return **p;
  }

  std::string baseURL(const httplib::Request& req) {
    if (!opts.baseURL.empty()) {
      std::string b = opts.baseURL;
      while (b.ends_with("/")) b.pop_back();
      return b;
    }
    std::string h = req.get_header_value("Host");
    if (h.empty()) h = fmt::format("{}:{}", host, port);
    return "http://" + h;
  }

  void upload(const httplib::Request& req, httplib::Response& res) {
    // Who: the bearer token, found by the first bytes of its hash and
    // compared whole in constant time. Missing and unknown answer alike.
    const std::string auth = req.get_header_value("Authorization");
    std::optional<TokenRow> token;
    if (auth.starts_with("Bearer ") && auth.size() > 7 && auth.size() < 1024) {
      const std::string hash = Sha256(auth.substr(7));
      auto rows = store.TokensByLookup(hash.substr(0, 8));
      if (!rows) return storeFailed(res, rows.error());
      for (TokenRow& t : *rows) {
        if (sameSecret(t.hash, hash) && !t.revoked) token = std::move(t);
      }
    }
    if (!token) {
      res.set_header("WWW-Authenticate", "Bearer");
      return text(res, 401, "unauthorized: missing or unknown token\n");
    }
    // The body is not used after this handler: take it rather than copy it.
    std::string body = std::move(const_cast<httplib::Request&>(req).body);
    if (LooksGzipped(body)) {
      auto plain = GunzipLimited(body, static_cast<size_t>(opts.maxBody));
      if (!plain) {
        if (plain.error().Is(ErrorKind::io)) return text(res, 413, "document too large\n");
        return text(res, 400, "not a summary document: " + plain.error().message() + "\n");
      }
      body = std::move(*plain);
    }
    auto parsed = ParseSummaryDocument(std::move(body));
    if (!parsed) return text(res, 400, parsed.error().message() + "\n");
    parsed->doc.logBytesLimit = static_cast<size_t>(opts.maxLogBytes);
    const auto t0 = std::chrono::steady_clock::now();
    auto out = store.Ingest(token->projectId, token->id, parsed->doc);
    if (!out) return storeFailed(res, out.error());
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    auto run = store.Run(out->runId);
    std::string projectName;
    if (run && *run) {
      auto ps = store.Projects();
      if (ps) {
        for (const ProjectRow& p : *ps) {
          if (p.id == (*run)->projectId) projectName = p.name;
        }
      }
    }
    const std::string url =
        fmt::format("{}/p/{}/run/{}", baseURL(req), URLEncode(projectName), out->runId);
    log.Info(out->duplicate ? "upload repeated" : "upload stored",
             {{"project", projectName},
              {"run", out->runId},
              {"tests", static_cast<int64_t>(parsed->tests)},
              {"ms", static_cast<int64_t>(ms)}});
    res.status = out->duplicate ? 200 : 201;
    json(res, fmt::format("{{\"run_id\":{},\"url\":{},\"duplicate\":{}}}\n", out->runId,
                          JSONStr(url), out->duplicate));
  }

  void routes() {
    auto guard = [this](const httplib::Request& req, httplib::Response& res, bool page) {
      return guardRead(req, res, page);
    };
    http.Post("/api/v1/upload",
              [this](const httplib::Request& req, httplib::Response& res) { upload(req, res); });

    http.Get("/login", [this](const httplib::Request& req, httplib::Response& res) {
      html(res, LoginHTML(safeNext(req.get_param_value("next")), false));
    });
    http.Post("/login", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string next = safeNext(req.get_param_value("next"));
      if (opts.readToken.empty() || !sameSecret(req.get_param_value("token"), opts.readToken)) {
        res.status = opts.readToken.empty() ? 200 : 403;
        return html(res, LoginHTML(next, !opts.readToken.empty()));
      }
      res.status = 303;
      res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; "
                                               "Max-Age=31536000",
                                               kCookie, cookieValue));
      res.set_header("Location", next);
    });

    http.Get("/", [this, guard](const httplib::Request& req, httplib::Response& res) {
      if (!guard(req, res, true)) return;
      auto ps = store.Projects();
      if (!ps) return storeFailed(res, ps.error());
      html(res, ProjectsHTML(*ps));
    });
    http.Get("/api/v1/projects",
             [this, guard](const httplib::Request& req, httplib::Response& res) {
               if (!guard(req, res, false)) return;
               auto ps = store.Projects();
               if (!ps) return storeFailed(res, ps.error());
               json(res, ProjectsJSON(*ps));
             });

    const std::string name = "([A-Za-z0-9_][A-Za-z0-9._-]{0,63})";
    for (bool page : {true, false}) {
      const std::string pre = page ? "/p/" + name : "/api/v1/projects/" + name;
      http.Get(pre, [this, guard, page](const httplib::Request& req, httplib::Response& res) {
        if (!guard(req, res, page)) return;
        projectView(req, res, page);
      });
      http.Get(pre + (page ? "/run/([0-9]{1,18})" : "/runs/([0-9]{1,18})"),
               [this, guard, page](const httplib::Request& req, httplib::Response& res) {
                 if (!guard(req, res, page)) return;
                 runView(req, res, page);
               });
      http.Get(pre + (page ? "/test/([0-9]{1,18})" : "/tests/([0-9]{1,18})"),
               [this, guard, page](const httplib::Request& req, httplib::Response& res) {
                 if (!guard(req, res, page)) return;
                 testView(req, res, page);
               });
      http.Get(pre + "/flaky",
               [this, guard, page](const httplib::Request& req, httplib::Response& res) {
                 if (!guard(req, res, page)) return;
                 flakyView(req, res, page);
               });
      http.Get(pre + "/slow",
               [this, guard, page](const httplib::Request& req, httplib::Response& res) {
                 if (!guard(req, res, page)) return;
                 slowView(req, res, page);
               });
      http.Get(pre + "/compare",
               [this, guard, page](const httplib::Request& req, httplib::Response& res) {
                 if (!guard(req, res, page)) return;
                 compareView(req, res, page);
               });
    }
    http.Get("/api/v1/projects/" + name + "/test",
             [this, guard](const httplib::Request& req, httplib::Response& res) {
               if (!guard(req, res, false)) return;
               findTest(req, res);
             });
    http.Get("/api/v1/projects/" + name + "/times.json", [this, guard](const httplib::Request& req,
                                                                       httplib::Response& res) {
      if (!guard(req, res, false)) return;
      auto p = project(req.matches[1], res);
      if (!p) return;
      auto doc = TimesDocument(store, p->id, branchParam(req), intParam(req, "runs", 10, 1000));
      if (!doc) return storeFailed(res, doc.error());
      json(res, std::move(*doc));
    });
    http.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
      if (auto s = store.Ping(); !s) return storeFailed(res, s.error());
      text(res, 200, "ok\n");
    });
  }

  // Where the sign-in page may send the browser: a path of this server only.
  static std::string safeNext(const std::string& next) {
    if (next.empty() || next[0] != '/' || next.starts_with("//") ||
        next.find('\\') != std::string::npos) {
      return "/";
    }
    for (char c : next) {
      if (static_cast<unsigned char>(c) < 0x20) return "/";
    }
    return next;
  }

  void projectView(const httplib::Request& req, httplib::Response& res, bool page) {
    auto p = project(req.matches[1], res);
    if (!p) return;
    auto branches = store.Branches(p->id);
    if (!branches) return storeFailed(res, branches.error());
    const auto branch = branchParam(req);
    auto points = CommitPoints(store, p->id, branch, intParam(req, "limit", 100, 2000));
    if (!points) return storeFailed(res, points.error());
    if (page) return html(res, ProjectHTML(*p, *branches, branch, *points));
    json(res, ProjectJSON(*p, *branches, *points));
  }

  void runView(const httplib::Request& req, httplib::Response& res, bool page) {
    auto p = project(req.matches[1], res);
    if (!p) return;
    const int64_t id = std::stoll(req.matches[2]);
    auto run = store.Run(id);
    if (!run) return storeFailed(res, run.error());
    if (!*run || (*run)->projectId != p->id) return text(res, 404, "no such run\n");
    RunView v;
    v.run = **run;
    const int64_t ids[] = {id};
    auto s = store.ForEachResult(ids, [&](const ResultRow& r) { v.results.push_back(r); });
    if (!s) return storeFailed(res, s.error());
    auto tests = store.Tests(p->id);
    if (!tests) return storeFailed(res, tests.error());
    for (TestRow& t : *tests) v.names.emplace(t.id, std::move(t));
    auto withLog = store.TestsWithLog(id);
    if (!withLog) return storeFailed(res, withLog.error());
    for (int64_t t : *withLog) {
      auto lg = store.Log(id, t);
      if (!lg) return storeFailed(res, lg.error());
      v.logs.emplace(t, std::move(*lg));
    }
    if (page) return html(res, RunHTML(p->name, v));
    json(res, RunJSON(p->name, v));
  }

  void testView(const httplib::Request& req, httplib::Response& res, bool page) {
    auto p = project(req.matches[1], res);
    if (!p) return;
    auto t = store.TestById(p->id, std::stoll(req.matches[2]));
    if (!t) return storeFailed(res, t.error());
    if (!*t) return text(res, 404, "no such test\n");
    auto h =
        BuildTestHistory(store, p->id, **t, branchParam(req), intParam(req, "limit", 200, 2000));
    if (!h) return storeFailed(res, h.error());
    if (page) return html(res, HistoryHTML(p->name, *h));
    json(res, HistoryJSON(p->name, *h));
  }

  void findTest(const httplib::Request& req, httplib::Response& res) {
    auto p = project(req.matches[1], res);
    if (!p) return;
    auto t = store.FindTest(p->id, req.get_param_value("package"), req.get_param_value("name"));
    if (!t) return storeFailed(res, t.error());
    if (!*t) return text(res, 404, "no such test\n");
    json(res, fmt::format("{{\"test_id\":{},\"url\":{}}}\n", (*t)->id,
                          JSONStr(fmt::format("/p/{}/test/{}", URLEncode(p->name), (*t)->id))));
  }

  void flakyView(const httplib::Request& req, httplib::Response& res, bool page) {
    auto p = project(req.matches[1], res);
    if (!p) return;
    const int commits = intParam(req, "commits", 30, 500);
    auto f = FindFlaky(store, p->id, branchParam(req), commits);
    if (!f) return storeFailed(res, f.error());
    if (page) return html(res, FlakyHTML(p->name, *f, commits));
    json(res, FlakyJSON(*f, commits));
  }

  void slowView(const httplib::Request& req, httplib::Response& res, bool page) {
    auto p = project(req.matches[1], res);
    if (!p) return;
    auto r = FindSlow(store, p->id, branchParam(req), intParam(req, "runs", 10, 500),
                      intParam(req, "top", 50, 1000));
    if (!r) return storeFailed(res, r.error());
    if (page) return html(res, SlowHTML(p->name, *r));
    json(res, SlowJSON(*r));
  }

  void compareView(const httplib::Request& req, httplib::Response& res, bool page) {
    auto p = project(req.matches[1], res);
    if (!p) return;
    const std::string a = req.get_param_value("a"), b = req.get_param_value("b");
    if (a.empty() || b.empty()) {
      if (page) return html(res, CompareHTML(p->name, a, b, nullptr, ""));
      return text(res, 400, "compare wants a and b: commit hashes or run:ID\n");
    }
    auto sa = ResolveSide(store, p->id, a);
    if (!sa) return storeFailed(res, sa.error());
    auto sb = ResolveSide(store, p->id, b);
    if (!sb) return storeFailed(res, sb.error());
    if (!*sa || !*sb) {
      const std::string note =
          fmt::format("{} matches no run of this project (or more than one commit)", !*sa ? a : b);
      if (page) {
        res.status = 404;
        return html(res, CompareHTML(p->name, a, b, nullptr, note));
      }
      return text(res, 404, note + "\n");
    }
    auto c = Compare(store, p->id, std::move(**sa), std::move(**sb));
    if (!c) return storeFailed(res, c.error());
    if (page) return html(res, CompareHTML(p->name, a, b, &*c, ""));
    json(res, CompareJSON(*c));
  }

  void pruneLoop() {
    const Retention keep{opts.keepRuns, opts.keepDays, opts.keepLogDays};
    if (keep.keepRuns == 0 && keep.keepDays == 0 && keep.keepLogDays == 0) return;
    std::unique_lock lock(stopMu);
    while (!stopping) {
      lock.unlock();
      // Small batches with a pause between them, so uploads never wait long.
      int64_t runs = 0, logs = 0;
      for (;;) {
        auto n = store.Prune(keep, ToUnixMicros(Now()), 20);
        if (!n) {
          log.Warn("pruning failed", {{"err", n.error()}});
          break;
        }
        runs += n->runs;
        logs += n->logs;
        if (n->runs == 0 && n->logs == 0) break;
        std::unique_lock pause(stopMu);
        if (stopCv.wait_for(pause, std::chrono::milliseconds(50), [&] { return stopping; })) break;
      }
      if (runs > 0 || logs > 0) log.Info("pruned", {{"runs", runs}, {"logs", logs}});
      lock.lock();
      stopCv.wait_for(lock, std::chrono::seconds(std::max<int64_t>(opts.pruneEvery, 1)),
                      [&] { return stopping; });
    }
  }
};

ResultsServer::ResultsServer(Store& store, const ServerOptions& opts, Logger& log)
    : impl_(std::make_unique<Impl>(store, opts, log)) {}

ResultsServer::~ResultsServer() {
  Stop();
  if (impl_->pruner.joinable()) impl_->pruner.join();
}

Status ResultsServer::Bind() {
  Impl& im = *impl_;
  auto hp = SplitListen(im.opts.listen);
  if (!hp) return Fail(hp.error());
  im.host = hp->first;
  if (!IsLoopbackHost(im.host) && im.opts.readToken.empty() && !im.opts.publicRead) {
    return Fail(ErrorKind::generic,
                fmt::format("refusing to serve results to other machines on {}: set -read-token "
                            "or give -public-read",
                            im.opts.listen));
  }
  im.http.set_payload_max_length(static_cast<size_t>(im.opts.maxBody));
  // Enough workers that waiting uploads do not hold up the accept queue,
  // whose length the HTTP library fixes.
  im.http.new_task_queue = [] { return new httplib::ThreadPool(32); };
  im.http.set_read_timeout(60, 0);
  im.http.set_write_timeout(60, 0);
  im.http.set_keep_alive_timeout(5);
  im.http.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                               {"Content-Security-Policy",
                                "default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
                                "form-action 'self'; frame-ancestors 'none'"},
                               {"Referrer-Policy", "no-referrer"}});
  im.http.set_error_handler([&im](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 413) {
      im.text(res, 413, "document too large\n");
    } else if (res.status == 404) {
      im.text(res, 404, "not found\n");
    } else {
      im.text(res, res.status, fmt::format("error {}\n", res.status));
    }
  });
  im.http.set_exception_handler(
      [&im](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        im.log.Error("request failed with an exception");
        im.text(res, 500, "internal error\n");
      });
  im.routes();
  if (hp->second == 0) {
    im.port = im.http.bind_to_any_port(im.host);
    if (im.port < 0) return Fail(ErrorKind::io, "cannot listen on " + im.opts.listen);
  } else {
    if (!im.http.bind_to_port(im.host, hp->second)) {
      return Fail(ErrorKind::io, "cannot listen on " + im.opts.listen);
    }
    im.port = hp->second;
  }
  raiseBacklog(im.port);
  return {};
}

int ResultsServer::Port() const {
  return impl_->port;
}

Status ResultsServer::Run() {
  Impl& im = *impl_;
  im.pruner = std::thread([&im] { im.pruneLoop(); });
  const bool ok = im.http.listen_after_bind();
  {
    std::lock_guard lock(im.stopMu);
    im.stopping = true;
  }
  im.stopCv.notify_all();
  if (im.pruner.joinable()) im.pruner.join();
  if (!ok) return Fail(ErrorKind::io, "serving ended with an error");
  return {};
}

void ResultsServer::Stop() {
  {
    std::lock_guard lock(impl_->stopMu);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->http.stop();
}

}  // namespace plumet::server
