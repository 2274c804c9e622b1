// SPDX-License-Identifier: MIT
#include "server/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.h"
#include "server/document.h"
#include "server/render.h"
#include "server/service_impl.h"

namespace plumet::server {

// Apart from "localhost", only literal addresses count: no name is resolved, so any other host
// name is taken as reachable from outside and Bind then wants a token or -public-read.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Notes what the list says of gzip and of "*" separately and decides at the end, so order does not
// matter: "*, gzip;q=0" and "gzip;q=0, *" both refuse gzip.
bool AcceptsGzip(std::string_view acceptEncoding) {
  std::optional<bool> gzip, any;
  size_t at = 0;
  // With the last item, `end` is the size and `at` passes it, which ends the loop. An empty header
  // gives one empty item, which matches no coding.
  while (at <= acceptEncoding.size()) {
    size_t end = acceptEncoding.find(',', at);
    if (end == std::string_view::npos) end = acceptEncoding.size();
    std::string_view item = acceptEncoding.substr(at, end - at);
    at = end + 1;
    std::string_view params;
    if (const size_t semi = item.find(';'); semi != std::string_view::npos) {
      params = item.substr(semi + 1);
      item = item.substr(0, semi);
    }
    const std::string coding = ToLower(TrimSpace(item));
    // "q=0", "q=0.", "q=0.000" refuse the coding; any other weight takes it.
    bool refused = false;
    params = TrimSpace(params);
    if (params.size() >= 3 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
      const std::string_view q = TrimSpace(params.substr(2));
      // A weight is zero when it starts with 0 and holds nothing but zeros and dots: "0.000"
      // refuses, while "0.5" has a 5 and accepts.
      refused = !q.empty() && q[0] == '0' && q.find_first_not_of("0.", 0) == std::string_view::npos;
    }
    if (coding == "gzip" || coding == "x-gzip") gzip = !refused;
    if (coding == "*") any = !refused;
  }
  // A named gzip coding wins over "*"; with neither in the list, the answer is no.
  return gzip.value_or(any.value_or(false));
}

Result<std::pair<std::string, int>> SplitListen(const std::string& listen) {
  std::string host;
  std::string port;
  // The brackets keep the colons of an IPv6 address apart from the one before the port:
  // "[::1]:8080" gives "::1" and "8080".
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
  // The length and digit tests come before std::stoi, which then gets one to five digits and
  // cannot throw; 99999 converts and fails the range test. Port 0 passes, and Bind takes it as any
  // free port.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || (p = std::stoi(port)) > 65535) {
    return Fail(ErrorKind::parse, "bad port in -listen: " + listen);
  }
  // ":8080" means every IPv4 interface, which IsLoopbackHost does not count as loopback.
  if (host.empty()) host = "0.0.0.0";
  return std::make_pair(host, p);
}

namespace {

// The HTTP library listens with a queue of 5 connections, which bursts of
// uploads overflow (the kernel then drops connections it has half opened).
// listen(2) on a listening socket sets a new queue length: find the socket
// bound to `port` and give it a longer one.
void raiseBacklog(int port) {
  // Descriptors 0 to 2 are the standard streams. The rest are simply tried: getsockopt fails on a
  // closed descriptor or one that is no socket, and such a descriptor is passed over.
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) {
      continue;
    }
    // sockaddr_storage has room for either address family; ss_family tells which one to read the
    // port from.
    sockaddr_storage addr{};
    socklen_t alen = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) continue;
    int bound = -1;
    if (addr.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) {
      bound = ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
    // The result is not checked: if the call fails, the socket goes on with the queue it had.
    if (bound == port) listen(fd, 1024);
  }
}

}  // namespace

ResultsServer::Impl::Impl(Store& s, const ServerOptions& o, Logger& l) : store(s), opts(o), log(l) {
  if (!opts.readToken.empty()) {
    // The cookie holds a hash, not the token itself. As it depends on the token alone, sign-ins
    // outlast a restart, and a new token ends them all. Without a token the value stays empty, and
    // mayRead returns before comparing it.
    const std::string h = Sha256("plumet-read\n" + opts.readToken);
    // The cast keeps bytes of 0x80 and up from being formatted as negative numbers where char is
    // signed.
    for (char c : h) cookieValue += fmt::format("{:02x}", static_cast<unsigned char>(c));
  }
}

