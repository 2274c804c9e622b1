// SPDX-License-Identifier: MIT
#include "support/testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <zlib.h>

// Gives tests temporary directories, scoped environment changes, child processes with captured
// output, and zlib and stream helpers. RunCommand is the centre: it builds the child's
// environment, finds the program on that environment's PATH, spawns it with pipes, polls until
// both output streams end and then reaps it. RunPlumet and Git go through it, and GoEnv makes a
// list for its env option. Failures noted with ADD_FAILURE do not stop the test, so callers still
// get a value back, and they make TempDir keep its directory.
extern char** environ;

namespace plumet::testing {
namespace fs = std::filesystem;

namespace {

std::string tmpRoot() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

// An owned descriptor for the helpers below (the test support keeps to the
// C library so that it does not depend on the code under test).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one object closes the descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor and lose it.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  // Close-on-exec keeps the pipe ends themselves out of the child, which gets only the dup2 copies
  // on 0, 1 and 2. A child that inherited the write end of its own input would never see it end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  return true;
}

// The child's environment: ours without PLUMET_* and without the variables
// that change how the console looks (a CI runner sets CI), then the
// requested changes.
std::vector<std::string> childEnv(const RunOptions& opts) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(kv.substr(0, eq));
    if (key.starts_with("PLUMET_") || key == "CI" || key == "NO_COLOR" || key == "CLICOLOR_FORCE") {
      continue;
    }
    // `order` keeps the sequence of the parent's environment, which the map would sort. For a name
    // that occurs twice, the first value wins.
    if (vars.emplace(key, std::string(kv.substr(eq + 1))).second) order.push_back(key);
  }
  // These changes come after the filter above, so a test can still hand the child a PLUMET_*
  // variable or CI.
  for (const auto& [key, value] : opts.env) {
    if (!value) {
      vars.erase(key);
      continue;
    }
    if (vars.find(key) == vars.end()) order.push_back(key);
    vars[key] = *value;
  }
  std::vector<std::string> out;
  for (const std::string& key : order) {
    // A key removed by a nullopt change is still listed in `order` and is skipped here.
    auto it = vars.find(key);
    if (it != vars.end()) out.push_back(key + "=" + it->second);
  }
  return out;
}

// execvp-style search of `name` on the PATH the child will get.
std::string findProgram(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  // Used when the child's environment has no PATH.
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& kv : env) {
    if (kv.starts_with("PATH=")) path = kv.substr(5);
  }
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return name;  // posix_spawn reports ENOENT
}

void ignoreSigpipeOnce() {
  // The static initializer runs once even with several threads; the ignored signal then holds for
  // the whole test process.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading its input must not kill the test
    return true;
  }();
  (void)done;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the string must be a writable copy.
  std::string tmpl = tmpRoot() + "/plumet-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (::testing::Test::HasFailure()) {
    std::cerr << "test failed; keeping temporary directory " << path_ << "\n";
    return;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Path(const std::string& rel) const {
  return path_ + "/" + rel;
}

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  std::string p = Path(rel);
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) ADD_FAILURE() << "cannot write " << p;
  return p;
}

