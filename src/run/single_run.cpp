// SPDX-License-Identifier: MIT
#include "run/single_run.h"

#include <optional>

#include "base/exit.h"
#include "base/io.h"
#include "base/log.h"
#include "run/analysis.h"
#include "run/reports.h"
#include "summary/outputs.h"
#include "summary/upload.h"

namespace plumet {

void testDoOne(testOb& ob) {
  Logger& log = ob.logger ? *ob.logger : DefaultLogger();

  TestAnalysis a;
  a.Logger = &log;
  a.TextOut = &Stdout();
  a.ShowFailures = true;
  a.ShowProgress = ob.showProgress;
  a.GitStatus = ob.gitStatus;
  a.LogMode = ob.sendLogMode;
  // The summary files' pieces are made while the stream is analysed.
  std::optional<SummaryPrep> prep;
  if (!ob.csvOutPath.empty() || !ob.jsonOutPath.empty()) {
    prep.emplace(!ob.csvOutPath.empty(), !ob.jsonOutPath.empty());
    a.OnPackageDone = &*prep;
  }

  Status src = ob.sourcePath.empty() ? processFromSubcommand(ob, a)
                                     : processFromFile(log, ob.sourcePath, a, ob.sourceIsGzip);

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

  // Each output logs its own failure; none changes the exit status.
  doSummaryFiles(ob, a, prep ? &*prep : nullptr);
  if (!ob.postURL.empty()) (void)postJSONOut(ob, a);

  PrintSlows(a);
  PrintFailuresShort(a);

  log.Info("summary", {{"skipped", a.Skipped.size()},
                       {"passed", a.Passed.size()},
                       {"failed", a.Failed.size()},
                       {"goodJSONLines", a.GoodJSONLines},
                       {"nonJSONLines", a.NonJSONLines},
                       {"inTestTime", LogValue::Duration(a.InTestTime)},
                       {"totalTestTime", LogValue::Duration(a.LastTime.Sub(a.FirstTime))}});

  if (status == 1 && !ob.keepGoing) ExitProcess(1);
}

}  // namespace plumet
