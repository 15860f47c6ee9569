#pragma once
// The wire rules of the REST server in one place: the parser it reads
// requests with and the bounds it sets, deadlines, the framed length of a
// body, which statuses carry a body, the Date field, and how a failed body
// read is told to a handler. The connection thread and the accepting thread
// both read requests, and must read them alike: a head refused on one must
// be refused on the other with the same answer.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "src/platform/error.h"
#include "src/rest/server.h"

namespace tessaline::rest::wire {

using Clock = std::chrono::steady_clock;
// When an operation must be done by; none for no limit.
using Deadline = std::optional<Clock::time_point>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Allowance past maxHeaderBytes for the request line and the parser's own
// bookkeeping, so that fields of the full nominal size are accepted.
inline constexpr std::uint32_t kHeaderSlack = 4096;
// The most one read of a request head, or of a chunked body, asks for (as
// Beast's own read).
inline constexpr std::size_t kHeadRead = 64 << 10;
inline constexpr std::size_t kBodyRead = 64 << 10;
// How long a closing connection waits for the client to close its side, so
// that the client reads the last answer before the socket is reset.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);

// `timeout` from `from`; none when the time-out is zero (no limit).
Deadline After(Clock::time_point from, std::chrono::milliseconds timeout);

// A parser for the next request head, with the server's header limit.
std::unique_ptr<RequestParser> NewRequestParser(const ServerOptions& options);

// The most a connection's read buffer holds: a head of the largest size and
// one read past it. A head that long fails at the parser's limit first.
std::size_t ReadBufferLimit(const ServerOptions& options);

// The length of a request's body when its header gives one (no body at all
// counts as 0); unknown for a chunked body.
std::optional<std::uint64_t> FramedLength(const RequestParser& parser);

// Errors of the request parser itself (malformed input), as opposed to the
// connection ending or timing out: only those get a 400 before the close.
bool IsParseError(const boost::beast::error_code& ec);

// What a handler's body read fails with: "i/o timeout" past the read
// deadline, "unexpected EOF" for a client that went away, else the reason.
platform::ErrorT BodyError(const boost::beast::error_code& ec);

// Whether an answer of this status carries a body (and a Content-Length):
// not 1xx, 204 or 304.
bool BodyAllowed(int status);

// The Date field's value for an answer sent now.
std::string HttpDate();

// "host:port" of a peer, IPv4-mapped addresses shown as IPv4 and IPv6 ones
// in brackets, as the logs and the diagnostics pages show clients.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// A completion condition that hands the kernel everything at once: a body
// that lies in memory goes to the socket in as few writes as the send
// buffer allows. Asio's own conditions hand the kernel at most 64 KiB a
// write, which for a 4 MiB chunk costs 64 system calls and as many wake-ups.
inline std::size_t AsMuchAsFits(const boost::beast::error_code& ec, std::size_t /*sent*/) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

}  // namespace tessaline::rest::wire