std::string TempDir::Read(const std::string& rel) const {
  std::ifstream f(Path(rel), std::ios::binary);
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The value is copied because setenv may invalidate the pointer from getenv. An unset variable
  // leaves old_ empty, so the destructor unsets it again instead of setting it to an empty string.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

RunResult RunCommand(const std::vector<std::string>& argv, const RunOptions& opts) {
  RunResult result;
  if (argv.empty()) {
    ADD_FAILURE() << "RunCommand with an empty argument list";
    return result;
  }
  ignoreSigpipeOnce();
  std::vector<std::string> env = childEnv(opts);
  std::string program = findProgram(argv[0], env);

  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  // Without input data the two stdin ends stay invalid, and the poll loop below leaves them out.
  bool feedStdin = !opts.stdinData.empty();
  if ((feedStdin && !makePipe(inRead, inWrite)) || !makePipe(outRead, outWrite) ||
      !makePipe(errRead, errWrite)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawnattr_init(&attr);
  if (feedStdin) {
    ::posix_spawn_file_actions_adddup2(&fa, inRead.get(), 0);
  } else if (opts.stdinNull) {
    ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&fa, outWrite.get(), 1);
  ::posix_spawn_file_actions_adddup2(&fa, errWrite.get(), 2);
  if (!opts.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  // Own process group, so the timeout also ends grandchildren (test binaries
  // started by go) that would otherwise keep the pipes open.
  sigset_t empty, def;
  sigemptyset(&empty);
  sigemptyset(&def);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // SIG_IGN set by ignoreSigpipeOnce.
  sigaddset(&def, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setsigdefault(&attr, &def);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv, cenv;
  // The arrays only borrow the strings' characters, so argv and env must stay unchanged until
  // posix_spawn returns. Both arrays need a closing null pointer.
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, cargv.data(), cenv.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  // The parent must drop its copies of the child's ends: while it held a write end, reading the
  // output would never reach the end of the stream.
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) {
    // A program that cannot be spawned adds no test failure; the caller sees status -1 and this
    // text in err.
    result.err = "spawn " + program + ": " + std::strerror(rc);
    return result;
  }

  // POLLOUT promises room for some bytes, not for all that remain. A blocking write could stall
  // here while the child itself waits for its output to be read, and neither would go on.
  if (feedStdin) ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
  size_t fed = 0;
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::seconds(opts.timeoutSec);
  bool killed = false;
  std::array<char, 65536> buf;
  while (outRead.valid() || errRead.valid()) {
    auto now = Clock::now();
    if (now >= deadline) {
      // The first expiry kills the process group and allows 10 more seconds for the pipes to end;
      // the second one leaves the loop.
      if (killed) break;  // grandchildren outside the group keep a pipe open: give up
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
      result.timedOut = true;
      inWrite.reset();
      deadline = now + std::chrono::seconds(10);
      continue;
    }
    std::array<pollfd, 3> pfds{};
    std::array<Fd*, 3> which{};
    nfds_t n = 0;
    if (outRead.valid()) pfds[n] = {outRead.get(), POLLIN, 0}, which[n++] = &outRead;
    if (errRead.valid()) pfds[n] = {errRead.get(), POLLIN, 0}, which[n++] = &errRead;
    if (inWrite.valid()) pfds[n] = {inWrite.get(), POLLOUT, 0}, which[n++] = &inWrite;
    // Adding 1 rounds up, so with 0.4 ms left the timeout is 1 and not a busy 0. The cap only
    // makes poll wake early: with 180 s left it waits at most 60 s, and the next round computes
    // the rest.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    int pr = ::poll(pfds.data(), n, static_cast<int>(std::min<int64_t>(ms + 1, 60000)));
    // After EINTR pr is negative, so the loop below is skipped and the deadline is checked again.
    if (pr < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n && pr > 0; ++i) {
      // Any event counts, not just the one asked for: a hang-up without data must lead to a read
      // that returns 0 and closes the end.
      if (pfds[i].revents == 0) continue;
      Fd* fd = which[i];
      if (fd == &inWrite) {
        ssize_t w = ::write(fd->get(), opts.stdinData.data() + fed, opts.stdinData.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        // Input may go out in parts: of 100000 bytes, a first write of 65536 leaves 34464 for
        // later rounds. An error such as EPIPE, when the child has stopped reading, ends the
        // feeding without failing the run.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || fed == opts.stdinData.size()) {
          fd->reset();
        }
        continue;
      }
      ssize_t got = ::read(fd->get(), buf.data(), buf.size());
      if (got > 0) {
        (fd == &outRead ? result.out : result.err).append(buf.data(), static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd->reset();
      }
    }
  }
  inWrite.reset();

  // The child may have closed its streams and still run: the time limit
  // holds for the wait as well.
  int status = 0;
  while (true) {
    // After SIGKILL the wait may block, since the child is bound to end. Otherwise it looks every
    // 10 ms, so that the deadline can still be noticed.
    pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (w == 0) {
      if (Clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
        result.timedOut = true;
      } else {
        ::usleep(10000);
      }
    }
  }
  if (killed) {
    std::cerr << "command timed out after " << opts.timeoutSec << "s and was killed: " << argv[0]
              << "\n";
    // A run that was killed reports -1 whatever waitpid returned, so a late normal exit cannot
    // hide the timeout.
    result.status = -1;
  } else if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else {
    result.status = -1;
  }
  return result;
}

std::string PlumetBinary() {
  return PLUMET_BINARY;
}

std::string SourceDir() {
  return PLUMET_SOURCE_DIR;
}

std::string FixtureDir() {
  return SourceDir() + "/tests/fixtures";
}

RunResult RunPlumet(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv{PlumetBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, opts);
}

std::vector<std::pair<std::string, std::optional<std::string>>> GoEnv() {
  // One build cache per user, shared by all test processes and runs (go
  // locks its cache, so parallel tests may share it; repeated builds of the
  // fixture modules stay fast).
  std::string uid = std::to_string(::getuid());
  std::string cache = tmpRoot() + "/plumet-test-gocache-" + uid;
  std::string gopath = tmpRoot() + "/plumet-test-gopath-" + uid;
  ::mkdir(cache.c_str(), 0700);
  ::mkdir(gopath.c_str(), 0700);
  // The nullopt entries remove those variables from the child, so values set in the test process
  // do not reach go.
  return {
      {"GOFLAGS", "-mod=mod"},     {"GOPROXY", "off"},          {"GOTOOLCHAIN", "local"},
      {"GOCACHE", cache},          {"GOPATH", gopath},          {"GOSUMDB", "off"},
      {"GOWORK", "off"},           {"GO111MODULE", "on"},       {"GOENV", "off"},
      {"GONOSUMDB", std::nullopt}, {"GOPRIVATE", std::nullopt}, {"GONOPROXY", std::nullopt},
  };
}

std::string Git(const std::string& dir, const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env) {
  RunOptions opts;
  opts.cwd = dir;
  // A repository made by a test must not depend on the user's git settings
  // (identity, signing, hooks, default branch hints).
  opts.env = {
      {"GIT_CONFIG_NOSYSTEM", "1"},
      {"GIT_CONFIG_GLOBAL", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_AUTHOR_NAME", "Plumet Test"},
      {"GIT_AUTHOR_EMAIL", "test@example.com"},
      {"GIT_COMMITTER_NAME", "Plumet Test"},
      {"GIT_COMMITTER_EMAIL", "test@example.com"},
  };
  // Later entries win in childEnv, so appending the caller's pairs lets them replace the defaults
  // above.
  for (const auto& [k, v] : env) opts.env.emplace_back(k, v);
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunCommand(argv, opts);
  if (r.status != 0) {
    std::string joined;
    for (const std::string& a : args) joined += " " + a;
    ADD_FAILURE() << "git" << joined << " in " << dir << " exited " << r.status << ": " << r.err;
  }
  return r.out;
}

void CopyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  // Links are copied as links, not followed. No overwrite option is given, so a file already
  // present in `to` is an error. The copy sets `ec` anew, so that check covers only the copy
  // itself.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) ADD_FAILURE() << "copy " << from << " to " << to << ": " << ec.message();
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  if (pos_ == data_.size()) {
    if (!failAtEnd_.empty()) return Fail(ErrorKind::io, failAtEnd_);
    return 0;
  }
  // With 10 bytes of data, a chunk of 4 and a buffer of 8, successive reads give 4, 4 and 2 bytes,
  // then the end or the error.
  size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
  std::copy_n(data_.data() + pos_, n, buf.data());
  pos_ += n;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gunzip(const std::string& in) {
  // Adding 16 to the window bits tells zlib to expect a gzip header and trailer.
  return Inflate(in, 16 + MAX_WBITS);
}

std::string Deflate(const std::string& data, int windowBits, int level, int strategy) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, windowBits, 8, strategy), Z_OK);
  // deflateBound needs the initialized stream, as the bound depends on its settings. With that
  // much room a single deflate call with Z_FINISH can complete the stream, so no loop is needed.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out is the length really produced; the rest of the buffer is unused padding.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Inflate(const std::string& in, int windowBits) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, windowBits), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    // Each round adds at most 4096 bytes, so 10000 bytes arrive as 4096, 4096 and 1808. Truncated
    // input ends the loop with Z_BUF_ERROR, which fails the first check below.
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  // Bytes after the end of the stream, a second gzip member included, stay unread and fail the
  // test here.
  EXPECT_EQ(zs.avail_in, 0u);
  inflateEnd(&zs);
  return out;
}

}  // namespace plumet::testing
