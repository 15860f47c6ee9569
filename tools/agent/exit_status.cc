/*
 * Ties exit statuses to error codes through one table: Failure writes a status into an ErrorT as
 * its code, and ExitOf reads it back. ExitForOutcome picks the status from a request's last
 * attempt.
 */
#include "tools/agent/exit_status.h"

namespace tessaline::agent {

namespace {

struct Entry {
  Exit status;
  std::string_view code;
};
// kFailed has no entry: Failure then makes a plain error, which ExitOf maps back to kFailed.
constexpr Entry kCoded[] = {
    {Exit::kUsage, kUsageCode},
    {Exit::kRefused, kRefusedCode},
    {Exit::kNotFound, kNotFoundCode},
    {Exit::kUnavailable, kUnavailableCode},
    {Exit::kInterrupted, kInterruptedCode},
};

}  // namespace

platform::ErrorT Failure(Exit status, std::string text) {
  for (const Entry& e : kCoded) {
    if (e.status == status) return platform::ErrorT(e.code, std::move(text));
  }
  return platform::ErrorT::Plain(std::move(text));
}

Exit ExitOf(const platform::ErrorT& e) {
  for (const Entry& entry : kCoded) {
    if (e.Is(entry.code)) return entry.status;
  }
  return Exit::kFailed;
}

Exit ExitForOutcome(const Outcome& o) {
  // Comes first because a cancelled request also has transportFailed set and would otherwise count
  // as unavailable.
  if (o.canceled) return Exit::kInterrupted;
  // Stands before the 429 test, since a missing chunk can be answered with 429.
  if (o.notFound) return Exit::kNotFound;
  if (o.transportFailed) return o.badBytes ? Exit::kFailed : Exit::kUnavailable;
  if (o.status == 401 || o.status == 403) return Exit::kRefused;
  // 503 also answers a stored chunk that fails its check: that is no outage.
  if (o.status == 503 && o.code == "ErrObjectCorrupted") return Exit::kFailed;
  if (o.status == 503 || o.status == 429) return Exit::kUnavailable;
  return Exit::kFailed;
}

std::string ExitStatusHelp() {
  return "Exit status:\n"
         "  0    done\n"
         "  1    failed\n"
         "  2    usage error\n"
         "  3    the service refused the token (401, 403)\n"
         "  4    a chunk or the manifest not found\n"
         "  5    the service busy or unavailable past the retries (503, 429, no connection)\n"
         "  130  interrupted (SIGINT, SIGTERM); a second signal ends the program at once\n";
}

}  // namespace tessaline::agent
