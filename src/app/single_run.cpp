// SPDX-License-Identifier: MIT
#include "app/single_run.h"

#include <memory>
#include <optional>
#include <utility>

#include "app/ci_reports.h"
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
#include "summary/pieces.h"
#include "summary/upload.h"

namespace plumet {

RecordContext recordContext(const testOb& ob) {
  RecordContext rc;
  if (ob.gitStatus.has_value()) {
    rc.GitClean = ob.gitStatus->Clean;
    rc.GitDirty = ob.gitStatus->Dirty;
    rc.GitBranch = ob.gitStatus->BranchName;
    rc.GitCommitHash = ob.gitStatus->CommitHash;
  }
  rc.LogMode = ob.sendLogMode;
  return rc;
}

namespace {

std::optional<std::string> commitHashOf(const testOb& ob) {
  if (!ob.gitStatus.has_value()) return std::nullopt;
  return ob.gitStatus->CommitHash;
}

// The source's events into `a`: the capture file, or a `go test` child whose
// copy-out (when asked for) is opened once the child runs and closed before
// this returns.
Status analyseSource(const testOb& ob, Logger& log, TestAnalysis& a) {
  if (!ob.sourcePath.empty()) return processFromFile(log, ob.sourcePath, a, ob.sourceIsGzip);
  std::optional<OpenedOutput> copyOut;
  ChildRun run{&log, ob.args, nullptr, ob.nextArgs};
  if (!ob.copyOutPath.empty()) {
    run.openCopyOut = [&]() -> Result<Writer*> {
      const std::optional<std::string> hash = commitHashOf(ob);
      auto opened = outBuilder(log, ob.copyOutPath, "copy-out",
                               hash ? std::optional<std::string_view>(*hash) : std::nullopt);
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
  return ModeEnd{!r.source || r.goTestFailed || r.outputsFailed ? 1 : 0, 0, {}};
}

RunEnd testDoOne(const testOb& ob) {
  Logger& log = ob.logger ? *ob.logger : DefaultLogger();
  const RecordContext record = recordContext(ob);
  const bool upload = !ob.postURL.empty();

  TestAnalysis a;
  a.Logger = &log;
  a.TextOut = &Stdout();
  a.ShowFailures = true;
  a.ShowProgress = ob.showProgress;
  a.ShowPackageLines = ob.pkgLines;
  // The summary pieces are made while the stream is analysed, for the files
  // and for the document the upload sends.
  std::optional<SummaryPrep> prep;
  if (auto kinds = PieceKindsFor(!ob.csvOutPath.empty(), !ob.jsonOutPath.empty() || upload)) {
    prep.emplace(*kinds, record.LogMode);
    a.OnPackageDone = &*prep;
  }

  // Under GitHub Actions, nothing the tests print may act as a workflow
  // command: commands stay stopped until the run's own annotations.
  std::string commandToken;
  if (ob.gha) {
    commandToken = NewCommandToken();
    (void)Stdout().Write(StopCommandsLine(commandToken));
    a.EscapeNames = true;
  }

  RunEnd end;
  Status src = analyseSource(ob, log, a);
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

  // Each output logs its own failure; none changes the exit status unless
  // ob.strict. The CI reports are made meanwhile and finished before the
  // summary line. The summary document is built once, for the file and the
  // upload.
  const size_t failedBefore = FailedOutputs();
  const bool sendNow = upload && end.interruptedBy == 0 && !sourceFailed;
  CiReports ci(ob, log, ob.ciShared);
  ci.Start(a);
  SummaryRequest req{&log, ob.csvOutPath, ob.jsonOutPath, commitHashOf(ob), record};
  std::unique_ptr<SummaryDocument> doc = doSummaryFiles(
      req, a, prep ? &*prep : nullptr, sendNow ? KeepDocument::Yes : KeepDocument::No);
  bool uploadFailed = false;
  if (sendNow) {
    UploadTarget up{&log, ob.postURL, ob.headers, ob.client, ob.fakeStart, UploadLimits{}};
    uploadFailed = !postJSONOut(up, *doc);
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
  ci.Finish(commandToken);
  // Requested work is a contract under -strict.
  if (ob.strict && (FailedOutputs() > failedBefore || uploadFailed || ci.Failed())) {
    log.Error("strict: an output, report or upload failed");
    end.outputsFailed = true;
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
