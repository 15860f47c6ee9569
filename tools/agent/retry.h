#pragma once
// When a failed chunk request is tried again, and after how long.
//
// Tried again: transport failures (no connection, connection lost, time-out)
// and answers 5xx and 429, which the service gives when a store or the
// database failed and nothing was changed. Never tried again: other answers
// (4xx: the request itself is wrong, or the token; another try gets the same).
//
// An answer that says the chunk does not exist, and a cancelled attempt, are
// never tried again.
//
// A request that may have reached the service before its connection failed
// is ambiguous. Downloads are safe to repeat. An upload repeated after an
// ambiguous failure may leave one unreferenced chunk behind; it is still
// repeated, since the chunk the agent needs must be stored. An immediate
// delete is safe to repeat. A delete by use count is repeated only when it
// certainly did nothing: it never left (no connection could be made), or the
// service refused it at admission (503 ErrServiceBusy, before reading it). A
// count-down whose outcome is unknown (the connection broke after sending,
// a time-out, a 429 or 5xx from the database or later) is never repeated: a
// second count-down of a delivered request would take the count below zero,
// where the sweep never collects the object. Its chunks are "in doubt".

#include <string>

namespace tessaline::agent {

enum class Operation { kUpload, kDownload, kDelete, kDeleteNow };

// How one attempt ended.
struct Outcome {
  // The transport failed: no complete answer.
  bool transportFailed = false;
  // With transportFailed: the request certainly never left (no connection).
  bool neverSent = false;
  // The run was interrupted: the attempt was cancelled.
  bool canceled = false;
  // A complete answer whose bytes did not check out (fetched again, like a
  // broken transfer).
  bool badBytes = false;
  // The answer's status, when there was one, and the code of its error
  // record.
  long status = 0;
  std::string code{};
  // The answer says the chunk does not exist: the service answers a chunk id
  // that is not in its journal with a database failure (429) whose detail is
  // the database's "no rows" text, which is certain, not a passing failure.
  bool notFound = false;
};
bool ShouldRetry(Operation op, const Outcome& outcome);

// Whether a failed attempt certainly changed nothing on the service: it never
// left, it was refused at admission, or it was refused as a request (4xx but
// 429, answered before any work is done).
bool CertainlyDidNothing(const Outcome& outcome);

}  // namespace tessaline::agent
