// The HTTP layer under the S3 provider, against the real store and the fault
// proxy: kept-alive connections, deadlines, cancellation, retries, proxies
// from the environment.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/context.h"
#include "src/providers/s3/errors.h"
#include "src/providers/s3/s3_connecter.h"
#include "src/providers/s3/s3_object.h"
#include "tests/integration/providers/s3_env.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::providers::s3 {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using providers::testing::ClosedPort;
using providers::testing::LogCapture;
using providers::testing::Pattern;
using providers::testing::S3Peer;
using providers::testing::ScopedEnv;
using providers::testing::UniqueName;
using tessaline::testing::HttpAnswer;
using tessaline::testing::S3ErrorAnswer;
using tessaline::testing::TcpProxy;
using Clock = std::chrono::steady_clock;

// Fixture for tests that mostly place a TcpProxy between a connector and the store. They share the
// bucket the peer script made, so objects get unique keys and each test deletes its own. Each test
// makes its own connectors, which keeps the connection counts separate.
class S3FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = S3Peer::Load();
    if (!peer_) GTEST_SKIP() << "S3 peer not running (tests/peers/s3.sh start)";
    bucket_ = peer_->bucket;
  }

  // Reads the environment each time a connector is made, so a test that changes proxy variables
  // must do so first. A failure is recorded without ending the test, and null is returned.
  std::shared_ptr<S3Connecter> Connector(const std::string& endpoint) {
    const Credentials c = peer_->Creds();
    auto connector = S3Connecter::InitializeS3Connector(endpoint, peer_->region, bucket_, &c,
                                                        StoreEndpoints::FromEnvironment());
    EXPECT_TRUE(connector.ok());
    return connector.ok() ? *connector : nullptr;
  }

  Context ctx_;
  std::optional<S3Peer> peer_;
  std::string bucket_;
};

// A warm connector sends every object over the connection it has: one TCP
// connection for the whole sequence, as both the client and the proxy count.
TEST_F(S3FaultsTest, WarmConnectorReusesItsConnection) {
  TcpProxy proxy("127.0.0.1", peer_->port);
  auto connector = Connector(proxy.Url());
  const auto data = Pattern(256 * 1024, 3);
  // Twenty rounds of four requests make 80 requests. If a single reply left its connection
  // unusable, the counts below would go above one.
  for (int i = 0; i < 20; ++i) {
    const std::string key = UniqueName("warm");
    ASSERT_TRUE(connector->UploadObject(ctx_, bucket_, key, data).ok());
    auto got = connector->DownloadObject(ctx_, bucket_, key, "c", data.size());
    ASSERT_TRUE(got.ok()) << got.error().Error();
    ASSERT_EQ(connector->IsObjectExists(ctx_, bucket_, key).text, "Found");
    ASSERT_TRUE(connector->DeleteObject(ctx_, bucket_, key).ok());
  }
  EXPECT_EQ(connector->S3().ConnectionsOpened(), 1);
  EXPECT_EQ(proxy.Accepts(), 1);
}

