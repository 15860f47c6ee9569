/*
 * Cancels a run in two steps from one detached thread that waits for the signals. The two contexts
 * are nested: cancelling `requests` ends `stop` as well, while cancelling `stop` leaves `requests`
 * running. WatchInterrupts copies its arguments into the thread, so the caller's RunContexts need
 * not outlive it.
 */
#include "tools/agent/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace tessaline::agent {

RunContexts NewRunContexts() {
  platform::Context requests = platform::Context().WithCancel();
  platform::Context stop = requests.WithCancel();
  return RunContexts{requests, stop};
}

namespace {

// A second signal within `grace`: true. Nothing within it: false.
bool SignalWithin(const sigset_t& set, std::chrono::milliseconds grace) {
  // tv_nsec has to stay below one billion, so 1500 ms becomes 1 s and 500000000 ns.
  timespec ts{static_cast<time_t>(grace.count() / 1000),
              static_cast<long>(grace.count() % 1000) * 1000000L};
  for (;;) {
    if (sigtimedwait(&set, nullptr, &ts) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

void WatchInterrupts(const RunContexts& run, std::chrono::milliseconds grace,
                     void (*onFirst)(int signal)) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, run, grace, onFirst] {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) return;
    if (onFirst != nullptr) onFirst(signal);
    run.stop.Cancel();
    // With a grace of 0 there is no wait, and both contexts are cancelled back to back.
    if (grace.count() > 0 && SignalWithin(set, grace)) _exit(130);
    run.requests.Cancel();
    while (sigwait(&set, &signal) != 0) {
    }
    _exit(130);
  }).detach();
}

}  // namespace tessaline::agent
