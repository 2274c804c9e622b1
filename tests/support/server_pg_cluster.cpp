// SPDX-License-Identifier: MIT
#include "support/server_pg_cluster.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace plumet::testing {

namespace {

// The programs of the newest PostgreSQL installed the Debian way
// (/usr/lib/postgresql/N/bin): 15 on Debian 12, 17 on Debian 13.
std::string binDirOf() {
  std::string best;
  int bestVersion = -1;
  std::error_code ec;
  // With ec passed, a missing directory gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int version = std::atoi(name.c_str());
    const std::string bin = e.path().string() + "/bin";
    // Versions compare as numbers, so 17 beats 9, which a text comparison would reverse. A
    // directory without an executable initdb does not count.
    if (version > bestVersion && ::access((bin + "/initdb").c_str(), X_OK) == 0) {
      bestVersion = version;
      best = bin;
    }
  }
  // The fallback need not exist: Installed and Make both check for initdb in it.
  return best.empty() ? "/usr/lib/postgresql/15/bin" : best;
}

const std::string kBinDir = binDirOf();

}  // namespace

bool PgCluster::Installed() {
  return ::access((kBinDir + "/initdb").c_str(), X_OK) == 0;
}

namespace {

// Returns at most the last 2000 bytes, so a 5000-byte log gives bytes 3000 to 4999. A file that
// cannot be opened gives an empty string.
std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

// The child's side of a start: its own user, output to `logPath`, ended
// with SIGINT (a fast shutdown) should the test process die first.
[[noreturn]] void execChild(const std::vector<std::string>& argv, const std::string& logPath,
                            bool switchUser, uid_t uid, gid_t gid, pid_t parent, bool tieToParent) {
  // The groups go first: once setuid has given up root, the process may no longer change them.
  if (switchUser && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
    _exit(126);
  }
  // After the change of user: that clears the setting.
  if (tieToParent) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGINT);
    // If the parent died before prctl took effect, no signal will come; a changed parent pid
    // reveals that.
    if (::getppid() != parent) _exit(1);
  }
  // Opened after the change of user, so a new log belongs to the cluster's owner. Appending keeps
  // the output of earlier starts. The descriptors close at exec, but their dup2 copies on 0, 1 and
  // 2 stay open.
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || null < 0) _exit(126);
  ::dup2(null, 0);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::setsid();  // a terminal's ^C is for the tests, not the database
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited from
  // the test process.
  _exit(127);
}

// Gives the exit status, or 128 plus the signal number for a child ended by a signal: SIGKILL (9)
// gives 137.
Result<int> waitFor(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR)
      return Fail(ErrorKind::io, fmt::format("waitpid: {}", std::strerror(errno)));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Percent-encodes `s` for a URI's query value; '/' stays.
std::string encode(std::string_view s) {
  std::string out;
  for (char ch : s) {
    // isalnum needs a non-negative value, and a plain char may be negative. Byte 0xE9 comes out as
    // %E9, a space as %20.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// From the allocation on, every early return destroys the object, and its destructor stops a
// running server and removes the directory.
Result<std::unique_ptr<PgCluster>> PgCluster::Make(std::vector<std::string> settings) {
  if (::access((kBinDir + "/initdb").c_str(), X_OK) != 0) {
    return Fail(ErrorKind::generic,
                fmt::format("PostgreSQL is not installed ({}/initdb)", kBinDir));
  }
  std::unique_ptr<PgCluster> c(new PgCluster());
  c->settings_ = std::move(settings);
  char tmpl[] = "/tmp/plumet-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    return Fail(ErrorKind::io, fmt::format("mkdtemp: {}", std::strerror(errno)));
  }
  c->dir_ = tmpl;
  // The server refuses to run as root: the cluster belongs to `postgres`.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return Fail(ErrorKind::generic, "running as root and no user postgres");
    c->uid_ = pw->pw_uid;
    c->gid_ = pw->pw_gid;
    c->switchUser_ = true;
    // mkdtemp made the directory for root alone (mode 0700), so without this the postgres user
    // could not enter it.
    if (::chown(c->dir_.c_str(), c->uid_, c->gid_) != 0) {
      return Fail(ErrorKind::io, fmt::format("chown {}: {}", c->dir_, std::strerror(errno)));
    }
  }
  const std::string log = c->dir_ + "/initdb.log";
  if (auto s = c->runAsOwner({kBinDir + "/initdb", "-D", c->dir_ + "/data", "-U", "plumet", "-A",
                              "trust", "-E", "UTF8", "--locale=C", "--no-sync"},
                             log);
      !s) {
    return Fail(ErrorKind::generic, fmt::format("initdb: {}\n{}", s.error().message(), tail(log)));
  }
  if (auto s = c->Start(); !s) return Fail(s.error());
  return c;
}

