// SPDX-License-Identifier: MIT
//
// Child processes: the one place that calls posix_spawn and waitpid.
//
// Pipe and signal policy:
//  - Every pipe is made with O_CLOEXEC and kept at descriptor 3 or above, so
//    no pipe end leaks into this child or into any other child started at the
//    same time by another thread; the spawn's dup2 onto 1 and 2 gives the
//    child its own inheritable copies. The parent closes its write ends right
//    after the spawn, so a read sees EOF once the child (and any grandchild
//    that inherited the descriptor) has closed it.
//  - Standard input is always /dev/null: a child never competes with the
//    tool for the terminal or for a captured standard input.
//  - The child starts with an empty signal mask (threads of the tool may
//    block signals) and SIGPIPE at its default action, whatever this process
//    does with SIGPIPE; other ignored signals stay ignored (nohup keeps
//    working for the whole process tree).
//  - The child stays in the tool's process group, so a Ctrl-C at the
//    terminal reaches it as it would reach `go test` run by hand; or, when
//    asked, it leads a group of its own, which the tool signals as a whole
//    (interrupts are passed on to it, see signals.h, and a run whose result
//    is decided stops it), so no test binary it started is left behind.
//  - SIGCHLD inherited as ignored is set back to its default before each
//    start: while it is ignored the kernel reaps ended children itself and
//    waitpid can only fail, so no exit status could be read.
//  - Wait retries EINTR. A ChildProcess destroyed before Wait sends SIGKILL
//    and reaps, so no child outlives its owner and none is left a zombie.
#include "base/process.h"

#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

extern char** environ;

namespace plumet {
namespace {

// Error texts in the lower-case style of the Go toolchain ("no such file or
// directory", "killed"), which is what users of this tool see elsewhere. A
// leading acronym ("CPU time limit exceeded", "I/O possible") keeps its case.
std::string lowerFirst(std::string s) {
  if (s.size() >= 2 && std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

std::string errnoText(int err) {
  const char* d = strerrordesc_np(err);
  if (d == nullptr) return "errno " + std::to_string(err);
  return lowerFirst(d);
}

Error execError(std::string_view name, const std::string& what) {
  std::string msg = "exec: \"";
  msg.append(name);
  msg += "\": ";
  msg += what;
  return Error(ErrorKind::exec, std::move(msg));
}

// Checks that `path` names an executable regular file; returns the reason
// when it does not (empty when it does).
std::string checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return "stat " + path + ": " + errnoText(errno);
  }
  if (S_ISDIR(st.st_mode)) return errnoText(EISDIR);
  if (!S_ISREG(st.st_mode)) return errnoText(EACCES);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errnoText(EACCES);
  return {};
}

// A pipe whose ends are close-on-exec and not among descriptors 0-2 (when
// the tool was started with a standard stream closed, pipe2 could hand out
// 0, 1 or 2, and the child's dup2 onto the same number would then keep the
// close-on-exec flag).
Result<std::array<UniqueFd, 2>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  std::array<UniqueFd, 2> ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    if (end.Get() > 2) continue;
    int moved = ::fcntl(end.Get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Fail(ErrnoError("pipe", errno));
    end = UniqueFd(moved);
  }
  return ends;
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Lets the children started next be waited for (see the policy above). The
// default action of SIGCHLD is to do nothing, so nothing else changes.
void keepChildrenWaitable() {
  struct sigaction sa {};
  if (::sigaction(SIGCHLD, nullptr, &sa) != 0) return;
  if ((sa.sa_flags & SA_SIGINFO) == 0 && sa.sa_handler == SIG_IGN) ::signal(SIGCHLD, SIG_DFL);
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string file(name);
  if (file.find('/') != std::string::npos) {
    std::string why = checkExecutable(file);
    if (!why.empty()) return Fail(execError(name, why));
    return file;
  }
  if (file.empty()) return Fail(execError(name, "executable file not found in $PATH"));
  const char* pathEnv = std::getenv("PATH");
  std::string_view path = pathEnv != nullptr ? pathEnv : "";
  // An empty or unset PATH lists no directory at all (not even ".").
  while (!path.empty()) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + file;
    if (checkExecutable(candidate).empty()) {
      // A match through a relative PATH entry ("", ".", "bin") would run a
      // program taken from whatever directory the tool happens to be in
      // (a checked-out commit, say); like the Go toolchain, refuse it.
      if (dir.front() != '/') {
        return Fail(execError(name, "cannot run executable found relative to current directory"));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Fail(execError(name, "executable file not found in $PATH"));
}

std::string ExitStatus::Describe() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  const char* d = ::sigdescr_np(signal);
  std::string text = d != nullptr ? lowerFirst(d) : "signal " + std::to_string(signal);
  return "signal: " + text;
}

Result<ChildProcess> ChildProcess::Spawn(const std::string& path,
                                         const std::vector<std::string>& argv, ChildOutput out,
                                         ChildOutput err, const std::vector<std::string>& envSet,
                                         ProcessGroup group) {
  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return Fail(ErrnoError("posix_spawn", ENOMEM));
  posix_spawn_file_actions_t* fa = actions.get();

  ChildProcess child;
  UniqueFd outWrite, errWrite;
  if (::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0) != 0) {
    return Fail(ErrnoError("posix_spawn", ENOMEM));
  }
  // Standard output first: a ChildOutput::Stdout for standard error copies
  // whatever descriptor 1 has become.
  auto setUp = [&](int target, ChildOutput how, UniqueFd& readEnd, UniqueFd& writeEnd) -> Status {
    int rc = 0;
    switch (how) {
      case ChildOutput::Pipe: {
        auto p = makePipe();
        if (!p) return Fail(p.error());
        readEnd = std::move((*p)[0]);
        writeEnd = std::move((*p)[1]);
        rc = ::posix_spawn_file_actions_adddup2(fa, writeEnd.Get(), target);
        break;
      }
      case ChildOutput::Null:
        rc = ::posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
        break;
      case ChildOutput::Inherit:
        break;
      case ChildOutput::Stdout:
        if (target == 1) return Fail(ErrorKind::generic, "standard output cannot copy itself");
        rc = ::posix_spawn_file_actions_adddup2(fa, 1, target);
        break;
    }
    if (rc != 0) return Fail(ErrnoError("posix_spawn", rc));
    return {};
  };
  if (auto s = setUp(1, out, child.stdout_, outWrite); !s) return Fail(s.error());
  if (auto s = setUp(2, err, child.stderr_, errWrite); !s) return Fail(s.error());

  sigset_t empty, pipeOnly;
  sigemptyset(&empty);
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::posix_spawnattr_setsigmask(attr.get(), &empty);
  ::posix_spawnattr_setsigdefault(attr.get(), &pipeOnly);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == ProcessGroup::Own) {
    ::posix_spawnattr_setpgroup(attr.get(), 0);  // the child's pid becomes the group id
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(attr.get(), flags);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // The inherited environment, minus the names `envSet` gives anew or
  // removes.
  std::vector<char*> cenv;
  if (!envSet.empty()) {
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view name = nameOf(*e);
      bool replaced = std::any_of(envSet.begin(), envSet.end(),
                                  [&](const std::string& s) { return nameOf(s) == name; });
      if (!replaced) cenv.push_back(*e);
    }
    for (const std::string& s : envSet) {
      if (s.find('=') != std::string::npos) cenv.push_back(const_cast<char*>(s.c_str()));
    }
    cenv.push_back(nullptr);
  }

