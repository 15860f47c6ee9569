#pragma once
// SIGINT and SIGTERM for the agent. The first signal stops the run: no new
// request starts, and the requests in flight get `grace` to finish before
// they are cancelled too, so that an upload or a count-down the service has
// already carried out is answered and recorded rather than left unknown.
// The job then leaves its partial manifest or OUT.part behind and ends with
// status 130. A second signal ends the process at once, with status 130.
//
// Both signals are blocked in every thread and taken by one watcher thread
// (sigwait), so no handler runs in the middle of a transfer. Call before any
// other thread starts: threads inherit the blocked set.

#include <chrono>

#include "src/platform/context.h"

namespace tessaline::agent {

struct RunContexts {
  // Cancels the requests in flight.
  platform::Context requests;
  // Stops new requests; a child of `requests`, so done when either is.
  platform::Context stop;
};

RunContexts NewRunContexts();

// Starts the watcher for the life of the process. `onFirst` runs on the
// watcher's thread after the first signal (a note for the user).
void WatchInterrupts(const RunContexts& run, std::chrono::milliseconds grace,
                     void (*onFirst)(int signal));

}  // namespace tessaline::agent
