// SPDX-License-Identifier: MIT
#include "support/server_proc.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>

#include <fmt/format.h>

#include "support/testutil.h"

namespace plumet::testing {

// Runs the server binary for end-to-end tests, either to completion for one command or as a
// long-lived child reached over HTTP on loopback. ServerProc::Start picks a port, spawns the
// child, starts a thread that copies its output into the log under the mutex, and polls the health
// path. Kill9 and Stop wait for the child, then join that thread, and only then release the child
// object, whose pipe the thread reads.
std::string ServerBinary() {
  return PLUMET_SERVER_BINARY;
}

ServerCommandResult RunServerCommand(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  std::vector<std::string> argv{ServerBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opts;
  opts.env = env;
  RunResult r = RunCommand(argv, opts);
  return {r.status, r.out, r.err};
}

std::string DbOption(const std::string& db) {
  return db.starts_with("postgres") ? db : "sqlite:" + db;
}

std::string AddProject(const std::string& db, const std::string& name) {
  auto r = RunServerCommand({"-db", DbOption(db), "project", "add", name});
  if (r.status != 0) return "";
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The token is the last line of the output. For "added\ntok" rfind gives 5 and the result is
  // "tok"; with a single line rfind gives npos, which wraps to 0 when 1 is added, so the whole
  // line is returned.
  return out.substr(out.rfind('\n') + 1);
}

namespace {

HttpAnswer answer(const httplib::Result& r) {
  if (!r) return {-1, "", httplib::to_string(r.error())};
  return {r->status, r->body, ""};
}

}  // namespace

// The arguments are spliced in unescaped: `tests` is the comma-separated inside of a JSON array,
// and `start` also serves as the finish time.
std::string SummaryDoc(const std::string& tests, const std::string& commit,
                       const std::string& start, const std::string& tags) {
  return R"({"packages":{"m/p":{"tests":[)" + tests +
         R"(]}},"git_clean":true,"git_commit_hash":")" + commit +
         R"(","git_branch":"main","tags":)" + tags + R"(,"start":")" + start + R"(","finish":")" +
         start + "\"}\n";
}

HttpAnswer Upload(const std::string& url, const std::string& token, const std::string& body) {
  httplib::Client cli(url);
  cli.set_read_timeout(60, 0);
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  return answer(cli.Post("/api/v1/upload", h, body, "application/json"));
}

HttpAnswer Fetch(const std::string& url, const std::string& path) {
  httplib::Client cli(url);
  cli.set_read_timeout(60, 0);
  return answer(cli.Get(path));
}

namespace {

// A port the kernel calls free now (it may be taken again before use, which
// Start then reports).
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which asks the kernel to choose one; getsockname then reads the
  // choice back.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

ServerProc::ServerProc(std::string db, std::vector<std::string> args)
    : db_(std::move(db)), args_(std::move(args)) {}

ServerProc::~ServerProc() {
  // Kill9 also joins drain_; destroying a thread that is still joinable would end the test
  // process.
  if (child_) Kill9();
}

bool ServerProc::Start() {
  port_ = freePort();
  std::vector<std::string> argv{ServerBinary(), "-db", DbOption(db_), "-listen",
                                fmt::format("127.0.0.1:{}", port_)};
  argv.insert(argv.end(), args_.begin(), args_.end());
  argv.push_back("serve");
  auto c = ChildProcess::Spawn(argv[0], argv, ChildOutput::Pipe, ChildOutput::Stdout);
  if (!c) {
    log_ = c.error().message();
    return false;
  }
  child_ = std::make_unique<ChildProcess>(std::move(*c));
  const int fd = child_->StdoutPipe().Get();
  // Reading all the time keeps the child from blocking on a full pipe. The lock covers just the
  // append, so Log() can be called while the server runs.
  drain_ = std::thread([this, fd] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mu_);
      log_.append(buf, static_cast<size_t>(n));
    }
  });
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(1, 0);
  // The pauses alone add up to 200 * 50 ms = 10 s. On giving up, the child is kept, so Kill9, Stop
  // or the destructor still has to end it.
  for (int i = 0; i < 200; ++i) {
    if (auto r = cli.Get("/healthz"); r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void ServerProc::Kill9() {
  if (!child_) return;
  child_->Kill();
  (void)child_->Wait();
  if (drain_.joinable()) drain_.join();
  child_.reset();
}

int ServerProc::Stop() {
  if (!child_) return -1;
  kill(child_->Pid(), SIGTERM);
  auto st = child_->Wait();
  if (drain_.joinable()) drain_.join();
  child_.reset();
  return st ? st->code : -1;
}

std::string ServerProc::URL() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::string ServerProc::Log() {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace plumet::testing
