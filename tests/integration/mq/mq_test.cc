// The message-queue client against the real Kafka of tests/peers/kafka.sh,
// over the plaintext and the TLS listener, with the broker settings from the
// environment or from the configuration store.

#include "src/platform/mq/mq.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "src/platform/zk/czk.h"
#include "tests/integration/czk/store_fixture.h"
#include "tests/support/peers_env.h"

namespace tessaline::platform::mq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessaline::testing::UniqueName;

// Collects what a handler sees, for the test thread to wait on.
struct Inbox {
  // Shared with the handler, which holds its own reference. Some tests destroy the Inbox before
  // the consumer, and a late message must still find a live channel. It is unbounded, so the
  // consumer's thread does not block on a slow test.
  std::shared_ptr<Chan<Message>> messages = std::make_shared<Chan<Message>>(kUnbounded);

  // Makes a handler that asks the verdict first but passes the message on whatever the answer, so
  // a test also sees the messages its handler refused. Without a verdict each message is accepted.
  Handler Collect(std::function<Status(const Message&)> verdict = nullptr) {
    return [messages = messages, verdict](Message m) -> Status {
      Status s = verdict ? verdict(m) : Ok();
      messages->Send(m);
      return s;
    };
  }
  // Gives nothing once the wait is over. The long default suits messages that must come; tests
  // that expect silence pass a short wait, since they always spend it in full.
  std::optional<Message> Next(std::chrono::milliseconds wait = 30s) {
    return messages->Recv(Context().WithTimeout(wait));
  }
};

// Few attempts and short pauses, so that a failure shows within seconds.
Attempts Quick() {
  Attempts a;
  a.attempts = 1;
  a.pause = 100ms;
  a.metadataRetries = 2;
  a.metadataBackoff = 200ms;
  a.metadataTimeout = 5s;
  return a;
}

// The parameter selects the listener: false for plaintext, true for TLS. SetUp turns it into
// environment variables, which the client reads when a producer or consumer is created, so a test
// can still change them before that.
class MqTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    env_ = tessaline::testing::ReadPeerEnv("kafka");
    if (env_.empty()) GTEST_SKIP() << "Kafka peer not started";
    ::unsetenv("ZK_URI");  // the store is not used: settings from the environment
    // The working directory is kept for TearDown, because the certificates are looked up under
    // "certs" relative to the current one. TESSALINE_CERTS_DIR points to a directory that is not
    // created, so they cannot come from there.
    oldCwd_ = fs::current_path();
    work_ = fs::temp_directory_path() / UniqueName("mq");
    fs::create_directories(work_);
    fs::current_path(work_);
    ::setenv("TESSALINE_CERTS_DIR", (work_ / "absolute-certs").c_str(), 1);
    if (Secure()) {
      tessaline::testing::PlaceCertFiles(work_ / "certs", env_["KAFKA_CA"],
                                         env_["KAFKA_CLIENT_CERT"], env_["KAFKA_CLIENT_KEY"]);
      ::setenv("KAFKA_URI", env_["KAFKA_TLS_URI"].c_str(), 1);
      ::setenv("KAFKA_SECURE_MODE", "yes", 1);
    } else {
      ::setenv("KAFKA_URI", env_["KAFKA_URI"].c_str(), 1);
      ::setenv("KAFKA_SECURE_MODE", "No", 1);
    }
    // A topic of its own for each test, so records left by others cannot turn up here.
    topic_ = UniqueName("tessaline-mq");
  }
  void TearDown() override {
    // A skipped test left SetUp before oldCwd_ and work_ were set, so there is nothing to undo.
    if (env_.empty()) return;
    // The process has to leave the directory before it is deleted.
    fs::current_path(oldCwd_);
    fs::remove_all(work_);
    for (const char* name :
         {"KAFKA_URI", "KAFKA_SECURE_MODE", "TESSALINE_CERTS_DIR", "TESSALINE_TLS_CONFIG"}) {
      ::unsetenv(name);
    }
  }
  bool Secure() const { return GetParam(); }

  // Gives null after recording the failure, so callers must assert the pointer before using it.
  // The same goes for MakeConsumer.
  std::unique_ptr<Producer> MakeProducer() {
    auto p = NewProducer(Quick());
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Error());
    return p.ok() ? std::move(*p) : nullptr;
  }
  std::unique_ptr<Consumer> MakeConsumer(std::vector<Option> options = {}) {
    auto c = NewConsumer(topic_, std::move(options), Quick());
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Error());
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::map<std::string, std::string> env_;
  fs::path oldCwd_, work_;
  std::string topic_;
};

