// The ZooKeeper wire client against the real server of tests/peers/zookeeper.sh,
// plain and TLS, with a fault proxy for cut connections and a private server
// for a restart in the middle of a session.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "src/platform/zk/client.h"
#include "tests/integration/czk/zk_server.h"
#include "tests/support/peers_env.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::platform::zk {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::ReadPeerEnv;

// The process id separates test processes running at the same time, and the random number
// separates repeated calls and runs, so node paths and temporary directories do not collide.
// "zkclient" becomes something like "zkclient-4711-90210".
std::string UniqueName(const std::string& stem) {
  std::random_device rd;
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

// Deletes `path` and everything below it.
void DeleteTree(Client& client, const std::string& path) {
  // A node that does not exist ends the recursion here, so cleaning up after a test that never
  // created its root is harmless.
  auto children = client.Children(path);
  if (!children.ok()) return;
  // Children go first because ZooKeeper refuses to delete a node that still has any. The version
  // -1 in the delete below matches whatever version the node has.
  for (const auto& child : *children) DeleteTree(client, path + "/" + child);
  (void)client.Delete(path, -1);
}

// Builds a client context that trusts only `ca` and presents `cert` with `key`. Load failures are
// EXPECTs because ASSERT cannot be used in a function that returns a value. The caller must keep
// the result alive as long as a dialer may run, since the dialers here capture it by reference and
// pass on the raw pointer.
SSLCtxPtr ClientContext(const std::string& ca, const std::string& cert, const std::string& key) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // OpenSSL clients do not reject an unverified server certificate by default. This mode makes the
  // handshake fail, and the null callback leaves the verdict to OpenSSL.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr), 1);
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()), 1);
  // Loaded after the certificate, so that OpenSSL also reports a key that does not belong to it.
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
  return ctx;
}

// Gives each test a node path of its own on the shared server and clients that hold the digest
// credential. `root_` is only a name until a test creates the node; TearDown removes whatever
// ended up below it.
class ZkClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = ReadPeerEnv("zookeeper");
    if (env_.empty()) GTEST_SKIP() << "ZooKeeper peer not started";
    user_ = env_["ZK_DIGEST_USER"];
    password_ = env_["ZK_DIGEST_PASSWORD"];
    root_ = "/" + UniqueName("zkclient");
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp has skipped, and then there is no server to clean
    // up.
    if (env_.empty()) return;
    // A fresh connection, because the test's own client may be closed, cut off or already
    // destroyed. It needs the credential to list nodes created with Acl().
    auto c = Connect({env_["ZK_URI"]});
    if (c) DeleteTree(*c, root_);
  }

  // For connections that are expected to work: a failure is recorded and null returned, so callers
  // check the pointer before using it. Tests that expect a refusal call Client::Connect directly.
  // With `auth` false the session carries no credential.
  std::unique_ptr<Client> Connect(std::vector<std::string> servers, Options options = {},
                                  bool auth = true) {
    auto c = Client::Connect(std::move(servers), std::move(options));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Error());
    if (!c.ok()) return nullptr;
    if (auth) {
      auto s = (*c)->AddAuth("digest", user_ + ":" + password_);
      EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Error());
    }
    return std::move(*c);
  }

  // Built from the same user and password that Connect() adds, so its default sessions can use
  // these nodes and those opened with `auth` false cannot.
  std::vector<ACL> Acl() const { return DigestACL(user_, password_); }

  std::map<std::string, std::string> env_;
  std::string user_, password_, root_;
};