// Concurrent callers each hold a connection; they are kept and reused, so
// the count stays at the number of callers however many objects they move.
TEST_F(S3FaultsTest, ConcurrentCallersKeepOneConnectionEach) {
  TcpProxy proxy("127.0.0.1", peer_->port);
  auto connector = Connector(proxy.Url());
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads start. The rest is
    // captured by reference, which holds because all threads are joined before those objects go
    // away. Failures are counted rather than asserted, as an ASSERT here would leave only the
    // lambda.
    threads.emplace_back([&, t] {
      const auto data = Pattern(64 * 1024, static_cast<unsigned>(t));
      for (int i = 0; i < 10; ++i) {
        const std::string key = UniqueName("conc");
        if (!connector->UploadObject(ctx_, bucket_, key, data).ok()) failures++;
        if (!connector->DownloadObject(ctx_, bucket_, key, "c", data.size()).ok()) failures++;
        if (!connector->DeleteObject(ctx_, bucket_, key).ok()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // An upper bound, not an exact count: callers that happen not to overlap can share an idle
  // connection, so fewer than four is also right.
  EXPECT_LE(connector->S3().ConnectionsOpened(), kThreads);
  EXPECT_LE(proxy.Accepts(), kThreads);
}

TEST_F(S3FaultsTest, StoreThatNeverAnswersEndsAtTheDeadline) {
  TcpProxy proxy("127.0.0.1", 0);
  // One hang for each case below. A request that ran into its deadline is not tried again, so each
  // case uses up exactly one.
  proxy.Script({TcpProxy::Hang(), TcpProxy::Hang(), TcpProxy::Hang()});
  auto connector = Connector(proxy.Url());
  struct Case {
    const char* name;
    std::function<platform::Status()> run;
    const char* line;
  };
  const Case cases[] = {
      {"delete", [&] { return connector->DeleteObjectWithTimeOut(ctx_, 1s, bucket_, "k"); },
       "DeleteObject request's context canceled, RequestCanceled: request context canceled, "
       "context deadline exceeded"},
      {"exists",
       [&] { return connector->IsObjectExistsWithTimeOut(ctx_, 1s, bucket_, "k").status; },
       "IsObjectExists request's context canceled, RequestCanceled"},
      {"ping",
       [&]() -> platform::Status {
         // The ping returns a value on success, so its result is reduced to a Status to fit the
         // table.
         auto r = connector->PingWithTimeOut(ctx_, 1s);
         if (r.ok()) return platform::Ok();
         return r.error();
       },
       "Ping request's context canceled, RequestCanceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one.
    LogCapture log;
    const auto start = Clock::now();
    platform::Status s = c.run();
    const auto took = Clock::now() - start;
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(StoreErrorCode(s.error()), kErrRequestCanceled) << s.error().Error();
    // Not before the deadline, give or take the millisecond that the
    // transfer's timer rounds the deadline to.
    EXPECT_GE(took, 1s - 5ms);
    // A loose bound that leaves room for slow machines while still showing that the call did not
    // hang.
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(log.Has(c.line)) << log.Dump();
  }
}

TEST_F(S3FaultsTest, CancelStopsAHangingRequestAtOnce) {
  TcpProxy proxy("127.0.0.1", 0);
  proxy.Script({TcpProxy::Hang()});
  auto connector = Connector(proxy.Url());
  Context ctx = Context().WithCancel();
  // The call blocks, so it runs on its own thread. Its 600 s deadline is far beyond the 30 s bound
  // below, so only the cancel can end it in time.
  auto result = std::async(std::launch::async, [&] {
    return connector->DeleteObjectWithTimeOut(ctx, 600s, bucket_, "k");
  });
  while (proxy.Accepts() == 0) std::this_thread::sleep_for(10ms);
  // The clock starts once the proxy has accepted the connection, so the cancel meets a request
  // that is under way and not one still to be sent.
  const auto start = Clock::now();
  ctx.Cancel();
  platform::Status s = result.get();
  EXPECT_LT(Clock::now() - start, 30s);
  ASSERT_FALSE(s.ok());
  // The code is the same as for a passed deadline; only the ending tells them apart, "context
  // canceled" here against "context deadline exceeded".
  EXPECT_EQ(s.error().Error(), "RequestCanceled: request context canceled, context canceled");
}

TEST_F(S3FaultsTest, TransientAnswersAreRetriedUntilSuccess) {
  struct Case {
    const char* name;
    std::vector<TcpProxy::Action> script;
  };
  const Case cases[] = {
      {"throttled then success", {TcpProxy::Canned(S3ErrorAnswer(503, "SlowDown"))}},
      {"429 then success", {TcpProxy::Canned(HttpAnswer(429, {}, ""))}},
      {"three transient answers then success",
       {TcpProxy::Canned(S3ErrorAnswer(500, "InternalError")),
        TcpProxy::Canned(S3ErrorAnswer(503, "ServiceUnavailable")),
        TcpProxy::Canned(HttpAnswer(502, {}, ""))}},
      {"connection cut then success", {TcpProxy::CloseAtOnce()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This proxy has the real store behind it: when the script runs out, the next try is passed on
    // and succeeds.
    TcpProxy proxy("127.0.0.1", peer_->port);
    proxy.Script(c.script);
    auto connector = Connector(proxy.Url());
    const std::string key = UniqueName("retry");
    const auto data = Pattern(5000, 9);
    LogCapture log;
    platform::Status s = connector->UploadObject(ctx_, bucket_, key, data);
    ASSERT_TRUE(s.ok()) << s.error().Error();
    // Each scripted action takes a connection of its own, and the try that succeeds takes one
    // more. Three transient answers thus give four connections, which is also the limit on tries.
    EXPECT_EQ(proxy.Accepts(), static_cast<int>(c.script.size()) + 1);
    EXPECT_TRUE(log.Has("retrying in")) << log.Dump();
    auto got = connector->DownloadObject(ctx_, bucket_, key, "c", data.size());
    ASSERT_TRUE(got.ok());
    // The matching checksum shows that the successful try sent the whole body again from its
    // start.
    EXPECT_EQ(got->checksum, Md5Base64(data));
    (void)connector->DeleteObject(ctx_, bucket_, key);
  }
}

// A batch delete answered 200 can still name keys the store kept; the batch
// then fails, naming the first of them, and a whole answer succeeds.
TEST_F(S3FaultsTest, BatchDeleteFailsOnTheKeysTheStoreKept) {
  const std::string head =
      R"(<?xml version="1.0" encoding="UTF-8"?><DeleteResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)";
  // The error takes its code and message from the first kept key and counts all kept ones. Of the
  // keys a and b sent below, refusing only b gives "1 of 2 keys not deleted, first b".
  struct Case {
    const char* name;
    std::string body;
    std::string code;  // "" for success
    std::string message;
  } cases[] = {
      {"all deleted",
       head + "<Deleted><Key>a</Key></Deleted><Deleted><Key>b</Key></Deleted>" + "</DeleteResult>",
       "", ""},
      {"one kept",
       head + "<Deleted><Key>a</Key></Deleted><Error><Key>b</Key><Code>AccessDenied" +
           "</Code><Message>Access Denied</Message></Error></DeleteResult>",
       "AccessDenied", "1 of 2 keys not deleted, first b: Access Denied"},
      {"both kept",
       head + "<Error><Key>a</Key><Code>InternalError</Code><Message>boom</Message>" +
           "</Error><Error><Key>b</Key><Code>InternalError</Code><Message>boom" +
           "</Message></Error></DeleteResult>",
       "InternalError", "2 of 2 keys not deleted, first a: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpProxy proxy("127.0.0.1", 0);
    proxy.Script(
        {TcpProxy::Canned(HttpAnswer(200, {{"Content-Type", "application/xml"}}, c.body))});
    auto connector = Connector(proxy.Url());
    // The number of keys passed here is the "of 2" in the expected messages.
    platform::Status s = connector->DeleteObjects(ctx_, bucket_, {"a", "b"});
    if (c.code.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().Error();
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(StoreErrorCode(s.error()), c.code) << s.error().Error();
    EXPECT_NE(s.error().Error().find(c.message), std::string::npos) << s.error().Error();
  }
}

TEST_F(S3FaultsTest, RetriesStopAtFinalAnswersAndAfterFourTries) {
  TcpProxy proxy("127.0.0.1", 0);
  // A single scripted answer is enough, because a 403 is final; the accept count of one confirms
  // that no second try was made.
  proxy.Script({TcpProxy::Canned(S3ErrorAnswer(403, "AccessDenied"))});
  auto connector = Connector(proxy.Url());
  platform::Status denied = connector->DeleteObject(ctx_, bucket_, "k");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(StoreErrorCode(denied.error()), "AccessDenied");
  EXPECT_EQ(proxy.Accepts(), 1);

  TcpProxy busy("127.0.0.1", peer_->port);
  // Exactly four failures, with the real store behind them. A fifth try would reach the store,
  // where deleting a key that does not exist succeeds, so the error below proves that the client
  // stopped at four.
  std::vector<TcpProxy::Action> script(4, TcpProxy::Canned(S3ErrorAnswer(503, "InternalError")));
  busy.Script(script);
  auto busyConnector = Connector(busy.Url());
  platform::Status s = busyConnector->DeleteObject(ctx_, bucket_, "k");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(StoreErrorCode(s.error()), "InternalError");
  EXPECT_EQ(busy.Accepts(), 4);
}

// The retries share the operation's deadline: a store that keeps throttling
// is given up on when the deadline leaves no room for the next wait.
TEST_F(S3FaultsTest, DeadlineBoundsTheRetries) {
  TcpProxy proxy("127.0.0.1", 0);
  // More answers than can be used, so the store never stops throttling and the script's end cannot
  // end the test.
  std::vector<TcpProxy::Action> script(10, TcpProxy::Canned(S3ErrorAnswer(503, "SlowDown")));
  proxy.Script(script);
  auto connector = Connector(proxy.Url());
  const auto start = Clock::now();
  platform::Status s = connector->DeleteObjectWithTimeOut(ctx_, 1200ms, bucket_, "k");
  const auto took = Clock::now() - start;
  ASSERT_FALSE(s.ok());
  const std::string code = StoreErrorCode(s.error());
  // Both endings are valid: the store's last answer if the client gives up before a wait that does
  // not fit, or a cancellation if the deadline passes first.
  EXPECT_TRUE(code == "SlowDown" || code == kErrRequestCanceled) << s.error().Error();
  // Throttled waits are 0.5-1 s, then 1-2 s: at most three tries fit.
  EXPECT_LE(proxy.Accepts(), 3);
  EXPECT_LT(took, 10s);
}

TEST_F(S3FaultsTest, StoppedStoreIsARequestError) {
  // Nothing listens on this port, so connecting fails at once and the tries fit well within the 20
  // s.
  auto connector = Connector("http://127.0.0.1:" + std::to_string(ClosedPort()));
  LogCapture log;
  auto r = connector->PingWithTimeOut(ctx_, 20s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(StoreErrorCode(r.error()), kErrRequestError) << r.error().Error();
  // Refused connections are retried: the log shows the tries.
  EXPECT_TRUE(log.Has("try 1 of 4 failed (connect")) << log.Dump();
  EXPECT_TRUE(log.Has("try 3 of 4 failed (connect")) << log.Dump();
}

// HTTP_PROXY carries plain requests to a non-loopback host; loopback hosts
// are always reached directly.
TEST_F(S3FaultsTest, ProxyFromTheEnvironment) {
  // The relay to the store plays the part of the HTTP proxy, so its accept count tells which
  // requests went through it.
  TcpProxy forward("127.0.0.1", peer_->port);
  ScopedEnv proxyVar("HTTP_PROXY", forward.Url());
  // Both spellings are cleared, so settings from the shell that runs the tests cannot change the
  // route. Each ScopedEnv puts its variable back at the end of the scope.
  ScopedEnv lower("http_proxy", std::nullopt);
  ScopedEnv noProxy("NO_PROXY", std::nullopt);
  ScopedEnv noProxyLower("no_proxy", std::nullopt);
  // The host name never resolves: only the proxy can carry the request.
  auto viaProxy = Connector("http://s3-store.invalid:" + std::to_string(peer_->port));
  const std::string key = UniqueName("proxied");
  const auto data = Pattern(3000, 4);
  platform::Status s = viaProxy->UploadObject(ctx_, bucket_, key, data);
  ASSERT_TRUE(s.ok()) << s.error().Error();
  EXPECT_EQ(forward.Accepts(), 1);

  // HTTP_PROXY is still set, but the peer has a loopback address, so the count stays at one.
  // Finding the object here also shows that the proxied upload reached the same store.
  auto direct = Connector(peer_->endpoint);
  auto got = direct->DownloadObject(ctx_, bucket_, key, "c", data.size());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(forward.Accepts(), 1);
  (void)direct->DeleteObject(ctx_, bucket_, key);

  {
    // With the host exempt, the client has to resolve the name itself, and names under .invalid
    // never resolve. The request error together with the unchanged count shows that the proxy was
    // not used.
    ScopedEnv exempt("NO_PROXY", "s3-store.invalid");
    auto exempted = Connector("http://s3-store.invalid:" + std::to_string(peer_->port));
    auto r = exempted->PingWithTimeOut(ctx_, 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(StoreErrorCode(r.error()), kErrRequestError);
    EXPECT_EQ(forward.Accepts(), 1);
  }
}

// An account without a URI reaches Amazon's endpoint of its region over
// TLS; through an HTTPS proxy that shows as the tunnel request, without
// leaving the machine.
TEST_F(S3FaultsTest, EmptyUriUsesTheRegionsAmazonEndpoint) {
  TcpProxy proxy("127.0.0.1", 0);
  // Refusing the tunnel with a 403 ends the attempt before any TLS handshake, so the CONNECT line
  // is all that is sent.
  proxy.Script({TcpProxy::Canned(HttpAnswer(403, {}, ""))});
  ScopedEnv https("HTTPS_PROXY", proxy.Url());
  ScopedEnv lower("https_proxy", std::nullopt);
  ScopedEnv noProxy("NO_PROXY", std::nullopt);
  const Credentials creds = peer_->Creds();
  // The empty URI leaves the region as the only source of the host name: eu-west-1 gives
  // s3.eu-west-1.amazonaws.com, with port 443 for TLS.
  auto connector = S3Connecter::InitializeS3Connector("", "eu-west-1", "b", &creds,
                                                      StoreEndpoints::FromEnvironment());
  ASSERT_TRUE(connector.ok());
  auto r = (*connector)->PingWithTimeOut(ctx_, 10s);
  ASSERT_FALSE(r.ok());
  const auto requests = proxy.CannedRequests();
  // Fatal, because the next check reads the first request.
  ASSERT_FALSE(requests.empty());
  // rfind with position 0 can match only at the start, so this checks that the request begins with
  // the CONNECT line.
  EXPECT_EQ(requests[0].rfind("CONNECT s3.eu-west-1.amazonaws.com:443 HTTP/1.1", 0), 0u)
      << requests[0];
}

}  // namespace
}  // namespace tessaline::providers::s3