TEST_P(MqTest, OnlyMessagesAfterHandleAreDeliveredInOrder) {
  auto producer = MakeProducer();
  ASSERT_TRUE(producer);
  // The topic is created by this first message, which the consumer never sees.
  ASSERT_TRUE(producer->SendMessage(topic_, "k0", "before").ok());
  // Made after the first record is in the topic. With no option set, delivery starts at the end of
  // the log, so "before" is skipped.
  auto consumer = MakeConsumer();
  ASSERT_TRUE(consumer);
  Inbox inbox;
  ASSERT_TRUE(consumer->Handle(inbox.Collect()).ok());
  auto first = producer->SendMessage(topic_, "k1", "after-1");
  ASSERT_TRUE(first.ok()) << first.error().Error();
  // Sends two records in one call, the second without a key, and expects them to arrive in the
  // order given.
  ASSERT_TRUE(
      producer->SendMessages({{"k2", "after-2", topic_, 0}, {"", "after-3", topic_, 0}}).ok());

  for (const char* want : {"after-1", "after-2", "after-3"}) {
    auto m = inbox.Next();
    ASSERT_TRUE(m.has_value()) << "no " << want;
    EXPECT_EQ(m->Value, want);
    EXPECT_EQ(m->Topic, topic_);
  }
  // Nothing else may arrive, which also rules out "before" being delivered late.
  EXPECT_FALSE(inbox.Next(500ms).has_value());
  // The offset is recorded after the handler returns; Close waits for that.
  ASSERT_TRUE(consumer->Close().ok());
  // Offset() is that of the last message handled. "after-1" has first->offset, so "after-3" lies
  // two further on: 1 gives 3.
  EXPECT_EQ(consumer->Offset(), first->offset + 2);
  ASSERT_TRUE(producer->Close().ok());
}

TEST_P(MqTest, HandlerErrorDoesNotStopTheNextMessage) {
  auto producer = MakeProducer();
  // Creates the topic, so that the consumer has something to attach to.
  ASSERT_TRUE(producer && producer->SendMessage(topic_, "", "create").ok());
  auto consumer = MakeConsumer();
  ASSERT_TRUE(consumer);
  Inbox inbox;
  ASSERT_TRUE(consumer
                  ->Handle(inbox.Collect([](const Message& m) -> Status {
                    if (m.Value == "bad") return ErrorT::Plain("handler refused it");
                    return Ok();
                  }))
                  .ok());
  auto bad = producer->SendMessage(topic_, "a", "bad");
  ASSERT_TRUE(bad.ok());
  ASSERT_TRUE(producer->SendMessage(topic_, "b", "good").ok());
  auto m1 = inbox.Next();
  auto m2 = inbox.Next();
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->Value, "bad");
  EXPECT_EQ(m2->Value, "good");
  EXPECT_EQ(m2->Key, "b");
  // The two records lie next to each other in the log, so nothing was skipped or repeated after
  // the refusal.
  EXPECT_EQ(m2->Offset, bad->offset + 1);
  // The offset is recorded after the handler returns; Close waits for that.
  ASSERT_TRUE(consumer->Close().ok());
  // The position moves past the refused message as well: an error from the handler does not make
  // it come again.
  EXPECT_EQ(consumer->Offset(), m2->Offset);
}