TEST_F(ZkClientTest, NodeLifecycleOverPlainTCP) {
  auto c = Connect({env_["ZK_URI"]});
  ASSERT_TRUE(c);
  EXPECT_GE(c->NegotiatedTimeout(), std::chrono::milliseconds(1000));
  EXPECT_NE(c->SessionId(), 0);

  // Absence is not an error for Exists: the call succeeds with an empty optional. Get on a missing
  // node, at the end of this test, fails with kNoNode instead.
  auto absent = c->Exists(root_);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  auto created = c->Create(root_, "first", createmode::kPersistent, Acl());
  ASSERT_TRUE(created.ok()) << created.error().Error();
  EXPECT_EQ(*created, root_);
  auto again = c->Create(root_, "x", createmode::kPersistent, Acl());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), Code::kNodeExists));

  auto got = c->Get(root_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->data, "first");
  EXPECT_EQ(got->stat.version, 0);

  // A write conditional on a version that is not the node's fails.
  auto stale = c->Set(root_, "nope", got->stat.version + 1);
  // The node is at version 0 and the write asked for 1, so it is rejected without changing
  // anything. The next write names 0, succeeds and moves the version to 1.
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(Is(stale.error(), Code::kBadVersion));
  // The explicit length keeps the zero byte and what follows: 3 + 1 + 3 = 7 bytes. Built from the
  // bare literal, the string would stop after "bin".
  auto set = c->Set(root_, std::string("bin\0ary", 7), got->stat.version);
  ASSERT_TRUE(set.ok()) << set.error().Error();
  EXPECT_EQ(set->version, 1);
  EXPECT_EQ(c->Get(root_)->data, std::string("bin\0ary", 7));

  auto exists = c->Exists(root_);
  ASSERT_TRUE(exists.ok());
  ASSERT_TRUE(exists->has_value());
  EXPECT_EQ((*exists)->version, 1);
  EXPECT_EQ((*exists)->dataLength, 7);

  auto missing = c->Get(root_ + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), Code::kNoNode));
}

TEST_F(ZkClientTest, DigestACLKeepsOutSessionsWithoutTheCredential) {
  auto c = Connect({env_["ZK_URI"]});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create(root_, "secret", createmode::kPersistent, Acl()).ok());

  auto stranger = Connect({env_["ZK_URI"]}, {}, /*auth=*/false);
  ASSERT_TRUE(stranger);
  auto got = stranger->Get(root_);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), Code::kNoAuth));

  auto wrong = Connect({env_["ZK_URI"]}, {}, /*auth=*/false);
  ASSERT_TRUE(wrong);
  // The digest scheme accepts any user and password pair and merely attaches the identity to the
  // session. A wrong password therefore shows only when a protected node is accessed.
  ASSERT_TRUE(wrong->AddAuth("digest", user_ + ":not-the-password").ok());
  EXPECT_TRUE(Is(wrong->Get(root_).error(), Code::kNoAuth));
}

TEST_F(ZkClientTest, DataWatchFiresOnChangeAndOnDelete) {
  auto c = Connect({env_["ZK_URI"]});
  auto other = Connect({env_["ZK_URI"]});
  ASSERT_TRUE(c && other);
  ASSERT_TRUE(c->Create(root_, "a", createmode::kPersistent, Acl()).ok());

  // Reads the data and sets the watch in one request, so no change can slip in between the two.
  auto w = c->GetW(root_);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->data, "a");
  // Nothing has changed yet, so the short wait must run out empty. The same watch is waited on
  // again below, so a timed-out wait must not use it up.
  EXPECT_FALSE(w->watch->WaitFor(std::chrono::milliseconds(50)).has_value());
  ASSERT_TRUE(other->Set(root_, "b", -1).ok());
  auto event = w->watch->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, EventType::kNodeDataChanged);
  EXPECT_EQ(event->path, root_);
  EXPECT_FALSE(event->err.has_value());

  // A ZooKeeper data watch fires once, so seeing the deletion takes a new one.
  auto w2 = c->GetW(root_);
  ASSERT_TRUE(w2.ok());
  EXPECT_EQ(w2->data, "b");
  ASSERT_TRUE(other->Delete(root_, -1).ok());
  event = w2->watch->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, EventType::kNodeDeleted);
}