  keepChildrenWaitable();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), fa, attr.get(), cargv.data(),
                         envSet.empty() ? environ : cenv.data());
  if (rc != 0) {
    return Fail(Error(ErrorKind::exec, "fork/exec " + path + ": " + errnoText(rc)));
  }
  child.pid_ = pid;
  child.ownGroup_ = group == ProcessGroup::Own;
  // The child holds its own copies now; dropping ours lets the read ends see
  // EOF when the child is done.
  (void)outWrite.Close();
  (void)errWrite.Close();
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_),
      waited_(o.waited_),
      ownGroup_(o.ownGroup_),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {
  o.pid_ = -1;
  o.waited_ = false;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !waited_) {
      Kill();
      (void)Wait();
    }
    pid_ = o.pid_;
    waited_ = o.waited_;
    ownGroup_ = o.ownGroup_;
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    o.pid_ = -1;
    o.waited_ = false;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !waited_) {
    Kill();
    (void)Wait();
  }
}

Result<ExitStatus> ChildProcess::Wait() {
  if (pid_ <= 0) return Fail(ErrorKind::exec, "exec: not started");
  if (waited_) return Fail(ErrorKind::exec, "exec: Wait was already called");
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  waited_ = true;
  if (r < 0) return Fail(ErrnoError("wait", errno));
  ExitStatus es;
  if (WIFEXITED(status)) {
    es.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    es.code = -1;
    es.signal = WTERMSIG(status);
  }
  return es;
}

void ChildProcess::Kill() {
  if (pid_ <= 0 || waited_) return;
  ::kill(pid_, SIGKILL);
  // Its whole group too, so nothing it started is left running.
  if (ownGroup_) ::kill(-pid_, SIGKILL);
}

void ChildProcess::SignalGroup(int sig) {
  // Once reaped, the group id may name another group: nothing is sent then.
  if (pid_ > 0 && !waited_ && ownGroup_) ::kill(-pid_, sig);
}

Result<CollectedOutput> RunCollect(const std::string& path, const std::vector<std::string>& argv,
                                   CollectMode mode, const std::vector<std::string>& envSet,
                                   ProcessGroup group) {
  ChildOutput errHow = mode == CollectMode::Separate   ? ChildOutput::Pipe
                       : mode == CollectMode::Combined ? ChildOutput::Stdout
                                                       : ChildOutput::Null;
  auto child = ChildProcess::Spawn(path, argv, ChildOutput::Pipe, errHow, envSet, group);
  if (!child) return Fail(child.error());
  // A group of its own gets the tool's interrupts while it runs, as `go
  // test` does: an interrupted run leaves nothing of it behind.
  std::optional<ForwardInterrupts> forward;
  if (group == ProcessGroup::Own) forward.emplace(child->Pid());

  CollectedOutput result;
  struct Stream {
    UniqueFd* fd;
    std::string* sink;
  };
  std::array<Stream, 2> streams{Stream{&child->StdoutPipe(), &result.out},
                                Stream{&child->StderrPipe(), &result.err}};
  std::array<char, 65536> buf;
  while (true) {
    std::array<pollfd, 2> pfds{};
    std::array<Stream*, 2> which{};
    nfds_t n = 0;
    for (Stream& s : streams) {
      if (!s.fd->Valid()) continue;
      pfds[n] = pollfd{s.fd->Get(), POLLIN, 0};
      which[n] = &s;
      ++n;
    }
    if (n == 0) break;
    int pr = ::poll(pfds.data(), n, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));  // the child is killed and reaped
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      ssize_t got = ::read(pfds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        which[i]->sink->append(buf.data(), static_cast<size_t>(got));
      } else if (got == 0) {
        (void)which[i]->fd->Close();
      } else if (errno != EINTR && errno != EAGAIN) {
        return Fail(ErrnoError("read", errno));
      }
    }
  }
  auto st = child->Wait();
  if (!st) return Fail(st.error());
  result.status = *st;
  return result;
}

}  // namespace plumet
