/*
 * Pins down the small helpers between the server and Boost.Beast: which statuses carry a body, how
 * read errors are worded and classified, how a request's body length is found, and how deadlines,
 * endpoints and dates are formed. Most tests walk a table of cases and print the failing input.
 * The tests share no state and open no connection; the parser is fed from strings.
 */
#include "src/rest/server/wire.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <regex>

namespace tessaline::rest::wire {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// 1xx, 204 and 304 responses never have a body in HTTP; 199 and 200 check both sides of the
// boundary.
TEST(WireTest, BodyAllowed) {
  struct Case {
    int status;
    bool want;
  } cases[] = {{100, false}, {101, false}, {199, false}, {200, true}, {201, true}, {204, false},
               {206, true},  {301, true},  {304, false}, {404, true}, {503, true}};
  for (const auto& c : cases) EXPECT_EQ(BodyAllowed(c.status), c.want) << c.status;
}

// What a handler's failed body read says: the handlers answer "i/o timeout"
// and "unexpected EOF" differently from a malformed body.
TEST(WireTest, BodyError) {
  struct Case {
    beast::error_code ec;
    const char* want;
  } cases[] = {
      {beast::error::timeout, "i/o timeout"},
      {http::error::partial_message, "unexpected EOF"},
      {http::error::end_of_stream, "unexpected EOF"},
      {asio::error::eof, "unexpected EOF"},
      {asio::error::connection_reset, "unexpected EOF"},
      {asio::error::operation_aborted, "unexpected EOF"},
      {asio::error::bad_descriptor, "unexpected EOF"},
  };
  // Apart from the timeout, these errors all mean that the body stopped early, whether the peer
  // closed, the connection was reset or the read was cancelled, so they share one text.
  for (const auto& c : cases) EXPECT_EQ(BodyError(c.ec).Message(), c.want) << c.ec.message();
  // An error outside that table keeps its own message.
  const beast::error_code malformed = http::error::bad_chunk;
  EXPECT_EQ(BodyError(malformed).Message(), malformed.message());
}

TEST(WireTest, IsParseError) {
  EXPECT_TRUE(IsParseError(http::error::bad_method));
  EXPECT_TRUE(IsParseError(http::error::bad_chunk));
  EXPECT_TRUE(IsParseError(http::error::header_limit));
  // These three come from the same http::error enumeration as the ones above, yet they report
  // input that ended too soon, not input that is wrong. Testing the error's category alone would
  // therefore not be enough.
  EXPECT_FALSE(IsParseError(http::error::end_of_stream));
  EXPECT_FALSE(IsParseError(http::error::partial_message));
  EXPECT_FALSE(IsParseError(http::error::short_read));
  EXPECT_FALSE(IsParseError(asio::error::eof));
  EXPECT_FALSE(IsParseError(beast::error::timeout));
}

TEST(WireTest, FramedLength) {
  struct Case {
    const char* head;
    // nullopt means that the length is not known in advance, as with chunked coding. A request
    // with neither header has no body, so its length is a known 0.
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n", 12},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    auto parser = NewRequestParser(options);
    beast::error_code ec;
    // asio::buffer only points at the text, so the string has to live through the put call.
    const std::string head = c.head;
    parser->put(asio::buffer(head), ec);
    // need_buffer just says that the parser could use more input, so it is accepted along with
    // success. Any other error ends the test, as the parser's state would then say nothing about
    // framing.
    ASSERT_FALSE(ec && ec != http::error::need_buffer) << c.head << ": " << ec.message();
    EXPECT_EQ(FramedLength(*parser), c.want) << c.head;
  }
}

TEST(WireTest, After) {
  const Clock::time_point from{};
  // A zero duration means no deadline at all, not one that has already passed.
  EXPECT_EQ(After(from, std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(After(from, std::chrono::milliseconds(5)), from + std::chrono::milliseconds(5));
}

TEST(WireTest, EndpointText) {
  struct Case {
    const char* address;
    const char* want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:8080"},
      {"::ffff:10.1.2.3", "10.1.2.3:8080"},
      {"::1", "[::1]:8080"},
      {"fe80::1", "[fe80::1]:8080"},
  };
  for (const auto& c : cases) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(c.address), 8080);
    EXPECT_EQ(EndpointText(endpoint), c.want) << c.address;
  }
}

TEST(WireTest, HttpDateIsImfFixdate) {
  static const std::regex kForm(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT)");
  // The date comes from the current time, so its form is checked and not its value; regex_match
  // requires the whole string to fit.
  const std::string date = HttpDate();
  EXPECT_TRUE(std::regex_match(date, kForm)) << date;
}

}  // namespace
}  // namespace tessaline::rest::wire
