#include "src/service/sweep.h"

#include <optional>
#include <string>

#include "src/cal/cal.h"
#include "src/db/sql.h"
#include "src/db/sql_db.h"
#include "src/platform/context.h"
#include "src/platform/log.h"
#include "src/platform/metrics.h"

namespace tessaline::service {
namespace {

namespace clog = platform::clog;
using platform::Status;

clog::LogFields Data(std::string_view operation,
                     std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, operation, where);
}
clog::LogFields Data(std::string_view operation, const platform::ErrorT& err,
                     std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, operation, err, where);
}

// Hands the acknowledgement over, waiting until Shutdown takes it.
void Acknowledge(SweepChan& ack) {
  Data(clog::op::kRead).Debugf("backGroundCleanup shutdown triggred.");
  (void)ack.Send(true);
}

// Waits one period for the stop request; true when it came (or the channel
// was closed, which can only mean the same).
bool StopDuringWait(SweepChan& stop, std::chrono::milliseconds period) {
  platform::Context timer = platform::Context().WithTimeout(period);
  std::optional<bool> request = stop.Recv(timer);
  timer.Cancel();
  return request.has_value() || stop.Closed();
}

// The sweep's figures in /metrics.
struct SweepMetrics {
  platform::metrics::CounterFamily passes{"tessaline_sweep_passes_total", "Sweep passes begun."};
  platform::metrics::CounterFamily released{
      "tessaline_sweep_objects_released_total",
      "Unused objects the sweep removed from their store and the journals."};
  platform::metrics::CounterFamily failures{
      "tessaline_sweep_failures_total",
      "Sweep failures, by stage: the query for unused chunks, reading a row, removing one."};
  void Fail(const char* stage) const { failures.With({{"stage", stage}}).Inc(); }

  // Every series from the start, at 0, so that a rate over the first
  // failure is not lost.
  SweepMetrics() {
    passes.With({});
    released.With({});
    for (const char* stage : {"query", "scan", "delete"}) failures.With({{"stage", stage}});
  }
};

const SweepMetrics& Metrics() {
  static const SweepMetrics metrics;
  return metrics;
}

}  // namespace

void backGroundCleanupofObjectsandChunks(cal::CAL* cal, SweepChan& stop, SweepChan& ack,
                                         SweepOptions options) {
  (void)Metrics();  // the series exist from the start
  const db::SqlDB& database = options.database != nullptr ? *options.database
                              : cal != nullptr            ? cal->Database()
                                                          : db::Instance();
  RowDeleter deleteRow = options.deleteRow;
  if (!deleteRow) {
    deleteRow = [cal](std::string_view objectID, std::string_view chunkID) {
      return cal->DeleteUnusedFromCloudAndDb(objectID, chunkID);
    };
  }

  for (;;) {
    if (StopDuringWait(stop, options.period)) {
      Acknowledge(ack);
      return;
    }
    Data(clog::op::kRead).Debugf("backGroundCleanup triggred for deleted objects.");
    Data(clog::op::kInit).Debugf("backGroundCleanupofObjectsandChunks Enter.");

    Metrics().passes.With({}).Inc();
    auto rows = database.GetUnUsedChunksfromJournal();
    if (!rows.ok()) {
      Metrics().Fail("query");
      Data(clog::op::kRead, rows.error())
          .Warnf("Getting chunk details from chunk journal with usecount zero failed, Err: {}",
                 rows.error().Error());
      continue;
    }
    while (rows->Next()) {
      // Shutdown offers the stop request and waits; between two rows the
      // sweep takes it without waiting itself.
      if (stop.TryRecv().has_value()) {
        Data(clog::op::kRead).Debugf("backGroundCleanup shutdown triggred.");
        (void)rows->Close();
        (void)ack.Send(true);
        return;
      }
      Data(clog::op::kRead)
          .Debugf("backGroundCleanupofObjectsandChunks: close signal not received.");
      std::string chunkID;
      std::string objectID;
      if (Status s = rows->Scan(chunkID, objectID); !s.ok()) {
        Metrics().Fail("scan");
        Data(clog::op::kRead, s.error())
            .Warnf("Scanning chunk details from chunk journal with usecount zero failed, err: {}",
                   s.error().Error());
        continue;
      }
      platform::Result<bool> removed = deleteRow(objectID, chunkID);
      if (!removed.ok()) {
        Metrics().Fail("delete");
        Data(clog::op::kRead, removed.error())
            .Warnf("Error deleting chunk details from chunk journal and cloud, err: {}",
                   removed.error().Error());
        continue;
      }
      // Several instances sweep the same journals: a row another one took
      // first is passed over, not counted.
      if (*removed) Metrics().released.With({}).Inc();
    }
    // A cursor that broke off early is a failed query: the rest waits for
    // the next pass.
    if (Status s = rows->Err(); !s.ok()) {
      Metrics().Fail("query");
      Data(clog::op::kRead, s.error())
          .Warnf("Getting chunk details from chunk journal with usecount zero failed, Err: {}",
                 s.error().Error());
    }
    (void)rows->Close();
  }
}

}  // namespace tessaline::service