TEST_P(MqTest, CloseStopsDelivery) {
  auto producer = MakeProducer();
  ASSERT_TRUE(producer && producer->SendMessage(topic_, "", "create").ok());
  auto consumer = MakeConsumer();
  ASSERT_TRUE(consumer);
  Inbox inbox;
  ASSERT_TRUE(consumer->Handle(inbox.Collect()).ok());
  ASSERT_TRUE(producer->SendMessage(topic_, "", "one").ok());
  ASSERT_TRUE(inbox.Next().has_value());
  ASSERT_TRUE(consumer->Close().ok());
  // A second Close is allowed and succeeds.
  ASSERT_TRUE(consumer->Close().ok());
  // The producer is separate and still works, so the record does reach the broker; the silence
  // that follows is due to the closed consumer.
  ASSERT_TRUE(producer->SendMessage(topic_, "", "two").ok());
  EXPECT_FALSE(inbox.Next(1s).has_value());
}

TEST_P(MqTest, Options) {
  auto producer = MakeProducer();
  ASSERT_TRUE(producer);
  // These two records have offsets 0 and 1, which the numbers below rely on. Each block has its
  // own consumer, destroyed at the end of the block.
  ASSERT_TRUE(producer->SendMessage(topic_, "", "m0").ok());
  ASSERT_TRUE(producer->SendMessage(topic_, "", "m1").ok());
  {
    // From the oldest record.
    auto consumer = MakeConsumer({WithFromBeginning()});
    ASSERT_TRUE(consumer);
    Inbox inbox;
    ASSERT_TRUE(consumer->Handle(inbox.Collect()).ok());
    EXPECT_EQ(inbox.Next()->Value, "m0");
    EXPECT_EQ(inbox.Next()->Value, "m1");
  }
  {
    // An offset past the end walks back to the newest.
    auto consumer = MakeConsumer({WithOffset(1000000)});
    ASSERT_TRUE(consumer);
    Inbox inbox;
    ASSERT_TRUE(consumer->Handle(inbox.Collect()).ok());
    // With two records in the log the next offset is 2, and the position is set there before any
    // message arrives.
    EXPECT_EQ(consumer->Offset(), 2);
    ASSERT_TRUE(producer->SendMessage(topic_, "", "m2").ok());
    EXPECT_EQ(inbox.Next()->Value, "m2");
  }
  {
    // Manual commit: the offset moves only when the handler says so.
    auto consumer = MakeConsumer({WithOffset(1), WithManualCommit()});
    ASSERT_TRUE(consumer);
    Inbox inbox;
    ASSERT_TRUE(consumer->Handle(inbox.Collect()).ok());
    // Starting at offset 1 skips m0. Both m1 and m2 are delivered, yet the position stays at 1
    // because the handler commits nothing.
    EXPECT_EQ(inbox.Next()->Value, "m1");
    EXPECT_EQ(inbox.Next()->Value, "m2");
    EXPECT_EQ(consumer->Offset(), 1);
  }
  // A failing option refuses the consumer.
  auto refused =
      NewConsumer(topic_, {[](Consumer&) -> Status { return ErrorT::Plain("no"); }}, Quick());
  // Options run while the consumer is being made, and the first error is handed back unchanged.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Error(), "no");
  auto consumer = MakeConsumer();
  ASSERT_TRUE(consumer);
  auto empty = consumer->Handle(nullptr);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Error(), "Empty Message Handler");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, MqTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "Plaintext"; });

// A separate name for the same fixture, so that the tests below can be run with TLS alone.
class MqTLSTest : public MqTest {};

