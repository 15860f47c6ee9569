#pragma once
// Which waiting connection gives up its place to a new one at the connection
// cap. The rule is kept apart from the sockets that feed it so that it can be
// read, and tested, on its own: the server asks each connection what it
// waits for and since when, and closes the one this picks.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

namespace tessaline::rest {

// What a connection waits for: anything at all (its next request), the rest
// of a request head, or body bytes that arrive too slowly.
enum class Waiting { kRequest, kHead, kBody };

// Since when a connection waits, and for what; for a body, since when it
// ran out of time.
struct Stall {
  std::chrono::system_clock::time_point since;
  Waiting waiting = Waiting::kRequest;
};

// How long a connection may wait for its next request, or for the rest of a
// head, before it can be taken (a body's time is its own grace).
struct EvictionGraces {
  std::chrono::milliseconds request{0};
  std::chrono::milliseconds head{0};
};

// The index in `stalls` of the connection longest past its grace at `now`,
// the first of equals; nullopt when none is past it. A nullopt entry is a
// connection that is not waiting (its request is being handled, or its bytes
// wait unread) and is never taken.
std::optional<std::size_t> ChooseEviction(std::span<const std::optional<Stall>> stalls,
                                          std::chrono::system_clock::time_point now,
                                          const EvictionGraces& graces);

}  // namespace tessaline::rest