void ResultsServer::Impl::storeFailed(httplib::Response& res, const Error& e) {
  // An io error is taken as passing, so the client is told to try again in five seconds. The
  // error's details go to the log, not into the answer.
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

void ResultsServer::Impl::text(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain; charset=utf-8");
}

void ResultsServer::Impl::html(httplib::Response& res, std::string body) {
  res.set_content(std::move(body), "text/html; charset=utf-8");
}

void ResultsServer::Impl::json(httplib::Response& res, std::string body) {
  res.set_content(std::move(body), "application/json");
}

// The store's answer has two layers: the outer one fails on a database error, the inner one is
// empty when no project has that name. In both cases the response is filled here, so callers just
// return.
std::optional<ProjectRow> ResultsServer::Impl::project(const std::string& name,
                                                       httplib::Response& res) {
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

void ResultsServer::Impl::routes() {
  http.Post("/api/v1/upload",
            [this](const httplib::Request& req, httplib::Response& res) { upload(req, res); });
  http.Get("/login",
           [this](const httplib::Request& req, httplib::Response& res) { loginPage(req, res); });
  http.Post("/login",
            [this](const httplib::Request& req, httplib::Response& res) { login(req, res); });
  // This route does not go through guardRead, so a health probe needs no token.
  http.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
    if (auto s = store.Ping(); !s) return storeFailed(res, s.error());
    text(res, 200, "ok\n");
  });

  // Each view as a page under /p/NAME and as JSON under /api/v1/projects/NAME
  // (nullptr: not there); the project's name is the path's first match.
  using View = void (Impl::*)(const httplib::Request&, httplib::Response&, const ProjectRow&, bool);
  struct Route {
    const char* page;
    const char* api;
    View view;
  };
  // At most 18 digits are matched, so every id fits an int64_t and the std::stoll calls in the
  // views cannot overflow. The id is the path's second match, after the project's name.
  static constexpr Route kViews[] = {
      {"", "", &Impl::projectView},
      {"/run/([0-9]{1,18})", "/runs/([0-9]{1,18})", &Impl::runView},
      {"/test/([0-9]{1,18})", "/tests/([0-9]{1,18})", &Impl::testView},
      {"/package", "/package", &Impl::packageView},
      {"/flaky", "/flaky", &Impl::flakyView},
      {"/slow", "/slow", &Impl::slowView},
      {"/compare", "/compare", &Impl::compareView},
      {nullptr, "/test", &Impl::findTest},
      {nullptr, "/times.json", &Impl::timesView},
  };
  // The name cannot hold a slash, so the bare project path does not match the longer paths below
  // it.
  const std::string name = "([A-Za-z0-9_][A-Za-z0-9._-]{0,63})";
  for (bool page : {true, false}) {
    for (const Route& r : kViews) {
      const char* suffix = page ? r.page : r.api;
      if (suffix == nullptr) continue;
      const std::string path = (page ? "/p/" : "/api/v1/projects/") + name + suffix;
      // `page` and the view are captured by value, because the handler runs long after this loop
      // has ended.
      http.Get(path,
               [this, page, view = r.view](const httplib::Request& req, httplib::Response& res) {
                 // Access is checked before the project is looked up, so a caller without it gets
                 // the same answer whether or not the project exists.
                 if (!guardRead(req, res, page)) return;
                 auto p = project(req.matches[1], res);
                 if (!p) return;
                 (this->*view)(req, res, *p, page);
               });
    }
  }
  http.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
    if (!guardRead(req, res, true)) return;
    auto ps = store.Projects();
    if (!ps) return storeFailed(res, ps.error());
    html(res, ProjectsHTML(*ps));
  });
  http.Get("/api/v1/projects", [this](const httplib::Request& req, httplib::Response& res) {
    if (!guardRead(req, res, false)) return;
    auto ps = store.Projects();
    if (!ps) return storeFailed(res, ps.error());
    json(res, ProjectsJSON(*ps));
  });
}

// Makes one pass at once and then one every `pruneEvery` seconds until `stopping` is set. With all
// three limits at 0 there is nothing to prune, and the thread ends straight away.
void ResultsServer::Impl::pruneLoop() {
  const Retention keep{opts.keepRuns, opts.keepDays, opts.keepLogDays};
  if (keep.keepRuns == 0 && keep.keepDays == 0 && keep.keepLogDays == 0) return;
  std::unique_lock lock(stopMu);
  while (!stopping) {
    // The mutex guards `stopping` only. It is released during store work, so that Stop does not
    // wait for the database.
    lock.unlock();
    // Small batches with a pause between them, so uploads never wait long.
    int64_t runs = 0, logs = 0;
    for (;;) {
      auto n = store.Prune(keep, ToUnixMicros(Now()), 20);
      // A failure ends this pass alone: what was pruned before it is still logged, and the next
      // pass tries again after the usual wait.
      if (!n) {
        log.Warn("pruning failed", {{"err", n.error()}});
        break;
      }
      runs += n->runs;
      logs += n->logs;
      // A batch that removes nothing marks the end of the pass.
      if (n->runs == 0 && n->logs == 0) break;
      std::unique_lock pause(stopMu);
      // wait_for returns the predicate's value: false after a quiet 50 ms, true on a stop. `pause`
      // gives up the mutex as its scope ends, which the lock() below needs, since locking it twice
      // on one thread would hang.
      if (stopCv.wait_for(pause, std::chrono::milliseconds(50), [&] { return stopping; })) break;
    }
    if (runs > 0 || logs > 0) log.Info("pruned", {{"runs", runs}, {"logs", logs}});
    lock.lock();
    // The lower bound of one second keeps a zero or negative interval from turning this into a
    // busy loop. If a stop came during the pass, the predicate is already true and the wait
    // returns at once.
    stopCv.wait_for(lock, std::chrono::seconds(std::max<int64_t>(opts.pruneEvery, 1)),
                    [&] { return stopping; });
  }
}