TEST_P(MqTLSTest, WrongCAIsRefused) {
  // Replaces the trusted root with an unrelated self-signed certificate, so the broker's
  // certificate no longer leads to a known authority.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other -keyout '" +
                    (work_ / "wrong-key.pem").string() + "' -out '" +
                    (work_ / "certs/rootCAs/SSCert.pem").string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Attempts once = Quick();
  once.metadataRetries = 0;
  once.metadataTimeout = 3s;
  auto producer = NewProducer(once);
  ASSERT_FALSE(producer.ok());
  // Now the failure comes from a local file, and the message must name its path so that an
  // operator can find it.
  fs::remove(work_ / "certs/serverkey.pem");
  auto noKey = NewProducer(once);
  ASSERT_FALSE(noKey.ok());
  EXPECT_NE(noKey.error().Error().find("certs/serverkey.pem"), std::string::npos)
      << noKey.error().Error();
}

// A stand-in broker that speaks TLS 1.2 only and records how each
// connection's handshake ended: the protocol version, or OpenSSL's reason.
class TLS12Listener {
 public:
  TLS12Listener(const std::string& cert, const std::string& key)
      : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    // Setting the lower and the upper bound to the same version leaves TLS 1.2 as the one choice.
    EXPECT_EQ(SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION), 1);
    EXPECT_EQ(SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION), 1);
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one, and getsockname reads it back. Parallel
    // runs therefore do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and every member that Serve uses has been built.
    // Clients can connect as soon as the constructor returns.
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before the socket is closed, since Serve may still be polling it.
  ~TLS12Listener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  // Empties the list as it reads it, so each case sees the handshakes made since the last call.
  std::vector<std::string> TakeOutcomes() {
    std::lock_guard lock(mu_);
    return std::exchange(outcomes_, {});
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 100 ms at a time, so that a stop request is noticed without a connection
      // coming in.
      if (::poll(&p, 1, 100) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Connections are served one after another. Without this limit a client that sends nothing
      // would hold up the others and the destructor.
      timeval timeout{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
      SSL_set_fd(ssl.get(), conn);
      // OpenSSL keeps a queue of errors per thread. A leftover from an earlier connection would be
      // taken for the reason of this one.
      ERR_clear_error();
      std::string outcome;
      if (SSL_accept(ssl.get()) == 1) {
        outcome = SSL_get_version(ssl.get());
      } else {
        // The reason may be null, and a std::string must not be built from a null pointer.
        const char* reason = ERR_reason_error_string(ERR_peek_last_error());
        outcome = reason != nullptr ? reason : "handshake failed";
      }
      ERR_clear_error();
      // SSL_set_fd leaves the socket with the caller, so freeing the SSL object does not close it;
      // that is done separately afterwards.
      ssl.reset();
      ::close(conn);
      std::lock_guard lock(mu_);
      outcomes_.push_back(outcome);
    }
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> outcomes_;
};

// librdkafka has no setting for the protocol versions: the range of the TLS
// settings file must still bound its broker connections.
TEST_P(MqTLSTest, TheTLSSettingsFileBoundsBrokerConnections) {
  // The broker's own key pair is expected beside its CA file. Using it means that the certificate
  // passes the client's check, which leaves the protocol version as the reason for a refusal.
  const fs::path tlsDir = fs::path(env_["KAFKA_CA"]).parent_path();
  const fs::path cert = tlsDir / "server-cert.pem", key = tlsDir / "server-key.pem";
  if (!fs::exists(cert) || !fs::exists(key)) GTEST_SKIP() << "no broker key pair in " << tlsDir;
  const std::string settingsFile = (work_ / "tls.config").string();
  ::setenv("TESSALINE_TLS_CONFIG", settingsFile.c_str(), 1);
  Attempts once = Quick();
  once.metadataRetries = 0;
  once.metadataTimeout = 3s;

  // The stand-in broker offers TLS 1.2 only. It trusts nothing and answers
  // no Kafka request, so creation fails either way; what differs is whether
  // the handshake got through.
  TLS12Listener broker(cert.string(), key.string());
  ::setenv("KAFKA_URI", ("127.0.0.1:" + std::to_string(broker.Port())).c_str(), 1);
  struct Case {
    const char* settings;
    bool handshakes;
  };
  // The listener offers 1.2 alone. An empty file and an upper bound of 1.2 both leave that version
  // open; a lower bound of 1.3 leaves no common version, with or without an upper bound.
  for (const Case& c : {Case{"", true}, Case{"min_version=TLS13\n", false},
                        Case{"max_version=TLS12\n", true},
                        Case{"min_version=TLS13\nmax_version=TLS13\n", false}}) {
    SCOPED_TRACE(c.settings);
    std::ofstream(settingsFile) << c.settings;
    EXPECT_FALSE(NewProducer(once).ok());
    std::vector<std::string> outcomes = broker.TakeOutcomes();
    ASSERT_FALSE(outcomes.empty());
    // The client may connect more than once for one producer, so a single completed handshake
    // among the outcomes is enough.
    const bool tls12 = std::find(outcomes.begin(), outcomes.end(), "TLSv1.2") != outcomes.end();
    EXPECT_EQ(tls12, c.handshakes) << ::testing::PrintToString(outcomes);
    if (!c.handshakes) {
      // The refusal has to be about the version. A handshake that failed for another cause would
      // satisfy the check above for the wrong reason.
      EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), "unsupported protocol"),
                outcomes.end())
          << ::testing::PrintToString(outcomes);
    }
  }

  // The real broker speaks TLS 1.3 as well: a 1.3-only range still reaches it.
  std::ofstream(settingsFile) << "min_version=TLS13\n";
  ::setenv("KAFKA_URI", env_["KAFKA_TLS_URI"].c_str(), 1);
  EXPECT_TRUE(MakeProducer());
  ::unsetenv("TESSALINE_TLS_CONFIG");
}

