/*
 * Sets up request parsing and turns its results into limits, deadlines, body lengths, error
 * classes and texts. The functions share no state, but the parser's header limit and the read
 * buffer's size rest on the same slack and must change together.
 */
#include "src/rest/server/wire.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/error.hpp>
#include <ctime>
#include <limits>

namespace tessaline::rest::wire {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

Deadline After(Clock::time_point from, std::chrono::milliseconds timeout) {
  // A negative time-out also means no limit; otherwise its deadline would already have passed.
  if (timeout.count() <= 0) return std::nullopt;
  return from + timeout;
}

std::unique_ptr<RequestParser> NewRequestParser(const ServerOptions& options) {
  auto parser = std::make_unique<RequestParser>();
  parser->header_limit(options.maxHeaderBytes + kHeaderSlack);
  // No limit of the server's own: handlers bound what they read. (Boost 1.74
  // compares a disabled limit wrongly, so the largest value stands for none.)
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  return parser;
}

std::size_t ReadBufferLimit(const ServerOptions& options) {
  // With maxHeaderBytes at 8192 this is 8192 + 4096 + 65536 = 77824.
  return std::size_t{options.maxHeaderBytes} + kHeaderSlack + kHeadRead;
}

std::optional<std::uint64_t> FramedLength(const RequestParser& parser) {
  // A request without a body is done once its head is parsed, so this test comes before the
  // length, which would answer unknown. Ask before reading the body: one read to its end also
  // gives 0.
  if (parser.is_done()) return 0;
  if (parser.chunked()) return std::nullopt;
  const auto length = parser.content_length();
  if (!length) return std::nullopt;
  return *length;
}

bool IsParseError(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  // These three share the parser's category but mean that the input ended, not that it was
  // malformed.
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::short_read;
}

platform::ErrorT BodyError(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return platform::ErrorT::Plain("i/o timeout");
  // A cancelled read or a socket closed on this side is told to the handler just like a client
  // that left.
  if (ec == http::error::partial_message || ec == http::error::end_of_stream ||
      ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return platform::ErrorT::Plain("unexpected EOF");
  }
  return platform::ErrorT::Plain(ec.message());
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, n);
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace tessaline::rest::wire
