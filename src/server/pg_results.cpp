// SPDX-License-Identifier: MIT
#include <algorithm>
#include <string>
#include <vector>

#include "server/pg_store.h"
#include "server/result_pack.h"
#include "server/store_shared.h"

namespace plumet::server {

namespace {

// Gives `fn` the results in [lo, hi] of the chunks in `q`, rows of (run_id,
// first_test, data).
Status emitChunks(const PgResult& q, int64_t lo, int64_t hi,
                  const std::function<void(const ResultRow&)>& fn) {
  // Stops at the first chunk that cannot be decoded and names its run in the error. Results of
  // earlier chunks have already gone to fn by then, so a caller must not take them as complete
  // when the status is a failure.
  for (int i = 0; i < q.Rows(); ++i) {
    const int64_t run = q.Int(i, 0);
    if (!EmitChunk(run, q.Int(i, 1), q.Bytes(i, 2), lo, hi, fn)) return Fail(DamagedResults(run));
  }
  return {};
}

}  // namespace

Status PgStore::ForEachResult(std::span<const int64_t> runIds,
                              const std::function<void(const ResultRow&)>& fn) {
  return withConn([&](PgConn& c) -> Status {
    // No order is requested, so the runs' chunks may arrive mixed and fn has to go by the run id
    // in each row. An empty list of runs matches nothing and succeeds.
    auto q = c.Exec("SELECT run_id, first_test, data FROM result_chunks WHERE run_id = ANY($1);",
                    PgParams().Ints(runIds));
    if (!q) return Fail(q.error());
    return emitChunks(*q, kFirstTestId, kLastTestId, fn);
  });
}

Status PgStore::ForEachResultInRange(std::span<const int64_t> runIds, int64_t firstTest,
                                     int64_t lastTest,
                                     const std::function<void(const ResultRow&)>& fn) {
  return withConn([&](PgConn& c) -> Status {
    auto q =
        c.Exec(ChunksInRangeSQL('$').c_str(), PgParams().Ints(runIds).Int(firstTest).Int(lastTest));
    if (!q) return Fail(q.error());
    // The bounds are passed on because a chunk is fetched whole and may also hold tests outside
    // the range. Both ends are inclusive.
    return emitChunks(*q, firstTest, lastTest, fn);
  });
}

Result<std::vector<ResultRow>> PgStore::TestResults(int64_t testId,
                                                    std::span<const int64_t> runIds) {
  return withConn([&](PgConn& c) -> Result<std::vector<ResultRow>> {
    // Per run the one chunk that can hold the test: the last to start at or
    // before it. Rows come in the order the runs were asked for.
    auto q = c.Exec(
        "SELECT c.run_id, c.first_test, c.data FROM unnest($1::bigint[]) WITH ORDINALITY AS r(id, "
        "n) "
        "CROSS JOIN LATERAL (SELECT run_id, first_test, data FROM result_chunks "
        "WHERE run_id = r.id AND first_test <= $2 ORDER BY first_test DESC LIMIT 1) c "
        "ORDER BY r.n;",
        PgParams().Ints(runIds).Int(testId));
    if (!q) return Fail(q.error());
    std::vector<ResultRow> out;
    for (int i = 0; i < q->Rows(); ++i) {
      // With chunks starting at tests 10 and 50, test 40 is looked up in the one starting at 10.
      // That chunk need not contain it, and a run may have no such chunk at all, so the answer can
      // be shorter than runIds.
      if (auto found = FindInChunk(q->Int(i, 1), q->Bytes(i, 2), testId)) {
        // The lookup is given only the chunk's first test and data, so the run id has to be filled
        // in from the row.
        found->runId = q->Int(i, 0);
        out.push_back(*found);
      }
    }
    return out;
  });
}

Result<std::string> PgStore::Log(int64_t runId, int64_t testId) {
  return withConn([&](PgConn& c) -> Result<std::string> {
    auto q = c.Exec("SELECT body FROM logs WHERE run_id = $1 AND test_id = $2;",
                    PgParams().Int(runId).Int(testId));
    if (!q) return Fail(q.error());
    // Ingest stores no row for an empty log, so a missing row is an ordinary answer and not an
    // error.
    if (q->Rows() == 0) return std::string();
    // Copied because the bytes belong to the query result, which is freed on return.
    return std::string(q->Bytes(0, 0));
  });
}

Result<std::vector<std::pair<int64_t, std::string>>> PgStore::Logs(int64_t runId) {
  return withConn([&](PgConn& c) -> Result<std::vector<std::pair<int64_t, std::string>>> {
    auto q = c.Exec("SELECT test_id, body FROM logs WHERE run_id = $1 ORDER BY test_id;",
                    PgParams().Int(runId));
    if (!q) return Fail(q.error());
    std::vector<std::pair<int64_t, std::string>> out;
    out.reserve(static_cast<size_t>(q->Rows()));
    for (int i = 0; i < q->Rows(); ++i) out.emplace_back(q->Int(i, 0), q->Bytes(i, 1));
    return out;
  });
}

// Chooses the runs to delete first and then removes them in one transaction. Each call takes at
// most batch runs, so a large backlog needs several calls. A limit of 0 in keep switches that rule
// off.
Result<PruneCount> PgStore::Prune(const Retention& keep, int64_t nowUs, int batch) {
  return withConn([&](PgConn& c) -> Result<PruneCount> {
    PruneCount count;
    std::vector<int64_t> doomed;
    if (keep.keepDays > 0) {
      // Age goes by upload time, oldest first. One day is 86400 * 1000000 microseconds, so keeping
      // 30 days puts the cutoff 2592000000000 before nowUs; the LL suffix makes the product 64
      // bits wide.
      auto q = c.Exec("SELECT id FROM runs WHERE uploaded_us < $1 ORDER BY uploaded_us LIMIT $2;",
                      PgParams().Int(nowUs - keep.keepDays * 86400LL * 1000000).Int(batch));
      if (!q) return Fail(q.error());
      doomed = PgIds(*q);
    }
    if (keep.keepRuns > 0 && std::ssize(doomed) < batch) {
      auto projects = c.Exec("SELECT id FROM projects ORDER BY id;");
      if (!projects) return Fail(projects.error());
      for (int64_t p : PgIds(*projects)) {
        // The offset skips the newest keepRuns runs by start time: with 50 to keep and 53 stored,
        // 3 are selected. The limit is what the batch has left, so after 60 of 100 a project can
        // add at most 40.
        auto q = c.Exec(
            "SELECT id FROM runs WHERE project_id = $1 ORDER BY start_us DESC, id DESC "
            "LIMIT $2 OFFSET $3;",
            PgParams().Int(p).Int(batch - std::ssize(doomed)).Int(keep.keepRuns));
        if (!q) return Fail(q.error());
        for (int64_t id : PgIds(*q)) doomed.push_back(id);
        if (std::ssize(doomed) >= batch) break;
      }
    }
    // A run can be both too old and beyond its project's count, and would then be listed twice.
    // Sorting brings the copies together for unique; they did use up room in the batch, so fewer
    // runs than batch may go.
    std::sort(doomed.begin(), doomed.end());
    doomed.erase(std::unique(doomed.begin(), doomed.end()), doomed.end());

    // Runs even when no run is doomed, since old logs may still have to go. The counts are
    // returned only if the transaction succeeded.
    if (auto s = inTx(c, [&] { return pruneTx(c, doomed, keep, nowUs, batch, count); }); !s) {
      return Fail(s.error());
    }
    return count;
  });
}

Status PgStore::pruneTx(PgConn& c, const std::vector<int64_t>& doomed, const Retention& keep,
                        int64_t nowUs, int batch, PruneCount& count) {
  if (!doomed.empty()) {
    if (auto q =
            c.Exec("DELETE FROM result_chunks WHERE run_id = ANY($1);", PgParams().Ints(doomed));
        !q) {
      return Fail(q.error());
    }
    // Logs go before their runs. The log query further down finds logs by joining runs, so any
    // left without a run would never be picked up by it.
    auto l = c.Exec("DELETE FROM logs WHERE run_id = ANY($1);", PgParams().Ints(doomed));
    if (!l) return Fail(l.error());
    count.logs += l->Affected();
    auto r = c.Exec("DELETE FROM runs WHERE id = ANY($1);", PgParams().Ints(doomed));
    if (!r) return Fail(r.error());
    count.runs += r->Affected();
  }
  if (keep.keepLogDays > 0) {
    // Removes only the logs of these runs and keeps their results. Runs whose logs are already
    // gone do not match the join, so they take no room in the batch, and DISTINCT makes the limit
    // count runs instead of log rows.
    auto q = c.Exec(
        "SELECT DISTINCT l.run_id FROM logs l JOIN runs r ON r.id = l.run_id "
        "WHERE r.uploaded_us < $1 LIMIT $2;",
        PgParams().Int(nowUs - keep.keepLogDays * 86400LL * 1000000).Int(batch));
    if (!q) return Fail(q.error());
    const std::vector<int64_t> runs = PgIds(*q);
    if (!runs.empty()) {
      auto d = c.Exec("DELETE FROM logs WHERE run_id = ANY($1);", PgParams().Ints(runs));
      if (!d) return Fail(d.error());
      // Adds to the logs removed along with whole runs above. The two never overlap, because this
      // query no longer sees rows deleted earlier in the same transaction.
      count.logs += d->Affected();
    }
  }
  return {};
}

// Runs `f` on a connection of the pool: an idle one that is still sound,
// else a new one, waiting while kMaxConns are in use. A connection that
// broke is dropped, so that the next call connects afresh: a restarted

}  // namespace plumet::server
