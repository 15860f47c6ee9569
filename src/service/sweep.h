#pragma once
// The hourly sweep of unused chunks: once an hour it reads the chunks whose
// objects nobody uses any more (use count 0) and removes each object from
// its container and its rows from the journals.
//
//   platform::Chan<bool> stop(0), ack(0);              // rendezvous, unbuffered
//   std::thread sweep([&] { backGroundCleanupofObjectsandChunks(cal, stop, ack); });
//   ...
//   stop.Send(true);   // returns once the sweep has taken it: in its wait or between two rows
//   ...
//   ack.Recv();        // the sweep has released its cursor and ended
//   sweep.join();
//
// The wait starts afresh after each pass, so a pass runs one period after the
// previous one has finished, not on a fixed clock. A stop request is taken
// during the wait at once, and during a pass only between two rows (a check
// that does not wait); the rows not yet reached stay for a later run.
// Failures are logged as warnings and never end the sweep: a failed query
// skips the pass, a failed row is skipped.

#include <chrono>
#include <functional>
#include <string_view>

#include "src/platform/channel.h"
#include "src/platform/result.h"

namespace tessaline::cal {
class CAL;
}
namespace tessaline::db {
class SqlDB;
}

namespace tessaline::service {

// The stop request and the acknowledgement: rendezvous channels whose
// hand-overs carry one flag each.
using SweepChan = platform::Chan<bool>;

// Removes one unused chunk: the object id first, the chunk id second. True
// when this call removed it; false when it was kept because it is in use
// again or another sweep (or a deletion) removed it first.
using RowDeleter =
    std::function<platform::Result<bool>(std::string_view objectID, std::string_view chunkID)>;

struct SweepOptions {
  // The wait before each pass.
  std::chrono::milliseconds period = std::chrono::hours(1);
  // Where the unused chunks are read; null: the layer's database (or the
  // process-wide handle when there is no layer).
  const db::SqlDB* database = nullptr;
  // What removes a row; empty: the layer's DeleteFromCloudAndDb.
  RowDeleter deleteRow;
};

// Runs passes until a stop request arrives, then hands over the
// acknowledgement (waiting until it is taken) and returns. `cal` may be null
// only when `options` names both the database and the deleter.
void backGroundCleanupofObjectsandChunks(cal::CAL* cal, SweepChan& stop, SweepChan& ack,
                                         SweepOptions options = {});

}  // namespace tessaline::service
