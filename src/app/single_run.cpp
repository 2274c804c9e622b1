// SPDX-License-Identifier: MIT
#include "app/single_run.h"

#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/ci_reports.h"
#include "app/live_view.h"
#include "app/rerun.h"
#include "app/verdict.h"
#include "base/duration.h"
#include "base/io.h"
#include "base/log.h"
#include "base/signals.h"
#include "run/analysis.h"
#include "run/reports.h"
#include "run/sources.h"
#include "summary/annotations.h"
#include "summary/out_builder.h"
#include "summary/outputs.h"
#include "summary/run_tags.h"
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
  Status st = processFromSubcommand(run, a);
  // The stream broke off (the analysis kept what came before): the copy
  // holds only what was read of it.
  if (!st && copyOut && !st.error().Is(ErrorKind::subcommand) && a.HasTestTimes()) {
    copyOut->MarkPartial();
  }
  return st;
}

}  // namespace

ModeEnd endOfRun(const RunEnd& r) {
  if (r.interruptedBy != 0) return ModeEnd{0, r.interruptedBy, {}};
  return ModeEnd{
      !r.source || (r.goTestFailed && !r.rerunsPassed) || r.outputsFailed ? 1 : 0, 0, {}};
}

RunEnd testDoOne(const testOb& ob, const RunInput& in) {
  Logger& log = ob.log();
  RecordContext record = recordContext(in.gitStatus, ob.sendLogMode);
  const bool upload = !ob.postURL.empty();

  const int64_t runStart = LiveProgress::NowNs();
  TestAnalysis a;
  a.Logger = &log;
  a.TextOut = &Stdout();
  a.ShowFailures = true;
  a.ShowProgress = ob.showProgress;
  a.ShowPackageLines = ob.pkgLines;
  a.BuildOut = &Stderr();
  a.ShowAllOutput = ob.term.verboseOutput;
  if (ob.term.color) a.Colors = Palette::Colors();
  // The live view reads what the analysis publishes, on a thread of its own.
  LiveProgress progress;
  LiveViewSettings view{ob.term.status, ob.term.stdoutSameTerminal, ob.term.heartbeatNs,
                        ob.term.slowNs, in.label};
  view.recorded = in.recorded;
  const bool live = ob.term.Live();
  if (live) a.Live = &progress;

  // Under GitHub Actions, nothing the tests print may act as a workflow
  // command: commands stay stopped until the run's own annotations.
  std::string commandToken;
  if (ob.gha) {
    commandToken = NewCommandToken();
    (void)Stdout().Write(StopCommandsLine(commandToken));
    a.EscapeNames = true;
  }

  RunEnd end;
  std::optional<OpenedOutput> copyOut;
  Status src;
  {
    std::optional<LiveView> liveView;
    if (live) liveView.emplace(view, progress, runStart);
    src = analyseSource(ob, in, a, copyOut);
  }
  // Interrupted: the child's group has ended and the copy-out is complete.
  // What was analysed is written, nothing is sent, and the run stops.
  end.interruptedBy = InterruptedBy();

  // Only a failed `go test` lets the run go on to its reports; any other
  // failure of the source stops the run. When the stream itself broke off
  // (a read error, a line too long: the analysis kept what came before), the
  // outputs are written first; when nothing was read (no file, no `go`, no
  // copy-out) or the analysis stopped on its own (a flood of non-JSON lines,
  // a console that cannot be written), at once.
  bool sourceFailed = false;
  if (!src) {
    sourceFailed = !src.error().Is(ErrorKind::subcommand);
    if (!sourceFailed) end.goTestFailed = true;
    const bool brokeOff = a.StreamLines > 0 && a.HasTestTimes();
    if (sourceFailed && !brokeOff && end.interruptedBy == 0) {
      const Error& err = src.error();
      log.Error("subprocess error", {{"err", err}, {"errT", err.TypeName()}});
      end.source = std::move(src);
      return end;
    }
  }

  // A failed `go test` runs its failed tests again when asked; the copy-out
  // gets every attempt, in order. A capture is never rerun.
  RerunSession reruns(ob, log);
  if (end.goTestFailed && end.interruptedBy == 0 && ob.rerun.attempts > 0 &&
      in.source.capturePath.empty()) {
    const CiRun firstView = BuildCiRun(a);
    Status st = reruns.Run(a, firstView, copyOut ? &copyOut->writer() : nullptr);
    end.interruptedBy = InterruptedBy();
    end.rerunsPassed = end.interruptedBy == 0 && st && reruns.Ran() && reruns.Passed();
  }
  copyOut.reset();

  // The run facts, when asked for; each rerun attempt's document says which
  // attempt it is.
  auto tagsFor = [&](const TestAnalysis& run, int rerunAttempt) {
    RunTagInput tin = *ob.runTags;
    tin.backtest = !in.fakeStart.IsZero();
    tin.rerunAttempt = rerunAttempt;
    return CollectRunTags(log, run, tin, ob.args, in.source.capturePath.empty(), ProcessEnv());
  };
  if (ob.runTags) record.Tags = tagsFor(a, 0);

  // Each output logs its own failure; none changes the exit status unless
  // ob.strict. The CI reports are made meanwhile and finished before the
  // summary line. The summary document is built once, for the file and the
  // upload.
  const size_t failedBefore = FailedOutputs();
  const bool sendNow = upload && end.interruptedBy == 0 && !sourceFailed;
  CiReports ci(ob, in.CommitHash(), in.ciShared);
  ci.Start(a, reruns.History());
  const std::optional<std::string_view> hash = in.CommitHash();
  SummaryRequest req{&log, ob.csvOutPath, ob.jsonOutPath,
                     hash ? std::optional<std::string>(*hash) : std::nullopt, record};
  // The document is made on a thread of its own while the CSV summary is
  // written: both only read the finished analysis.
  std::unique_ptr<SummaryDocument> doc;
  std::thread docMaker;
  if (!ob.jsonOutPath.empty() || sendNow) {
    try {
      docMaker = std::thread([&] { doc = MakeSummaryDocument(a, record); });
    } catch (const std::system_error&) {
      doc = MakeSummaryDocument(a, record);
    }
  }
  if (!ob.csvOutPath.empty()) (void)maybeDoCSVOut(req, a);
  if (docMaker.joinable()) docMaker.join();
  if (!ob.jsonOutPath.empty()) (void)maybeDoJSONOut(req, *doc);
  bool uploadFailed = false;
  if (sendNow) {
    UploadTarget up{&log, ob.postURL, ob.headers, ob.client, in.fakeStart, UploadLimits{}};
    uploadFailed = !postJSONOut(up, *doc);
    // Each rerun attempt is a run of its own at the same commit, so that
    // the server sees both results of a flaky test.
    int attemptNo = 0;
    for (const auto& attempt : reruns.Attempts()) {
      RecordContext againRecord = record;
      if (ob.runTags) againRecord.Tags = tagsFor(*attempt, ++attemptNo);
      std::unique_ptr<SummaryDocument> again = MakeSummaryDocument(*attempt, againRecord);
      if (!postJSONOut(up, *again)) uploadFailed = true;
    }
  }
  if (sourceFailed || end.interruptedBy != 0) {
    ci.Finish(commandToken);
    if (sourceFailed && end.interruptedBy == 0) {
      const Error& err = src.error();
      log.Error("subprocess error", {{"err", err}, {"errT", err.TypeName()}});
      end.source = std::move(src);
    }
    return end;
  }

  PrintSlows(a);
  PrintFailuresShort(a);
  reruns.PrintReport();
  ci.Finish(commandToken);
  // Requested work is a contract under -strict.
  if (ob.strict && (FailedOutputs() > failedBefore || uploadFailed || ci.Failed())) {
    log.Error("strict: an output, report or upload failed");
    end.outputsFailed = true;
  }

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
  if (ob.term.verdict) {
    const VerdictCounts counts =
        CountVerdict(a, end.goTestFailed && !end.rerunsPassed, LiveProgress::NowNs() - runStart);
    (void)Stderr().Write(VerdictLine(counts, a.Colors));
  }

  end.interruptedBy = InterruptedBy();
  return end;
}

}  // namespace plumet