TEST_F(ZkClientTest, CloseEndsWatchesAndCalls) {
  auto c = Connect({env_["ZK_URI"]});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create(root_, "a", createmode::kPersistent, Acl()).ok());
  auto w = c->GetW(root_);
  ASSERT_TRUE(w.ok());
  c->Close();
  // Closing must wake the holder of a watch with an error in the event; otherwise a thread waiting
  // for a change would hang until its own time-out.
  auto event = w->watch->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(event->err.has_value());
  EXPECT_TRUE(Is(*event->err, Code::kClosing));
  EXPECT_EQ(c->State(), SessionState::kClosed);
  EXPECT_TRUE(Is(c->Get(root_).error(), Code::kClosing));
}

TEST_F(ZkClientTest, PingsKeepAnIdleSessionAlive) {
  auto c = Connect({env_["ZK_URI"]});
  ASSERT_TRUE(c);
  std::int64_t session = c->SessionId();
  // Several session time-outs without a request of ours.
  std::this_thread::sleep_for(c->NegotiatedTimeout() * 4);
  ASSERT_TRUE(c->Create(root_, "", createmode::kPersistent, Acl()).ok());
  // Had the pings stopped, the server would have expired the session during the sleep, and the
  // create could only have worked in a new session with another id.
  EXPECT_EQ(c->SessionId(), session);
}

TEST_F(ZkClientTest, TLSWithClientCertificate) {
  SSLCtxPtr ctx = ClientContext(env_["ZK_CA"], env_["ZK_CLIENT_CERT"], env_["ZK_CLIENT_KEY"]);
  Options options;
  // The dialer may be called again for a reconnect, so `ctx` has to outlive the client. Being
  // declared first, it is destroyed last.
  options.dialer = [&](const std::string& address, std::chrono::milliseconds timeout) {
    return DialTLS(address, timeout, ctx.get(), "");
  };
  auto c = Connect({env_["ZK_HOST"] + ":" + env_["ZK_TLS_PORT"]}, options);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Create(root_, "over tls", createmode::kPersistent, Acl()).ok());
  EXPECT_EQ(c->Get(root_)->data, "over tls");
}

TEST_F(ZkClientTest, TLSRefusedWithWrongCAOrWithoutClientCertificate) {
  // A CA that did not sign the server's certificate: the client refuses.
  fs::path dir = fs::temp_directory_path() / UniqueName("zk-wrong-ca");
  fs::create_directories(dir);
  std::string wrongCA = (dir / "ca.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other -keyout '" +
                    (dir / "ca-key.pem").string() + "' -out '" + wrongCA + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string tlsAddress = env_["ZK_HOST"] + ":" + env_["ZK_TLS_PORT"];
  {
    // The client certificate and key are the right ones, so the CA is the only thing that can make
    // this handshake fail.
    SSLCtxPtr ctx = ClientContext(wrongCA, env_["ZK_CLIENT_CERT"], env_["ZK_CLIENT_KEY"]);
    Options options;
    options.dialer = [&](const std::string& address, std::chrono::milliseconds timeout) {
      return DialTLS(address, timeout, ctx.get(), "");
    };
    auto c = Client::Connect({tlsAddress}, options);
    ASSERT_FALSE(c.ok());
    // Checks for OpenSSL's own wording, so that an unrelated failure, such as an unreachable port,
    // does not pass for a rejected certificate.
    EXPECT_NE(c.error().Error().find("certificate verify failed"), std::string::npos)
        << c.error().Error();
  }
  {
    // The right CA but a name the certificate does not carry.
    SSLCtxPtr ctx = ClientContext(env_["ZK_CA"], env_["ZK_CLIENT_CERT"], env_["ZK_CLIENT_KEY"]);
    Options options;
    options.dialer = [&](const std::string& address, std::chrono::milliseconds timeout) {
      return DialTLS(address, timeout, ctx.get(), "zk.elsewhere.example");
    };
    EXPECT_FALSE(Client::Connect({tlsAddress}, options).ok());
  }
  {
    // No client certificate: the server refuses.
    SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // With the right CA the client accepts the server, which leaves the missing client certificate
    // as the reason for failure.
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), env_["ZK_CA"].c_str(), nullptr), 1);
    Options options;
    options.connectTimeout = std::chrono::milliseconds(5000);
    options.dialer = [&](const std::string& address, std::chrono::milliseconds timeout) {
      return DialTLS(address, timeout, ctx.get(), "");
    };
    // Under TLS 1.3 a client can finish its side of the handshake before the server rejects the
    // missing certificate. The check is therefore on Connect as a whole and not on a particular
    // error text.
    EXPECT_FALSE(Client::Connect({tlsAddress}, options).ok());
  }
  fs::remove_all(dir);
}