INSTANTIATE_TEST_SUITE_P(TLS, MqTLSTest, ::testing::Values(true));

// Broker settings from the configuration store take precedence.
class MqStoreTest : public tessaline::testing::StoreFixture {};

TEST_F(MqStoreTest, BrokersFromTheStore) {
  auto kafka = tessaline::testing::ReadPeerEnv("kafka");
  if (kafka.empty()) GTEST_SKIP() << "Kafka peer not started";
  ASSERT_TRUE(czk::SetConfigParam("kafkauri", kafka["KAFKA_URI"]).ok());
  ASSERT_TRUE(czk::SetConfigParam("kafkasecuremode", "NO").ok());
  ::setenv("KAFKA_URI", "127.0.0.1:1", 1);
  ::setenv("KAFKA_SECURE_MODE", "yes", 1);
  // The environment now contradicts the store on both settings, so the result shows which source
  // was used.
  auto config = getConfig();
  ASSERT_TRUE(config.ok()) << config.error().Error();
  EXPECT_EQ(config->brokers, kafka["KAFKA_URI"]);
  EXPECT_FALSE(config->secure);
  // Sending a message proves that the store's settings reach the connection itself: the address in
  // the environment would not answer.
  auto producer = NewProducer(Quick());
  ASSERT_TRUE(producer.ok()) << producer.error().Error();
  EXPECT_TRUE((*producer)->SendMessage(UniqueName("tessaline-mq-store"), "", "x").ok());

  // An empty store value falls back to the environment.
  ASSERT_TRUE(czk::SetConfigParam("kafkauri", "").ok());
  config = getConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->brokers, "127.0.0.1:1");
  // The store still holds "NO" for the secure mode, yet the environment's "yes" applies. The
  // address decides the source for both settings, so they are not mixed from two places.
  EXPECT_TRUE(config->secure);
  ::unsetenv("KAFKA_URI");
  ::unsetenv("KAFKA_SECURE_MODE");
}

}  // namespace
}  // namespace tessaline::platform::mq
