// SPDX-License-Identifier: MIT
#include <algorithm>
#include <string>
#include <vector>

#include "server/result_pack.h"
#include "server/sqlite_store.h"
#include "server/store_shared.h"

namespace plumet::server {

namespace {

// Gives `fn` the results in [lo, hi] of run `run`'s chunks, rows of
// (first_test, data) that `q` yields.
Status emitChunks(SqliteQuery& q, int64_t run, int64_t lo, int64_t hi,
                  const std::function<void(const ResultRow&)>& fn) {
  // Each chunk is handed to EmitChunk before the next step, which would end the life of the view
  // from Text. A chunk that can't be read stops the loop with an error, but results already given
  // to `fn` are not taken back.
  for (;;) {
    auto r = q.Step();
    if (!r) return Fail(r.error());
    if (!*r) return {};
    if (!EmitChunk(run, q.Int(0), q.Text(1), lo, hi, fn)) return Fail(DamagedResults(run));
  }
}

}  // namespace

// Reads run by run, in the order of `runIds`, over the full range of test ids. An error can come
// after `fn` has seen some rows, so callers should drop what they gathered, as FindSlow does.
Status SqliteStore::ForEachResult(std::span<const int64_t> runIds,
                                  const std::function<void(const ResultRow&)>& fn) {
  return withReader([&](SqliteConn& c) -> Status {
    for (int64_t run : runIds) {
      auto q = c.Query("SELECT first_test, data FROM result_chunks WHERE run_id = ?;");
      if (!q) return Fail(q.error());
      q->Bind(run);
      if (auto s = emitChunks(*q, run, kFirstTestId, kLastTestId, fn); !s) return s;
    }
    return {};
  });
}

Status SqliteStore::ForEachResultInRange(std::span<const int64_t> runIds, int64_t firstTest,
                                         int64_t lastTest,
                                         const std::function<void(const ResultRow&)>& fn) {
  return withReader([&](SqliteConn& c) -> Status {
    for (int64_t run : runIds) {
      auto q = c.Query(ChunksInRangeSQL('?').c_str());
      if (!q) return Fail(q.error());
      // The range serves twice: here it picks the chunks, and in emitChunks it trims them, since a
      // chunk can reach past either end.
      q->Bind(run).Bind(firstTest).Bind(lastTest);
      if (auto s = emitChunks(*q, run, firstTest, lastTest, fn); !s) return s;
    }
    return {};
  });
}

// Runs without a result for the test are left out, so the list can be shorter than `runIds`; match
// its rows by runId, not by position.
Result<std::vector<ResultRow>> SqliteStore::TestResults(int64_t testId,
                                                        std::span<const int64_t> runIds) {
  return withReader([&](SqliteConn& c) -> Result<std::vector<ResultRow>> {
    std::vector<ResultRow> out;
    for (int64_t run : runIds) {
      // The one chunk that can hold the test: the last to start at or before it.
      auto q = c.Query(
          "SELECT first_test, data FROM result_chunks WHERE run_id = ? AND first_test <= ? "
          "ORDER BY first_test DESC LIMIT 1;");
      if (!q) return Fail(q.error());
      q->Bind(run).Bind(testId);
      // With chunks starting at 1, 500 and 900, test 620 gets the one at 500. No row means that
      // even the first chunk starts after the test.
      auto r = q->Step();
      if (!r) return Fail(r.error());
      if (!*r) continue;
      if (auto found = FindInChunk(q->Int(0), q->Text(1), testId)) {
        // FindInChunk isn't told the run, so it is filled in here.
        found->runId = run;
        out.push_back(*found);
      }
    }
    return out;
  });
}

Result<std::string> SqliteStore::Log(int64_t runId, int64_t testId) {
  return withReader([&](SqliteConn& c) -> Result<std::string> {
    auto q = c.Query("SELECT body FROM logs WHERE run_id = ? AND test_id = ?;");
    if (!q) return Fail(q.error());
    q->Bind(runId).Bind(testId);
    auto r = q->Step();
    if (!r) return Fail(r.error());
    if (!*r) return std::string();
    // Copied because the view ends with the query.
    return std::string(q->Text(0));
  });
}

Result<std::vector<std::pair<int64_t, std::string>>> SqliteStore::Logs(int64_t runId) {
  return withReader([&](SqliteConn& c) -> Result<std::vector<std::pair<int64_t, std::string>>> {
    auto q = c.Query("SELECT test_id, body FROM logs WHERE run_id = ? ORDER BY test_id;");
    if (!q) return Fail(q.error());
    q->Bind(runId);
    std::vector<std::pair<int64_t, std::string>> out;
    for (;;) {
      auto r = q->Step();
      if (!r) return Fail(r.error());
      if (!*r) break;
      out.emplace_back(q->Int(0), q->Text(1));
    }
    return out;
  });
}

// Deletes old runs and logs in bounded steps. Runs are chosen by age first, then by count per
// project with what is left of the batch; a limit of 0 or less turns its rule off. Logs past their
// own age limit go in the same transaction.
Result<PruneCount> SqliteStore::Prune(const Retention& keep, int64_t nowUs, int batch) {
  PruneCount count;
  std::vector<int64_t> doomed;
  // Choose first, with a reader, so the writer is held only for deleting.
  auto chosen = withReader([&](SqliteConn& c) -> Status {
    if (keep.keepDays > 0) {
      auto q = c.Query("SELECT id FROM runs WHERE uploaded_us < ? ORDER BY uploaded_us LIMIT ?;");
      if (!q) return Fail(q.error());
      q->Bind(nowUs - keep.keepDays * 86400LL * 1000000).Bind(static_cast<int64_t>(batch));
      if (auto s = CollectIds(*q, doomed); !s) return s;
    }
    if (keep.keepRuns > 0 && std::ssize(doomed) < batch) {
      auto projects = c.Query("SELECT id FROM projects;");
      if (!projects) return Fail(projects.error());
      std::vector<int64_t> ids;
      if (auto s = CollectIds(*projects, ids); !s) return s;
      for (int64_t p : ids) {
        auto q = c.Query(
            "SELECT id FROM runs WHERE project_id = ? ORDER BY start_us DESC, id DESC "
            "LIMIT ? OFFSET ?;");
        if (!q) return Fail(q.error());
        // OFFSET passes over the newest runs to keep. With keepRuns 100, a batch of 50 and 20 runs
        // already chosen, it skips 100 and takes at most 30.
        q->Bind(p).Bind(static_cast<int64_t>(batch - std::ssize(doomed))).Bind(keep.keepRuns);
        if (auto s = CollectIds(*q, doomed); !s) return s;
        if (std::ssize(doomed) >= batch) break;
      }
    }
    return {};
  });
  if (!chosen) return Fail(chosen.error());
  // A run can be chosen both by age and by count; 7, 3, 7 becomes 3, 7, so it is deleted and
  // counted once. std::unique drops only neighbours, hence the sort.
  std::sort(doomed.begin(), doomed.end());
  doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());