TEST_F(ZkClientTest, TLSServerHangingUpDuringTheHandshakeIsAnError) {
  // Writing the handshake to a closed socket must not end the process.
  tessaline::testing::TcpProxy proxy(std::stoi(env_["ZK_TLS_PORT"]));
  proxy.SetRefusing(true);
  SSLCtxPtr ctx = ClientContext(env_["ZK_CA"], env_["ZK_CLIENT_CERT"], env_["ZK_CLIENT_KEY"]);
  Options options;
  options.dialer = [&](const std::string& address, std::chrono::milliseconds timeout) {
    return DialTLS(address, timeout, ctx.get(), "127.0.0.1");
  };
  // Whether the hang-up comes before or during a handshake write is a matter of timing, so it is
  // tried several times. An unhandled SIGPIPE from such a write would end the whole test program.
  for (int i = 0; i < 3; ++i) {
    auto c = Client::Connect({proxy.Address()}, options);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().Error().find("tls handshake with " + proxy.Address()), std::string::npos)
        << c.error().Error();
  }
}

TEST_F(ZkClientTest, UnreachableServersFailAfterOnePass) {
  tessaline::testing::TcpProxy dead(1);  // only to borrow a free port
  std::string address = dead.Address();
  dead.SetRefusing(true);
  Options options;
  options.connectTimeout = std::chrono::milliseconds(2000);
  auto started = std::chrono::steady_clock::now();
  // The same address twice makes a list of two servers. One pass gives exactly two accepted
  // connections, as counted below; a further round would give more.
  auto c = Client::Connect({address, address}, options);
  ASSERT_FALSE(c.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(dead.Accepts(), 2);
}

TEST_F(ZkClientTest, CutConnectionMovesToTheNextServerWithTheSameSession) {
  int port = std::stoi(env_["ZK_PORT"]);
  // Both proxies lead to the same server, so the session can be resumed through either, while
  // their different addresses show which one the client is using.
  tessaline::testing::TcpProxy first(port), second(port);
  auto c = Connect({first.Address(), second.Address()});
  ASSERT_TRUE(c);
  ASSERT_EQ(c->CurrentServer(), first.Address());
  std::int64_t session = c->SessionId();
  ASSERT_TRUE(c->Create(root_, "v1", createmode::kPersistent, Acl()).ok());
  auto w = c->GetW(root_);
  ASSERT_TRUE(w.ok());

  // Refusing comes before the cut. The other way round, the client could reconnect through the
  // first proxy before it starts to refuse.
  first.SetRefusing(true);
  first.CloseAll();
  // The change is made by another session while ours is moving.
  auto other = Connect({env_["ZK_URI"]});
  ASSERT_TRUE(other);
  // The write may land before or after the client has moved; the watch has to report it in both
  // cases.
  ASSERT_TRUE(other->Set(root_, "v2", -1).ok());

  // The watch, re-registered on the new connection, reports the change.
  auto event = w->watch->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, EventType::kNodeDataChanged);
  ASSERT_TRUE(c->WaitConnected(std::chrono::seconds(20)));
  EXPECT_EQ(c->CurrentServer(), second.Address());
  EXPECT_EQ(c->SessionId(), session);
  // The credential came along: the ACL'd node is readable.
  auto got = c->Get(root_);
  ASSERT_TRUE(got.ok()) << got.error().Error();
  EXPECT_EQ(got->data, "v2");
}

