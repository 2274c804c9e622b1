// SPDX-License-Identifier: MIT
#include "app/single_run.h"

#include <memory>
#include <optional>
#include <utility>

#include "app/ci_reports.h"
#include "base/duration.h"
#include "base/exit.h"
#include "base/io.h"
#include "base/log.h"
#include "base/signals.h"
#include "run/analysis.h"
#include "run/reports.h"
#include "run/sources.h"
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
  return processFromSubcommand(run, a);
}

}  // namespace

void testDoOne(testOb& ob) {
  Logger& log = ob.logger ? *ob.logger : DefaultLogger();
  const RecordContext record = recordContext(ob);
  const bool upload = !ob.postURL.empty();

  TestAnalysis a;
  a.Logger = &log;
  a.TextOut = &Stdout();
  a.ShowFailures = true;
  a.ShowProgress = ob.showProgress;
  a.ShowPackageLines = ob.pkgLines;
  a.BuildOut = &Stderr();
  // The summary pieces are made while the stream is analysed, for the files
  // and for the document the upload sends.
  std::optional<SummaryPrep> prep;
  if (auto kinds = PieceKindsFor(!ob.csvOutPath.empty(), !ob.jsonOutPath.empty() || upload)) {
    prep.emplace(*kinds, record.LogMode);
    a.OnPackageDone = &*prep;
  }

  Status src = analyseSource(ob, log, a);
  // Interrupted: the child's group has ended and the copy-out is complete;
  // nothing more of this run is written or sent.
  if (int sig = InterruptedBy(); sig != 0) ExitProcessBySignal(sig);

  // Only a failed `go test` lets the run go on to its outputs; any other
  // failure of the source means there is nothing sound to report.
  int status = 0;
  if (!src) {
    status = 1;
    const Error& err = src.error();
    if (!err.Is(ErrorKind::subcommand)) {
      log.Error("subprocess error", {{"err", err}, {"errT", err.TypeName()}});
      ExitProcess(1);
    }
  }

  // Each output logs its own failure; none changes the exit status. The
  // CI reports are made meanwhile and finished before the summary line. The
  // summary document is built once, for the file and the upload.
  CiReports ci(ob, log);
  ci.Start(a);
  SummaryRequest req{&log, ob.csvOutPath, ob.jsonOutPath, commitHashOf(ob), record};
  std::unique_ptr<SummaryDocument> doc = doSummaryFiles(
      req, a, prep ? &*prep : nullptr, upload ? KeepDocument::Yes : KeepDocument::No);
  if (upload) {
    UploadTarget up{&log, ob.postURL, ob.headers, ob.client, ob.fakeStart, UploadLimits{}};
    (void)postJSONOut(up, *doc);
  }

  PrintSlows(a);
  PrintFailuresShort(a);
  ci.Finish();

  log.Info("summary", {{"skipped", a.Skipped.size()},
                       {"passed", a.Passed.size()},
                       {"failed", a.Failed.size()},
                       {"goodJSONLines", a.GoodJSONLines},
                       {"nonJSONLines", a.NonJSONLines},
                       {"inTestTime", FormatDuration(a.InTestTime)},
                       {"totalTestTime", FormatDuration(a.LastTime.Sub(a.FirstTime))}});

  if (status == 1 && ob.keepGoing == KeepGoing::No) ExitProcess(1);
}

}  // namespace plumet