  std::lock_guard lock(writeMu_);
  if (auto s = inWriteTx([&] { return pruneLocked(doomed, keep, nowUs, batch, count); }); !s) {
    return Fail(s.error());
  }
  // Hands the freed pages back to the file system, a few at a time.
  if (count.runs > 0 || count.logs > 0)
    (void)writer_.ExecScript("PRAGMA incremental_vacuum(2048);");
  return count;
}

// Must run under writeMu_ and inside a transaction, so that a run never goes without its chunks
// and logs. The connection has foreign keys off, so nothing cascades and each table is cleared by
// name.
Status SqliteStore::pruneLocked(const std::vector<int64_t>& doomed, const Retention& keep,
                                int64_t nowUs, int batch, PruneCount& count) {
  for (int64_t run : doomed) {
    for (const char* sql :
         {"DELETE FROM result_chunks WHERE run_id = ?;", "DELETE FROM logs WHERE run_id = ?;",
          "DELETE FROM runs WHERE id = ?;"}) {
      auto q = writer_.Query(sql);
      if (!q) return Fail(q.error());
      if (auto s = q->Bind(run).Exec(); !s) return s;
      // "DELETE FROM " is 12 characters long, so index 12 is the first letter of the table: l for
      // logs, r for the other two. A new table starting with l would be counted as logs.
      if (sql[12] == 'l') count.logs += writer_.Changes();
    }
    ++count.runs;
  }
  // Comes after the runs are deleted, so their logs aren't counted again. The batch limits the
  // runs handled here, not the log rows, and the runs keep their results.
  if (keep.keepLogDays > 0) {
    std::vector<int64_t> runs;
    {
      auto q = writer_.Query(
          "SELECT DISTINCT l.run_id FROM logs l JOIN runs r ON r.id = l.run_id "
          "WHERE r.uploaded_us < ? LIMIT ?;");
      if (!q) return Fail(q.error());
      q->Bind(nowUs - keep.keepLogDays * 86400LL * 1000000).Bind(static_cast<int64_t>(batch));
      // The ids are gathered and the query ended before the loop deletes from logs, the table it
      // reads.
      if (auto s = CollectIds(*q, runs); !s) return s;
    }
    for (int64_t run : runs) {
      auto q = writer_.Query("DELETE FROM logs WHERE run_id = ?;");
      if (!q) return Fail(q.error());
      if (auto s = q->Bind(run).Exec(); !s) return s;
      count.logs += writer_.Changes();
    }
  }
  return {};
}

}  // namespace plumet::server
