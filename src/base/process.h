// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace plumet {

// Looks `name` up in the directories of PATH like execvp(3) does and returns
// the path of the first executable regular file found.
Result<std::string> LookPath(std::string_view name);

// How a child ended: `code` is the exit code, or -1 when a signal ended it.
struct ExitStatus {
  int code = -1;
  int signal = 0;  // the terminating signal, 0 when the child exited

  bool Success() const { return code == 0; }
  // "exit status N" or "signal: <description>" (e.g. "signal: killed").
  std::string Describe() const;
};

enum class ChildOutput {
  Pipe,     // a pipe the parent reads
  Null,     // /dev/null
  Inherit,  // the parent's own descriptor
  Stdout,   // stderr only: the same pipe as stdout (combined output)
};

// Whether a child stays in the tool's process group or leads one of its own
// (which it shares with every process it starts, so the whole tree can be
// signalled at once).
enum class ProcessGroup { Inherit, Own };

// A started child process. Standard input is always /dev/null; the
// environment (unless Spawn's `envSet` changes it) and working directory are
// the parent's. If the object is
// destroyed before Wait, the child is killed and reaped, so no child outlives
// its owner and none is left a zombie.
class ChildProcess {
 public:
  // Starts `path` with `argv` (argv[0] is the program name as given).
  // `envSet` holds "NAME=value" entries that replace or add to the inherited
  // environment, and bare "NAME" entries that remove NAME from it.
  static Result<ChildProcess> Spawn(const std::string& path, const std::vector<std::string>& argv,
                                    ChildOutput out, ChildOutput err,
                                    const std::vector<std::string>& envSet = {},
                                    ProcessGroup group = ProcessGroup::Inherit);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  // Read ends of the pipes; invalid unless the stream was ChildOutput::Pipe.
  UniqueFd& StdoutPipe() { return stdout_; }
  UniqueFd& StderrPipe() { return stderr_; }
  // Waits for the child to end (EINTR-safe). Call once.
  Result<ExitStatus> Wait();
  // Sends SIGKILL if the child has not been waited for.
  void Kill();
  // Sends `sig` to the child's own process group (ProcessGroup::Own) if the
  // child has not been waited for.
  void SignalGroup(int sig);

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  bool waited_ = false;
  bool ownGroup_ = false;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Runs a program to completion and collects its output in memory.
struct CollectedOutput {
  std::string out;  // stdout, or stdout and stderr interleaved when combined
  std::string err;  // stderr when collected separately
  ExitStatus status;
};
enum class CollectMode { StdoutOnly, Separate, Combined };
// Fails (kind exec) when the program cannot start; a non-zero exit is not an
// error here: see `status`. With ProcessGroup::Own the child leads a group of
// its own that gets the tool's interrupts while it runs (ForwardInterrupts).
Result<CollectedOutput> RunCollect(const std::string& path, const std::vector<std::string>& argv,
                                   CollectMode mode, const std::vector<std::string>& envSet = {},
                                   ProcessGroup group = ProcessGroup::Inherit);

}  // namespace plumet
