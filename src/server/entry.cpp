// SPDX-License-Identifier: MIT
#include "server/entry.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/instant.h"
#include "base/log.h"
#include "server/options.h"
#include "server/service.h"
#include "server/store.h"

namespace plumet {
// Filled in when the tool is built (the same values plumet -version shows).
extern const char* const Version;
extern const char* const GitCommit;
extern const char* const BuildDate;
}  // namespace plumet

namespace plumet::server {

namespace {

// Only prints; ending the process is left to the callers, which return an exit status.
void fatal(const std::string& msg) {
  std::fprintf(stderr, "%s ERROR %s\n", FormatClassicLogTime(Now()).c_str(), msg.c_str());
}

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Migrates before handing the store out, so no command runs on a store whose migration failed.
Result<std::unique_ptr<Store>> openStore(const ServerOptions& o) {
  auto st = OpenStore(o.db);
  if (!st) return st;
  if (auto s = (*st)->Migrate(); !s) return Fail(s.error());
  return st;
}

// Status 2 marks a wrong call, while the commands return 1 when the work itself fails.
int usageError(const std::string& msg) {
  fatal(msg);
  std::fputs("run plumet-server -h for the usage\n", stderr);
  return 2;
}

// Turns the empty optional for an unknown name into an error, so callers have a single failure
// path.
Result<ProjectRow> needProject(Store& st, const std::string& name) {
  auto p = st.FindProject(name);
  if (!p) return Fail(p.error());
  if (!*p) return Fail(ErrorKind::generic, fmt::format("no project {}", name));
  return **p;
}

int projectCommand(Store& st, const std::vector<std::string>& w) {
  if (w.size() == 3 && w[1] == "add") {
    if (!ValidProjectName(w[2])) {
      return usageError(
          fmt::format("bad project name {:?}: use 1-64 letters, digits, '.', '_' or '-'", w[2]));
    }
    auto id = st.AddProject(w[2]);
    if (!id) {
      fatal(id.error().message());
      return 1;
    }
    // Only the hash goes to the store, so the printed token cannot be shown again later.
    auto [token, hash] = NewToken();
    auto tid = st.AddToken(*id, hash, "first");
    // If this fails, the project itself has already been added.
    if (!tid) {
      fatal(tid.error().message());
      return 1;
    }
    out(fmt::format("project {} added; its upload token (shown only now):\n{}\n", w[2], token));
    return 0;
  }
  if (w.size() == 2 && w[1] == "list") {
    auto ps = st.Projects();
    if (!ps) {
      fatal(ps.error().message());
      return 1;
    }
    for (const ProjectRow& p : *ps) out(fmt::format("{}\t{} runs\n", p.name, p.runs));
    return 0;
  }
  return usageError("project wants: add NAME | list");
}

int tokenCommand(Store& st, const ServerOptions& o, const std::vector<std::string>& w) {
  // Both forms name a project, so they share the lookup.
  if (w.size() == 3 && (w[1] == "add" || w[1] == "list")) {
    auto p = needProject(st, w[2]);
    if (!p) {
      fatal(p.error().message());
      return 1;
    }
    if (w[1] == "list") {
      auto ts = st.Tokens(p->id);
      if (!ts) {
        fatal(ts.error().message());
        return 1;
      }
      for (const TokenRow& t : *ts) {
        out(fmt::format("{}\t{}\t{}\t{}\n", t.id, t.revoked ? "revoked" : "active",
                        FormatRFC3339Millis(FromUnixMicros(t.createdUs, 0)), t.label));
      }
      return 0;
    }
    auto [token, hash] = NewToken();
    auto id = st.AddToken(p->id, hash, o.label);
    if (!id) {
      fatal(id.error().message());
      return 1;
    }
    out(fmt::format("token {} for project {} (shown only now):\n{}\n", *id, p->name, token));
    return 0;
  }
  if (w.size() == 3 && w[1] == "revoke") {
    int64_t id = 0;
    // At most 18 digits keeps the number below INT64_MAX, about 9.2e18, so stoll cannot go out of
    // range. Allowing digits only also rules out the signs and leading spaces that stoll accepts.
    if (w[2].empty() || w[2].size() > 18 ||
        w[2].find_first_not_of("0123456789") != std::string::npos) {
      return usageError("token revoke wants the token's id (see token list PROJECT)");
    }
    id = std::stoll(w[2]);
    auto ok = st.RevokeToken(id);
    if (!ok) {
      fatal(ok.error().message());
      return 1;
    }
    // The call worked but matched no token, which still ends with status 1.
    if (!*ok) {
      fatal(fmt::format("no token {}", id));
      return 1;
    }
    out(fmt::format("token {} revoked\n", id));
    return 0;
  }
  return usageError("token wants: add PROJECT | list PROJECT | revoke ID");
}

int pruneCommand(Store& st, const ServerOptions& o) {
  const Retention keep{o.keepRuns, o.keepDays, o.keepLogDays};
  PruneCount total;
  // Repeats until a round removes neither runs nor logs. Rounds of 200, 50 and 0 runs make three
  // calls and a total of 250.
  for (;;) {
    auto n = st.Prune(keep, ToUnixMicros(Now()), 200);
    if (!n) {
      fatal(n.error().message());
      return 1;
    }
    total.runs += n->runs;
    total.logs += n->logs;
    if (n->runs == 0 && n->logs == 0) break;
  }
  out(fmt::format("pruned {} runs and {} logs\n", total.runs, total.logs));
  return 0;
}

int serveCommand(Store& st, const ServerOptions& o) {
  auto log = slogBuild(o.verbose, o.jsonLog);
  // Signals are taken by a thread of their own; every other thread blocks them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  // Must come before the threads below are started, since a new thread inherits the mask of its
  // creator. A thread with these signals unblocked could receive one and end the process by the
  // default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a connection closed by the other end then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  ResultsServer server(st, o, *log);
  // Bound before the waiter starts, so this early return has no thread to join.
  if (auto s = server.Bind(); !s) {
    log->Error("cannot serve", {{"err", s.error()}});
    return 1;
  }
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    // The wait ends every 200 ms, so the waiter also sees `done` when the server ends without a
    // signal.
    const timespec tick{0, 200 * 1000 * 1000};
    while (!done.load()) {
      if (sigtimedwait(&set, nullptr, &tick) > 0) {
        log->Info("stopping");
        // The server may not be accepting yet; ask until it has ended.
        while (!done.load()) {
          server.Stop();
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    }
  });
  // A postgres connection string can carry a password, so only the word is logged.
  log->Info("serving", {{"listen", o.listen},
                        {"port", server.Port()},
                        {"db", o.db.starts_with("postgres") ? std::string("postgres") : o.db}});
  Status s = server.Run();
  // Must be set before the join, or the waiter would never leave its loop. The join in turn must
  // come before the locals it captured by reference go away.
  done = true;
  waiter.join();
  if (!s) {
    log->Error("serving failed", {{"err", s.error()}});
    return 1;
  }
  return 0;
}

}  // namespace

// Settles help, version and unknown commands before the store is opened, so a mistyped command
// neither opens nor migrates a database. Words after the command are checked by the project and
// token commands themselves, once it is open.
int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto o = ParseServerOptions(args);
  if (!o) return usageError(o.error().message());
  if (o->help) {
    out(ServerUsage());
    return 0;
  }
  if (o->version) {
    out(fmt::format("plumet-server version {} commit {} built {}\n",
                    *Version != '\0' ? Version : "(devel)", GitCommit, BuildDate));
    return 0;
  }
  const std::vector<std::string>& w = o->words;
  // Called without a command, the usage goes to stderr with status 2; asked for as help, it goes
  // to stdout with 0.
  if (w.empty()) {
    std::fputs(ServerUsage().c_str(), stderr);
    return 2;
  }
  const std::string& cmd = w[0];
  if (cmd != "serve" && cmd != "project" && cmd != "token" && cmd != "prune") {
    return usageError(fmt::format("unknown command {:?}", cmd));
  }
  if (cmd == "serve" && w.size() != 1) return usageError("serve takes no arguments");
  if (cmd == "prune" && w.size() != 1) return usageError("prune takes no arguments");
  auto st = openStore(*o);
  if (!st) {
    fatal(fmt::format("database {}: {}", o->db.starts_with("postgres") ? "postgres" : o->db,
                      st.error().message()));
    return 1;
  }
  if (cmd == "serve") return serveCommand(**st, *o);
  if (cmd == "project") return projectCommand(**st, w);
  if (cmd == "token") return tokenCommand(**st, *o, w);
  // Only prune is left, as other commands were turned away above.
  return pruneCommand(**st, *o);
}

}  // namespace plumet::server