Result<PgCluster*> PgCluster::Shared() {
  // Initialised once, even with concurrent callers. A failure is kept too, so later calls return
  // the same error without a retry. The static owns the cluster; callers only borrow the pointer,
  // and a normal exit runs the destructor.
  static Result<std::unique_ptr<PgCluster>> shared =
      Make({"fsync=off", "full_page_writes=off", "synchronous_commit=off"});
  if (!shared) return Fail(shared.error());
  return shared->get();
}

Status PgCluster::runAsOwner(const std::vector<std::string>& argv, const std::string& logPath) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrorKind::io, fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) execChild(argv, logPath, switchUser_, uid_, gid_, parent, false);
  auto rc = waitFor(pid);
  if (!rc) return Fail(rc.error());
  if (*rc != 0) return Fail(ErrorKind::generic, fmt::format("exit status {}", *rc));
  return {};
}

std::string PgCluster::uri(const std::string& db) const {
  return fmt::format("postgresql:///{}?host={}&user=plumet", db, encode(dir_));
}

Status PgCluster::Start() {
  // A second call while a server is held does nothing. After Stop, a new call starts another
  // server on the same data directory.
  if (pid_ > 0) return {};
  std::vector<std::string> argv{kBinDir + "/postgres",
                                "-D",
                                dir_ + "/data",
                                "-c",
                                "listen_addresses=",
                                "-c",
                                "unix_socket_directories=" + dir_};
  for (const std::string& s : settings_) {
    argv.push_back("-c");
    argv.push_back(s);
  }
  const std::string log = dir_ + "/postgres.log";
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrorKind::io, fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) execChild(argv, log, switchUser_, uid_, gid_, parent, true);
  // Set before the wait, so that Stop can end the server if the deadline passes.
  pid_ = pid;
  // Ready once it accepts a connection; a server that ended tells why in
  // its log.
  const std::string probe = uri("postgres");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (PQping(probe.c_str()) == PQPING_OK) return {};
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its pid may be reused; clearing it keeps Stop from
      // signalling a stranger.
      pid_ = -1;
      return Fail(ErrorKind::generic, fmt::format("postgres ended at start:\n{}", tail(log)));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      (void)Stop();
      return Fail(ErrorKind::generic, fmt::format("postgres did not answer:\n{}", tail(log)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status PgCluster::Stop() {
  if (pid_ <= 0) return {};
  // Cleared first, so every return below leaves the cluster marked as stopped and a repeated Stop
  // does nothing.
  const pid_t pid = std::exchange(pid_, -1);
  (void)::kill(pid, SIGINT);
  // A fast shutdown takes well under a second; past the limit it is killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    // Zero means still running. An error other than EINTR means there is no child left to wait
    // for, which also counts as stopped.
    if (r == pid || (r < 0 && errno != EINTR)) return {};
    if (std::chrono::steady_clock::now() > deadline) {
      (void)::kill(pid, SIGKILL);
      (void)waitFor(pid);
      return Fail(ErrorKind::generic, "postgres did not stop in 30 s; killed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<std::string> PgCluster::NewDatabase() {
  // The name is made here, never taken from outside.
  const std::string name = fmt::format("t{}", ++databases_);
  // CREATE DATABASE needs a connection to an existing database, here postgres. The counter has
  // already advanced, so a failed attempt uses up its name.
  PGconn* c = PQconnectdb(uri("postgres").c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish, which a failed
    // connection needs as well.
    std::string msg = PQerrorMessage(c);
    PQfinish(c);
    return Fail(ErrorKind::io, "connect: " + msg);
  }
  PGresult* r = PQexec(c, fmt::format("CREATE DATABASE {};", name).c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string msg = ok ? "" : PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (!ok) return Fail(ErrorKind::generic, "CREATE DATABASE: " + msg);
  return uri(name);
}

PgCluster::~PgCluster() {
  (void)Stop();
  // Removal comes after the server has stopped using the files. Errors go into ec, since a
  // destructor must not throw, and dir_ is empty if mkdtemp failed.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace plumet::testing
