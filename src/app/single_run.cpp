// SPDX-License-Identifier: MIT
#include "app/single_run.h"

#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/ci_reports.h"
#include "app/rerun.h"
#include "base/duration.h"
#include "base/io.h"
#include "base/log.h"
#include "base/signals.h"
#include "run/analysis.h"
#include "run/reports.h"
#include "run/sources.h"
#include "summary/out_builder.h"
#include "summary/outputs.h"
#include "summary/upload.h"

namespace plumet {

RecordContext recordContext(const std::optional<GitStatus>& git, SendLogMode mode) {
  RecordContext rc;
  if (git.has_value()) {
    rc.GitClean = git->Clean;
    rc.GitDirty = git->Dirty;
    rc.GitBranch = git->BranchName;
    rc.GitCommitHash = git->CommitHash;
  }
  rc.LogMode = mode;
  return rc;
}

RunSource sourceOf(const testOb& ob) {
  RunSource src;
  if (!ob.sourcePath.empty()) {
    src.capturePath = ob.sourcePath;
    src.captureIsGzip = ob.sourceIsGzip;
  } else {
    src.goTest.push_back(goTestArgs(ob.args));
  }
  return src;
}

namespace {

// The source's events into `a`: the capture file, or `go test` children
// whose copy-out (when asked for) is opened into `copyOut` once the first
// child runs; the caller closes it, after any reruns.
Status analyseSource(const testOb& ob, const RunInput& in, TestAnalysis& a,
                     std::optional<OpenedOutput>& copyOut) {
  Logger& log = ob.log();
  const RunSource& src = in.source;
  if (!src.capturePath.empty()) {
    return processFromFile(log, src.capturePath, a, src.captureIsGzip);
  }
  ChildRun run{&log, src.goTest, nullptr};
  if (!ob.copyOutPath.empty()) {
    run.openCopyOut = [&]() -> Result<Writer*> {
      auto opened = outBuilder(log, ob.copyOutPath, "copy-out", in.CommitHash());
      if (!opened) {
        log.Error("could not create json output file",
                  {{"path", ob.copyOutPath}, {"err", opened.error()}});
        return Fail(opened.error());
      }
      copyOut.emplace(std::move(*opened));
      return &copyOut->writer();
    };
  }
  return processFromSubcommand(run, a);
}

}  // namespace

ModeEnd endOfRun(const RunEnd& r) {
  if (r.interruptedBy != 0) return ModeEnd{0, r.interruptedBy, {}};
  return ModeEnd{!r.source || (r.goTestFailed && !r.rerunsPassed) ? 1 : 0, 0, {}};
}

RunEnd testDoOne(const testOb& ob, const RunInput& in) {
  Logger& log = ob.log();
  const RecordContext record = recordContext(in.gitStatus, ob.sendLogMode);
  const bool upload = !ob.postURL.empty();

  TestAnalysis a;
  a.Logger = &log;
  a.TextOut = &Stdout();
  a.ShowFailures = true;
  a.ShowProgress = ob.showProgress;
  a.ShowPackageLines = ob.pkgLines;

  RunEnd end;
  std::optional<OpenedOutput> copyOut;
  Status src = analyseSource(ob, in, a, copyOut);
  // Interrupted: the child's group has ended and the copy-out is complete;
  // nothing more of this run is written or sent.
  if (int sig = InterruptedBy(); sig != 0) {
    end.interruptedBy = sig;
    return end;
  }

  // Only a failed `go test` lets the run go on to its outputs; any other
  // failure of the source means there is nothing sound to report.
  if (!src) {
    const Error& err = src.error();
    if (!err.Is(ErrorKind::subcommand)) {
      log.Error("subprocess error", {{"err", err}, {"errT", err.TypeName()}});
      end.source = std::move(src);
      return end;
    }
    end.goTestFailed = true;
  }

  // A failed `go test` runs its failed tests again when asked; the copy-out
  // gets every attempt, in order. A capture is never rerun.
  RerunSession reruns(ob, log);
  if (end.goTestFailed && ob.rerun.attempts > 0 && in.source.capturePath.empty()) {
    const CiRun firstView = BuildCiRun(a);
    Status st = reruns.Run(a, firstView, copyOut ? &copyOut->writer() : nullptr);
    if (int sig = InterruptedBy(); sig != 0) {
      end.interruptedBy = sig;
      return end;
    }
    end.rerunsPassed = st && reruns.Ran() && reruns.Passed();
  }
  copyOut.reset();

  // Each output logs its own failure; none changes the exit status. The
  // CI reports are made meanwhile and finished before the summary line. The
  // summary document is built once, for the file and the upload.
  CiReports ci(ob, in.CommitHash());
  ci.Start(a, reruns.History());
  const std::optional<std::string_view> hash = in.CommitHash();
  SummaryRequest req{&log, ob.csvOutPath, ob.jsonOutPath,
                     hash ? std::optional<std::string>(*hash) : std::nullopt, record};
  // The document is made on a thread of its own while the CSV summary is
  // written: both only read the finished analysis.
  std::unique_ptr<SummaryDocument> doc;
  std::thread docMaker;
  if (!ob.jsonOutPath.empty() || upload) {
    try {
      docMaker = std::thread([&] { doc = MakeSummaryDocument(a, record); });
    } catch (const std::system_error&) {
      doc = MakeSummaryDocument(a, record);
    }
  }
  if (!ob.csvOutPath.empty()) (void)maybeDoCSVOut(req, a);
  if (docMaker.joinable()) docMaker.join();
  if (!ob.jsonOutPath.empty()) (void)maybeDoJSONOut(req, *doc);
  if (upload) {
    UploadTarget up{&log, ob.postURL, ob.headers, ob.client, in.fakeStart, UploadLimits{}};
    (void)postJSONOut(up, *doc);
    // Each rerun attempt is a run of its own at the same commit, so that
    // the server sees both results of a flaky test.
    for (const auto& attempt : reruns.Attempts()) {
      std::unique_ptr<SummaryDocument> again = MakeSummaryDocument(*attempt, record);
      (void)postJSONOut(up, *again);
    }
  }

  PrintSlows(a);
  PrintFailuresShort(a);
  reruns.PrintReport();
  ci.Finish();

  if (const Reruns* h = reruns.History()) {
    log.Info("reruns", {{"attempts", h->Attempts().size() - 1},
                        {"flaky", h->NumFlaky()},
                        {"failed", h->NumFinalFailures()}});
  }
  log.Info("summary", {{"skipped", a.Skipped.size()},
                       {"passed", a.Passed.size()},
                       {"failed", a.Failed.size()},
                       {"goodJSONLines", a.GoodJSONLines},
                       {"nonJSONLines", a.NonJSONLines},
                       {"inTestTime", FormatDuration(a.InTestTime)},
                       {"totalTestTime", FormatDuration(a.LastTime.Sub(a.FirstTime))}});

  end.interruptedBy = InterruptedBy();
  return end;
}

}  // namespace plumet
