// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

#include "app/test_ob.h"
#include "base/error.h"
#include "git/gitstatus.h"
#include "summary/stats.h"

namespace plumet {

// What a single run came to. The run mode that called it decides what
// follows; only the entry ends the process.
struct [[nodiscard]] RunEnd {
  // The source's failure other than a failed `go test` ("subprocess error"
  // has been logged): nothing was written after it.
  Status source;
  // `go test` ran and exited non-zero; the outputs and reports are written.
  bool goTestFailed = false;
  // Its failed tests ran again (-rerun-fails) and every one passed, so the
  // run passes after all.
  bool rerunsPassed = false;
  // The interrupt that came during the run (0: none). When it came while
  // the source ran, the outputs were written from what was analysed, and
  // nothing was sent or reported after them.
  int interruptedBy = 0;
  // Under -strict: an output, report or upload failed.
  bool outputsFailed = false;
};

// One complete single run: a fresh analysis fed from the source of `in`, then
// the summaries, the upload, the reports and the "summary" record. When the
// source failed (other than by a failed `go test`) or an interrupt came, it
// stops after the output files and CI reports of what was analysed (none
// when nothing was read).
RunEnd testDoOne(const testOb& ob, const RunInput& in);

// The source the options ask for: the capture, or one `go test` with the
// pass-through arguments.
RunSource sourceOf(const testOb& ob);

// How a run mode ended, for the entry to end the process with.
struct [[nodiscard]] ModeEnd {
  int status = 0;     // the exit status
  int signal = 0;     // non-zero: the process ends by this signal instead
  std::string fatal;  // non-empty: logged at error level, then status 1

  static ModeEnd Fatal(std::string msg) { return ModeEnd{1, 0, std::move(msg)}; }
};

// A single run's end as the ordinary modes take it: a failed source, a
// failed `go test` whose failures did not all pass on a rerun, or a failed
// output under -strict gives status 1.
ModeEnd endOfRun(const RunEnd& r);

// What the summary record of a run in the tree of `git` carries besides the
// analysis, its tests' output as `mode` asks.
RecordContext recordContext(const std::optional<GitStatus>& git, SendLogMode mode);

}  // namespace plumet