TEST_F(ZkClientTest, ExpiredSessionIsReplacedAndWatchesToldSo) {
  int port = std::stoi(env_["ZK_PORT"]);
  // The only route to the server, so while it refuses, no ping gets through to keep the session
  // alive.
  tessaline::testing::TcpProxy proxy(port);
  auto c = Connect({proxy.Address()});
  ASSERT_TRUE(c);
  std::int64_t session = c->SessionId();
  ASSERT_TRUE(c->Create(root_, "v", createmode::kPersistent, Acl()).ok());
  auto w = c->GetW(root_);
  ASSERT_TRUE(w.ok());

  // Away for much longer than the session time-out: the server expires it.
  proxy.SetRefusing(true);
  proxy.CloseAll();
  std::this_thread::sleep_for(c->NegotiatedTimeout() * 5);
  proxy.SetRefusing(false);

  // A ZooKeeper client learns of an expiry only when it reconnects and the server turns the old
  // session down. The proxy must therefore accept again before this wait.
  auto event = w->watch->WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(event->err.has_value());
  EXPECT_TRUE(Is(*event->err, Code::kSessionExpired));
  ASSERT_TRUE(c->WaitConnected(std::chrono::seconds(20)));
  EXPECT_NE(c->SessionId(), session);
  // The new session carries the credential as well.
  auto got = c->Get(root_);
  ASSERT_TRUE(got.ok()) << got.error().Error();
  // The node is persistent, so it outlives the session that created it.
  EXPECT_EQ(got->data, "v");
}

TEST_F(ZkClientTest, ServerRestartInTheMiddleOfASession) {
  fs::path dir = fs::temp_directory_path() / UniqueName("zk-restart");
  struct RemoveAfterwards {
    fs::path dir;
    ~RemoveAfterwards() { fs::remove_all(dir); }
  } cleanup{dir};  // after the server has stopped, pass or fail
  // Declared after `cleanup` and so destroyed before it: the server is stopped before its data
  // directory is removed.
  tessaline::testing::LocalZkServer server(TESSALINE_SOURCE_DIR, dir);
  ASSERT_TRUE(server.Start()) << "private ZooKeeper did not start; see " << dir;

  Options options;
  // Long enough to outlive the restart, so the same session comes back.
  options.sessionTimeout = std::chrono::seconds(60);
  // Bounds the Get made while the server is down.
  options.requestTimeout = std::chrono::seconds(3);
  auto c = Connect({server.Address()}, options);
  ASSERT_TRUE(c);
  std::int64_t session = c->SessionId();
  // A fixed path is enough here, since the private server has a data directory of its own that is
  // removed with everything in it.
  ASSERT_TRUE(c->Create("/restart", "before", createmode::kPersistent, Acl()).ok());
  auto w = c->GetW("/restart");
  ASSERT_TRUE(w.ok());

  server.Stop();
  auto during = c->Get("/restart");
  EXPECT_FALSE(during.ok());
  ASSERT_TRUE(server.Start()) << "private ZooKeeper did not restart; see " << dir;
  ASSERT_TRUE(c->WaitConnected(std::chrono::seconds(30)));
  // The server was killed without the session being closed, and it came back on the same port with
  // the same data directory, so the session and the node are still known to it.
  EXPECT_EQ(c->SessionId(), session);

  auto other = Connect({server.Address()});
  ASSERT_TRUE(other);
  // ZooKeeper keeps watches in memory only, so the restarted server knows this one only if the
  // client registered it again after reconnecting.
  ASSERT_TRUE(other->Set("/restart", "after", -1).ok());
  auto event = w->watch->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->type, EventType::kNodeDataChanged);
  auto got = c->Get("/restart");
  ASSERT_TRUE(got.ok()) << got.error().Error();
  EXPECT_EQ(got->data, "after");
  c->Close();
  other->Close();
}

}  // namespace
}  // namespace tessaline::platform::zk
