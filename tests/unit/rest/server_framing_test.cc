// The server's bounds on what a client can make it hold: the lines of a
// chunked body, bodies that no handler reads, bodies that arrive too slowly
// at the connection cap, and Transfer-Encodings whose body cannot be framed.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include "src/rest/server.h"
#include "tests/unit/rest/test_http.h"

namespace tessaline::rest {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::Curl;
using testing::EchoLength;
using testing::RawClient;
using testing::StatusOf;
using testing::TestServer;

const std::string kChunkedHead = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunk-size line of `length` characters (extensions included, the CRLF
// not counted) announcing one byte.
std::string SizeLine(std::size_t length) { return "1;" + std::string(length - 2, 'e'); }

// Trailer fields of about `bytes` in total.
std::string Trailers(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    text += "X-T" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
  }
  return text;
}

// Every line of a chunked body is bounded: a chunk-size line by
// kMaxChunkLine, the trailers by the header limit. A line past its bound
// fails the handler's read as soon as the bytes past the bound have
// arrived, not when the line ends (it may never end), and the connection
// closes after the handler's answer; a line at its bound is served.
TEST(ServerFramingTest, ChunkedFramingLinesAreBounded) {
  ServerOptions options;
  options.maxHeaderBytes = 16 << 10;
  TestServer server(EchoLength, options);
  struct Case {
    const char* name;
    std::string body;  // sent after the head, and nothing more
    std::string answer;
  } cases[] = {
      {"size line at the bound", SizeLine(kMaxChunkLine) + "\r\nx\r\n0\r\n\r\n", "got 1"},
      {"size line past the bound, never ended", SizeLine(kMaxChunkLine + 2),
       "http: chunk-size line too long"},
      {"second size line past the bound", "1\r\nx\r\n" + SizeLine(kMaxChunkLine + 2),
       "http: chunk-size line too long"},
      {"last chunk's line past the bound", "0;" + std::string(kMaxChunkLine, 'e'),
       "http: chunk-size line too long"},
      {"trailers within the limit", "1\r\nx\r\n0\r\n" + Trailers(12 << 10) + "\r\n", "got 1"},
      {"trailers past the limit, never ended", "1\r\nx\r\n0\r\n" + Trailers(17 << 10),
       "http: chunked trailers too large"},
  };
  for (const auto& c : cases) {
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(kChunkedHead + c.body)) << c.name;
    auto response = client.ReadResponse(5s);
    ASSERT_TRUE(response.has_value()) << c.name;
    EXPECT_EQ(BodyOf(*response), c.answer) << c.name;
    if (c.answer.rfind("got", 0) == 0) continue;
    EXPECT_EQ(StatusOf(*response), 400) << c.name;
    EXPECT_NE(response->find("Connection: close"), std::string::npos) << c.name;
    EXPECT_TRUE(client.WaitClosed()) << c.name;
  }
}

