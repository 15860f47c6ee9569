#include "src/rest/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <latch>
#include <memory>

#include "tests/unit/rest/test_http.h"

namespace tessaline::rest {
namespace {

using namespace std::chrono_literals;
using testing::BodyOf;
using testing::Curl;
using testing::EchoLength;
using testing::HttpResult;
using testing::RawClient;
using testing::StatusOf;
using testing::TestServer;

ServerOptions ShortTimeouts() {
  ServerOptions options;
  options.readTimeout = 300ms;
  options.writeTimeout = 900ms;  // longer than the read time-out, as in service
  options.idleTimeout = 300ms;
  return options;
}

TEST(ServerTest, ServesKeepAliveAndPipelinedRequestsInOrder) {
  TestServer server([](ResponseWriter& w, Request& r) { w.Write(r.Path()); });
  RawClient client(server.Port());
  ASSERT_TRUE(
      client.Send("POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                  "POST /two HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                  "POST /three HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const char* want : {"/one", "/two", "/three"}) {
    auto response = client.ReadResponse();
    ASSERT_TRUE(response.has_value()) << want;
    EXPECT_EQ(StatusOf(*response), 200);
    EXPECT_EQ(BodyOf(*response), want);
  }
}

TEST(ServerTest, BodiesReachTheHandlerWhateverTheirFraming) {
  TestServer server(EchoLength);
  const std::string big(3 << 20, 'x');
  // A large body with "Expect: 100-continue": curl waits for the interim answer.
  auto r = Curl("POST", server.URL("/"), big, {"Expect: 100-continue"});
  EXPECT_EQ(r.body, "got " + std::to_string(big.size()));
  // A chunked body.
  r = Curl("POST", server.URL("/"), big, {"Transfer-Encoding: chunked"});
  EXPECT_EQ(r.body, "got " + std::to_string(big.size()));
}

TEST(ServerTest, MalformedRequestsGetACodedAnswerAndTheConnectionCloses) {
  TestServer server(EchoLength);
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"garbage line", "HELLO\r\n\r\n", 400},
      {"no version", "POST /\r\n\r\n", 400},
      {"bad version", "POST / HTTP/x.y\r\nHost: x\r\n\r\n", 400},
      {"http/2.0", "POST / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"http/1.2", "POST / HTTP/1.2\r\nHost: x\r\n\r\n", 400},
      {"relative target", "POST api/v1 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad escape", "POST /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no host", "POST / HTTP/1.1\r\n\r\n", 400},
      {"field without colon", "POST / HTTP/1.1\r\nHost: x\r\nBroken\r\n\r\n", 400},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawClient client(server.Port());
    client.Send(c.bytes);
    auto response = client.ReadResponse();
    ASSERT_TRUE(response.has_value()) << c.name;
    EXPECT_EQ(StatusOf(*response), c.status) << c.name << ": " << *response;
    EXPECT_NE(response->find("Connection: close"), std::string::npos) << c.name;
    EXPECT_TRUE(client.WaitClosed()) << c.name;
  }
}

TEST(ServerTest, MalformedChunkedBodyFailsTheHandlersRead) {
  TestServer server(EchoLength);
  RawClient client(server.Port());
  client.Send(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n");
  auto response = client.ReadResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(StatusOf(*response), 400);
  EXPECT_TRUE(client.WaitClosed());
}

TEST(ServerTest, HeaderSizeLimits) {
  TestServer server(EchoLength);
  auto fields = [](int count, std::size_t size) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      text += "X-F" + std::to_string(i) + ": " + std::string(size, 'a') + "\r\n";
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string fields;
    int status;
  } cases[] = {
      {"a full MiB in fields of 50 KiB", fields(20, 50 << 10), 200},
      {"past the MiB", fields(21, 50 << 10), 431},
      {"one field over 64 KiB", fields(1, 70 << 10), 431},
  };
  for (const auto& c : cases) {
    RawClient client(server.Port());
    EXPECT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n")) << c.name;
    auto response = client.ReadResponse();
    ASSERT_TRUE(response.has_value()) << c.name;
    EXPECT_EQ(StatusOf(*response), c.status) << c.name;
    if (c.status == 431) {
      EXPECT_EQ(BodyOf(*response), "431 Request Header Fields Too Large");
      EXPECT_TRUE(client.WaitClosed()) << c.name;
    }
  }
}

TEST(ServerTest, BodyLongerThanAnnouncedLeavesGarbageThatIsRefused) {
  TestServer server(EchoLength);
  RawClient client(server.Port());
  client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcdef\r\n\r\n");
  auto first = client.ReadResponse();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(BodyOf(*first), "got 3");
  auto second = client.ReadResponse();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(StatusOf(*second), 400);
  EXPECT_TRUE(client.WaitClosed());
}

TEST(ServerTest, TricklingPastTheReadTimeoutEndsTheRequest) {
  TestServer server(EchoLength, ShortTimeouts());
  // Headers never finished: the connection is closed without an answer.
  RawClient headers(server.Port());
  headers.Send("POST / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(headers.WaitClosed());
  EXPECT_EQ(headers.Leftover(), "");

  // A body shorter than announced: the handler's read fails with the time-out.
  RawClient body(server.Port());
  body.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  auto response = body.ReadResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(StatusOf(*response), 400);
  EXPECT_EQ(BodyOf(*response), "i/o timeout");
  EXPECT_TRUE(body.WaitClosed());
}

TEST(ServerTest, UnreadShortBodyClosesTheConnectionAfterTheAnswer) {
  TestServer server([](ResponseWriter& w, Request&) { w.WriteHeader(200); }, ShortTimeouts());
  RawClient client(server.Port());
  client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  auto response = client.ReadResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(StatusOf(*response), 200);
  EXPECT_NE(response->find("Connection: close"), std::string::npos);
  EXPECT_TRUE(client.WaitClosed());
}

TEST(ServerTest, IdleKeepAliveConnectionIsClosedAfterTheIdleTimeout) {
  TestServer server(EchoLength, ShortTimeouts());
  RawClient client(server.Port());
  client.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(client.ReadResponse().has_value());
  EXPECT_TRUE(client.WaitClosed());
  // A silent new connection is closed too.
  RawClient silent(server.Port());
  EXPECT_TRUE(silent.WaitClosed());
}

TEST(ServerTest, ClientGoneMidBodyFailsTheReadAndTheServerCarriesOn) {
  std::promise<std::string> seen;
  TestServer server([&](ResponseWriter& w, Request& r) {
    auto body = r.ReadAllBody(1 << 20);
    if (r.Path() == "/cut") seen.set_value(body.ok() ? "ok" : body.error().Error());
    w.WriteHeader(200);
  });
  {
    RawClient client(server.Port());
    client.Send("POST /cut HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  }
  EXPECT_EQ(seen.get_future().get(), "unexpected EOF");
  EXPECT_EQ(Curl("POST", server.URL("/")).status, 200);
}

TEST(ServerTest, ResponseLateForTheWriteTimeoutLosesTheConnection) {
  ServerOptions options = ShortTimeouts();
  TestServer server(
      [&](ResponseWriter& w, Request&) {
        // Finish after the write deadline, counted from the end of the headers.
        std::this_thread::sleep_for(options.writeTimeout + 200ms);
        w.Write("late");
      },
      options);
  RawClient client(server.Port());
  client.Send("POST / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(client.ReadResponse().has_value());
  EXPECT_TRUE(client.WaitClosed());
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForRequestsInProgress) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto server = std::make_unique<TestServer>([&](ResponseWriter& w, Request& r) {
    if (r.Path() == "/slow") {
      entered.count_down();
      released.wait();
    }
    w.Write("done");
  });
  const auto port = server->Port();
  RawClient idle(port);
  idle.Send("POST /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadResponse().has_value());
  RawClient busy(port);
  busy.Send("POST /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.wait();

  auto stopped = std::async(std::launch::async, [&] { return server->Stop(); });
  EXPECT_TRUE(idle.WaitClosed());
  // New connections are refused once the listener has closed; the request in
  // progress holds the shutdown.
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  EXPECT_NE(Curl("POST", "http://127.0.0.1:" + std::to_string(port) + "/fast").error, "");

  release.set_value();
  auto response = busy.ReadResponse();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(BodyOf(*response), "done");
  EXPECT_NE(response->find("Connection: close"), std::string::npos);
  EXPECT_EQ(stopped.get(), "server closed");
  EXPECT_TRUE(busy.WaitClosed());
}

// Past the connection cap a connection gets no thread: it is answered 503
// with the configured body and closed, even while it is still sending a large
// body; a place that frees up is taken by the next connection.
TEST(ServerTest, ConnectionsOverTheCapAreAnswered503AndClosed) {
  std::latch entered(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  ServerOptions options;
  options.maxConnections = 2;
  options.busyBody = "full\n";
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/hold") {
          entered.count_down();
          released.wait();
        }
        w.Write("served");
      },
      options);
  std::vector<std::future<HttpResult>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(
        std::async(std::launch::async, [&] { return Curl("POST", server.URL("/hold")); }));
  }
  entered.wait();

  const std::string big(4 << 20, 'x');
  for (const std::string& body : {std::string(), big}) {
    auto refused = Curl("POST", server.URL("/other"), body);
    EXPECT_EQ(refused.status, 503) << body.size() << " " << refused.error;
    EXPECT_EQ(refused.body, "full\n");
    EXPECT_EQ(refused.Header("Retry-After"), "1");
    EXPECT_EQ(refused.Header("Connection"), "close");
  }
  EXPECT_EQ(server.server().RefusedConnections(), 2u);

  release.set_value();
  for (auto& f : held) EXPECT_EQ(f.get().body, "served");
  // The held connections end once answered; then a new one is served.
  HttpResult again;
  for (int attempt = 0; attempt < 100; ++attempt) {
    again = Curl("POST", server.URL("/other"));
    if (again.status == 200) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(again.body, "served");
}

// A server capped at three connections, one of them taken by a request
// that its handler holds until Release; other paths answer "served".
class HeldRequestServer {
 public:
  // With the graces of a head begun and stopped, and of a connection that
  // sent nothing.
  HeldRequestServer(std::chrono::milliseconds stalledHead, std::chrono::milliseconds idle)
      : server_(
            [this](ResponseWriter& w, Request& r) {
              if (r.Path() == "/hold") {
                entered_.count_down();
                released_.wait();
              }
              w.Write("served");
            },
            Capped(stalledHead, idle)) {
    held_ = std::async(std::launch::async, [this] { return Curl("POST", server_.URL("/hold")); });
    entered_.wait();
  }
  ~HeldRequestServer() { Release(); }

  TestServer& server() { return server_; }
  // Waits (up to 2 s) until `n` connections are open; the number open then.
  std::size_t Settle(std::size_t n) {
    for (int i = 0; i < 200 && server_.server().Connections().size() != n; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return server_.server().Connections().size();
  }
  // Lets the held request finish; its answer.
  HttpResult Release() {
    if (!releasedOnce_) {
      releasedOnce_ = true;
      release_.set_value();
      answer_ = held_.get();
    }
    return answer_;
  }

 private:
  static ServerOptions Capped(std::chrono::milliseconds stalledHead,
                              std::chrono::milliseconds idle) {
    ServerOptions options;
    options.maxConnections = 3;
    options.stalledHeadEviction = stalledHead;
    options.idleEviction = idle;
    return options;
  }

  std::latch entered_{1};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  TestServer server_;
  std::future<HttpResult> held_;
  bool releasedOnce_ = false;
  HttpResult answer_;
};

// Connections that hold their place without a whole request head (a head
// sent a byte at a time, or nothing at all) give way to a new connection at
// the cap once they have stalled long enough; connections whose request is
// in the handler never do.
TEST(ServerTest, StalledHeadsGiveWayToNewConnectionsAtTheCap) {
  HeldRequestServer held(300ms, 300ms);
  TestServer& server = held.server();
  RawClient partial(server.Port());
  ASSERT_TRUE(partial.Send("POST / HTTP/1.1\r\nHost: x\r\nX-Slow: a"));
  // The partial head has begun (its stall is counted from then) before the
  // silent connection opens.
  std::this_thread::sleep_for(100ms);
  RawClient silent(server.Port());

  // Not yet stalled long enough: the cap refuses.
  EXPECT_EQ(Curl("POST", server.URL("/other")).status, 503);
  std::this_thread::sleep_for(500ms);
  // Stalled: a new connection takes the place of the one stalled longest
  // (the partial head, older than the silent one).
  EXPECT_EQ(Curl("POST", server.URL("/other")).body, "served");
  EXPECT_TRUE(partial.WaitClosed(2s));
  EXPECT_EQ(partial.Leftover(), "");
  ASSERT_EQ(held.Settle(2), 2u);  // the held request and the silent connection
  // A fresh connection is not taken: the next one takes the silent one's place.
  RawClient fresh(server.Port());
  ASSERT_EQ(held.Settle(3), 3u);
  EXPECT_EQ(Curl("POST", server.URL("/other")).body, "served");
  EXPECT_TRUE(silent.WaitClosed(2s));
  EXPECT_EQ(server.server().EvictedConnections(), 2u);
  EXPECT_TRUE(fresh.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = fresh.ReadResponse();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(BodyOf(*answer), "served");
  EXPECT_EQ(held.Release().body, "served");
}

// A head that began and stopped is taken after its short grace, while a
// connection that has sent nothing yet (a busy client may connect well
// before it writes) keeps its place for the longer one.
TEST(ServerTest, AStalledHeadGoesBeforeAConnectionThatSentNothing) {
  HeldRequestServer held(50ms, 1h);
  TestServer& server = held.server();
  RawClient silent(server.Port());
  std::this_thread::sleep_for(100ms);
  RawClient partial(server.Port());
  ASSERT_TRUE(partial.Send("POST / HTTP/1.1\r\nHost: x\r\nX-Slow: a"));
  std::this_thread::sleep_for(300ms);

  EXPECT_EQ(Curl("POST", server.URL("/other")).body, "served");
  EXPECT_TRUE(partial.WaitClosed(2s));
  ASSERT_EQ(held.Settle(2), 2u);  // the held request and the silent one
  RawClient fresh(server.Port());
  ASSERT_EQ(held.Settle(3), 3u);
  // Silent connections, the older one too, are within their grace: none is
  // taken.
  EXPECT_EQ(Curl("POST", server.URL("/other")).status, 503);
  EXPECT_EQ(server.server().EvictedConnections(), 1u);
  EXPECT_TRUE(silent.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = silent.ReadResponse();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(BodyOf(*answer), "served");
  EXPECT_EQ(held.Release().body, "served");
}

// The threads of this process.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// A connection gets its thread once its first request head is whole:
// clients that connect and send nothing, or part of a head, hold none (a
// slow-head attack costs sockets, not threads), and each of them is served
// once its head is complete, wherever it was cut.
TEST(ServerTest, ConnectionsWithoutAWholeHeadHoldNoThread) {
  TestServer server(EchoLength);
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
  constexpr std::size_t kClients = 40;
  const std::size_t before = ThreadCount();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.Port()));
    // Half of them send nothing; the others stop part-way through the head.
    if (i % 2 == 1) {
      ASSERT_TRUE(clients.back()->Send(head.substr(0, i)));
    }
  }
  for (int i = 0; i < 200 && server.server().Connections().size() != kClients; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server.server().Connections().size(), kClients);
  EXPECT_LT(ThreadCount(), before + 4);

  for (std::size_t i = 0; i < kClients; ++i) {
    const std::size_t sent = i % 2 == 1 ? i : 0;
    ASSERT_TRUE(clients[i]->Send(head.substr(sent) + "abc")) << i;
    auto answer = clients[i]->ReadResponse();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(BodyOf(*answer), "got 3") << i;
  }
}

TEST(ServerTest, ListenFailureNamesTheReason) {
  TestServer first([](ResponseWriter&, Request&) {});
  ServerOptions options;
  options.address = "127.0.0.1";
  options.port = std::to_string(first.Port());
  Server second(options, [](ResponseWriter&, Request&) {});
  auto status = second.Listen();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().Error().find("Address already in use"), std::string::npos)
      << status.error().Error();
}

}  // namespace
}  // namespace tessaline::rest