ResultsServer::ResultsServer(Store& store, const ServerOptions& opts, Logger& log)
    : impl_(std::make_unique<Impl>(store, opts, log)) {}

ResultsServer::~ResultsServer() {
  // The pruner uses the Impl, so it must have ended before that is destroyed; besides, destroying
  // a std::thread that is still joinable terminates the program. After a finished Run it is
  // already joined.
  Stop();
  if (impl_->pruner.joinable()) impl_->pruner.join();
}

Status ResultsServer::Bind() {
  Impl& im = *impl_;
  auto hp = SplitListen(im.opts.listen);
  if (!hp) return Fail(hp.error());
  im.host = hp->first;
  // Decided before any socket is opened, so a refused configuration never listens.
  if (!IsLoopbackHost(im.host) && im.opts.readToken.empty() && !im.opts.publicRead) {
    return Fail(ErrorKind::generic,
                fmt::format("refusing to serve results to other machines on {}: set -read-token "
                            "or give -public-read",
                            im.opts.listen));
  }
  // This limits the body as received; upload applies the same limit again to what a gzipped body
  // unpacks to.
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
  // A handler that gave its own error text keeps it; this fills in only errors with an empty body,
  // such as a path with no route.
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
  // The HTTP library answers a client that accepts Brotli with Brotli at its
  // highest quality, about 1 MB/s: a run's 430 KB of JSON took 430 ms of CPU,
  // and any client can ask for it; gzip takes a few milliseconds. So a
  // request reaches the library's encoder accepting gzip alone, or nothing.
  // The request the library hands this handler is its own non-const object.
  im.http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    auto& headers = const_cast<httplib::Request&>(req).headers;
    std::string offered;  // repeated header lines are one list
    for (auto [it, end] = headers.equal_range("Accept-Encoding"); it != end; ++it) {
      // Each line gets a comma, so "br" and "gzip" become "br,gzip,"; the empty item at the end
      // changes nothing in AcceptsGzip.
      offered += it->second + ",";
    }
    const bool gzip = AcceptsGzip(offered);
    // The headers are a multimap: all old lines must go first, or the encoder could still see them
    // beside the new one.
    headers.erase("Accept-Encoding");
    if (gzip) headers.emplace("Accept-Encoding", "gzip");
    // Unhandled lets the request go on to its route.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  im.routes();
  if (hp->second == 0) {
    // With port 0 the system picks a free port; it is kept so that Port and baseURL can name the
    // real one.
    im.port = im.http.bind_to_any_port(im.host);
    if (im.port < 0) return Fail(ErrorKind::io, "cannot listen on " + im.opts.listen);
  } else {
    if (!im.http.bind_to_port(im.host, hp->second)) {
      return Fail(ErrorKind::io, "cannot listen on " + im.opts.listen);
    }
    im.port = hp->second;
  }
  // Must follow the bind, since raiseBacklog looks for a socket that is already listening on the
  // final port.
  raiseBacklog(im.port);
  return {};
}

int ResultsServer::Port() const {
  return impl_->port;
}

Status ResultsServer::Run() {
  Impl& im = *impl_;
  im.pruner = std::thread([&im] { im.pruneLoop(); });
  // Blocks until Stop is called or serving fails.
  const bool ok = im.http.listen_after_bind();
  {
    std::lock_guard lock(im.stopMu);
    // Serving can also end without a Stop. The flag must then be set here, or the join below would
    // wait for a pruner that never ends.
    im.stopping = true;
  }
  im.stopCv.notify_all();
  if (im.pruner.joinable()) im.pruner.join();
  if (!ok) return Fail(ErrorKind::io, "serving ended with an error");
  return {};
}

void ResultsServer::Stop() {
  {
    // Setting the flag under the mutex keeps the pruner from missing the wake-up between testing
    // the flag and going to sleep. Nothing clears it again, so a stopped server does not resume
    // pruning.
    std::lock_guard lock(impl_->stopMu);
    impl_->stopping = true;
  }
  impl_->stopCv.notify_all();
  impl_->http.stop();
}

}  // namespace plumet::server