// A handler that does not read the body is answered at once with
// "Connection: close", whatever is left of the body: the server does not
// wait for it (the read time-out is the default 30 s). A body that has
// arrived whole already is dropped and the connection serves the next
// request.
TEST(ServerFramingTest, AnUnreadBodyIsNotWaitedFor) {
  std::atomic<int> served{0};
  TestServer server([&](ResponseWriter& w, Request& r) {
    ++served;
    w.WriteHeader(r.Path() == "/next" ? 200 : 404);
  });
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool kept;
  } cases[] = {
      {"length, most of it to come",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\nab", false},
      {"chunked, most of it to come", kChunkedHead + "10000\r\nab", false},
      {"chunked, a size line to come", kChunkedHead + "1;" + std::string(100, 'e'), false},
      {"waiting for 100 Continue",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", false},
      {"length, all of it here",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + next, true},
      {"chunked, all of it here", kChunkedHead + "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n" + next, true},
  };
  for (const auto& c : cases) {
    served = 0;
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    const auto start = std::chrono::steady_clock::now();
    auto response = client.ReadResponse(5s);
    ASSERT_TRUE(response.has_value()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    EXPECT_EQ(StatusOf(*response), 404) << c.name << ": " << *response;
    EXPECT_EQ(response->find("100 Continue"), std::string::npos) << c.name;
    const bool closing = response->find("Connection: close") != std::string::npos;
    EXPECT_EQ(closing, !c.kept) << c.name;
    if (c.kept) {
      auto second = client.ReadResponse(5s);
      ASSERT_TRUE(second.has_value()) << c.name;
      EXPECT_EQ(StatusOf(*second), 200) << c.name;
    } else {
      EXPECT_TRUE(client.WaitClosed(5s)) << c.name;
    }
    EXPECT_EQ(served.load(), c.kept ? 2 : 1) << c.name;
  }
}

// A Transfer-Encoding other than "chunked" alone cannot frame a body: the
// request is refused and the connection closed, so that the request hidden
// in what would be its body is never served.
TEST(ServerFramingTest, TransferEncodingMustBeChunkedAlone) {
  std::atomic<int> hidden{0};
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/hidden") ++hidden;
    EchoLength(w, r);
  });
  const std::string smuggled = "GET /hidden HTTP/1.1\r\nHost: x\r\n\r\n";
  // A chunked body whose one chunk is the hidden request.
  const std::string chunked = (std::ostringstream() << std::hex << smuggled.size()).str() + "\r\n" +
                              smuggled + "\r\n0\r\n\r\n";
  auto request = [](const std::string& fields, const std::string& version = "1.1") {
    return "POST / HTTP/" + version + "\r\nHost: x\r\n" + fields + "\r\n";
  };
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 200: served as a chunked body
  } cases[] = {
      {"chunked", request("Transfer-Encoding: chunked\r\n") + chunked, 200},
      {"letter case and blanks", request("Transfer-Encoding:  ChunKed \r\n") + chunked, 200},
      {"chunked, gzip", request("Transfer-Encoding: chunked, gzip\r\n") + smuggled, 400},
      {"identity", request("Transfer-Encoding: identity\r\n") + smuggled, 400},
      {"empty", request("Transfer-Encoding: \r\n") + smuggled, 400},
      {"gzip with a length",
       request("Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) +
               "\r\n") +
           smuggled,
       400},
      {"chunked twice", request("Transfer-Encoding: chunked, chunked\r\n") + chunked, 400},
      {"chunked in two fields",
       request("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunked, 400},
      {"gzip, chunked", request("Transfer-Encoding: gzip, chunked\r\n") + chunked, 501},
      {"gzip then chunked in two fields",
       request("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + chunked, 501},
      {"chunked then a length",
       request("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + chunked, 400},
      {"a length then chunked",
       request("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + chunked, 400},
      {"HTTP/1.0 chunked", request("Transfer-Encoding: chunked\r\n", "1.0") + chunked, 400},
  };
  for (const auto& c : cases) {
    hidden = 0;
    RawClient client(server.Port());
    ASSERT_TRUE(client.Send(c.bytes)) << c.name;
    auto response = client.ReadResponse(5s);
    ASSERT_TRUE(response.has_value()) << c.name;
    EXPECT_EQ(StatusOf(*response), c.status) << c.name << ": " << *response;
    if (c.status != 200) {
      EXPECT_NE(response->find("Connection: close"), std::string::npos) << c.name;
      EXPECT_TRUE(client.WaitClosed()) << c.name;
    } else {
      EXPECT_EQ(BodyOf(*response), "got " + std::to_string(smuggled.size())) << c.name;
      // The hidden request was body: whatever follows is the next request.
      ASSERT_TRUE(client.Send("POST /after HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
      auto after = client.ReadResponse(5s);
      ASSERT_TRUE(after.has_value()) << c.name;
      EXPECT_EQ(StatusOf(*after), 200) << c.name;
    }
    EXPECT_EQ(hidden.load(), 0) << c.name;
  }
}

// A server capped at two connections, one of them held by a request whose
// handler waits until the end of the test; "/read" reads its body (the
// read's outcome is kept), every other path answers "served" unread.
class SlowBodyServer {
 public:
  explicit SlowBodyServer(std::uint64_t minBodyRate)
      : server_(
            [this](ResponseWriter& w, Request& r) {
              if (r.Path() == "/hold") {
                entered_.count_down();
                released_.wait();
              }
              if (r.Path() != "/read") return w.Write("served");
              auto body = r.ReadAllBody(64 << 20);
              std::lock_guard lock(mu_);
              outcome_ = body.ok() ? "got " + std::to_string(body->size()) : body.error().Error();
              w.Write(outcome_);
            },
            Capped(minBodyRate)) {
    held_ = std::async(std::launch::async, [this] { return Curl("POST", server_.URL("/hold")); });
    entered_.wait();
  }
  ~SlowBodyServer() {
    release_.set_value();
    held_.wait();
  }

  TestServer& server() { return server_; }
  std::string Outcome() {
    std::lock_guard lock(mu_);
    return outcome_;
  }

  static constexpr auto kGrace = 300ms;

 private:
  static ServerOptions Capped(std::uint64_t minBodyRate) {
    ServerOptions options;
    options.maxConnections = 2;
    options.minBodyRate = minBodyRate;
    options.slowBodyGrace = kGrace;
    options.slowBodyWindow = 500ms;
    return options;
  }

  std::latch entered_{1};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::mutex mu_;
  std::string outcome_;
  TestServer server_;
  std::future<testing::HttpResult> held_;
};

// At the cap, a connection whose handler waits for a body that arrives
// below the minimum rate gives way to a new connection once it is out of
// time: its handler's read fails and the connection closes while the new
// one is served. Without a minimum rate it keeps its place.
TEST(ServerFramingTest, ASlowBodyGivesWayAtTheCap) {
  const std::string head = "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";
  struct Case {
    const char* name;
    std::uint64_t minBodyRate;
    bool drip;  // a byte every 50 ms, else a few bytes and then nothing
    bool evicted;
  } cases[] = {
      {"silent body", 16 << 10, false, true},
      {"dripping body", 16 << 10, true, true},
      {"no minimum rate", 0, true, false},
  };
  for (const auto& c : cases) {
    SlowBodyServer held(c.minBodyRate);
    TestServer& server = held.server();
    RawClient slow(server.Port());
    ASSERT_TRUE(slow.Send(head + "abc")) << c.name;
    std::atomic<bool> stop{false};
    std::thread dripping([&] {
      while (c.drip && !stop.load() && slow.Send("x")) std::this_thread::sleep_for(50ms);
    });
    // Within its grace, the slow body keeps its place.
    EXPECT_EQ(Curl("POST", server.URL("/other")).status, 503) << c.name;
    std::this_thread::sleep_for(SlowBodyServer::kGrace + 200ms);
    auto fresh = Curl("POST", server.URL("/other"));
    stop = true;
    if (c.evicted) {
      EXPECT_EQ(fresh.body, "served") << c.name;
      EXPECT_TRUE(slow.WaitClosed(2s)) << c.name;
      EXPECT_EQ(slow.Leftover(), "") << c.name;  // the handler's answer is lost
      EXPECT_EQ(server.server().EvictedConnections(), 1u) << c.name;
      for (int i = 0; i < 100 && held.Outcome().empty(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(held.Outcome(), "http: request body too slow") << c.name;
    } else {
      EXPECT_EQ(fresh.status, 503) << c.name;
      EXPECT_EQ(server.server().EvictedConnections(), 0u) << c.name;
    }
    dripping.join();
  }
}

// A 4 MiB body sent in 64 KiB pieces with short pauses (far above the
// minimum rate, far below loopback speed) keeps its place at the cap while
// new connections keep arriving, and is served whole.
TEST(ServerFramingTest, AnUploadAtANormalRateKeepsItsPlace) {
  SlowBodyServer held(16 << 10);
  TestServer& server = held.server();
  constexpr std::size_t kBody = 4 << 20;
  RawClient upload(server.Port());
  ASSERT_TRUE(upload.Send(
      "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"));
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    const std::string piece(64 << 10, 'u');
    for (std::size_t sent = 0; sent < kBody; sent += piece.size()) {
      if (!upload.Send(piece)) break;
      std::this_thread::sleep_for(10ms);
    }
    sending = false;
  });
  // Each connection made while the upload is under way is refused: there is
  // nothing to take.
  int attempts = 0;
  int refused = 0;
  while (sending.load()) {
    ++attempts;
    refused += Curl("POST", server.URL("/other")).status == 503 ? 1 : 0;
    std::this_thread::sleep_for(20ms);
  }
  sender.join();
  auto answer = upload.ReadResponse(10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(BodyOf(*answer), "got " + std::to_string(kBody));
  EXPECT_GT(attempts, 5);
  EXPECT_EQ(refused, attempts);
  EXPECT_EQ(server.server().EvictedConnections(), 0u);
}

}  // namespace
}  // namespace tessaline::rest
