// The message-queue client against the real Kafka of tests/peers/kafka.sh,
// over the plaintext and the TLS listener, with the broker settings from the
// environment or from the configuration store.

#include "src/platform/mq/mq.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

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
  std::shared_ptr<Chan<Message>> messages = std::make_shared<Chan<Message>>(kUnbounded);

  Handler Collect(std::function<Status(const Message&)> verdict = nullptr) {
    return [messages = messages, verdict](Message m) -> Status {
      Status s = verdict ? verdict(m) : Ok();
      messages->Send(m);
      return s;
    };
  }
  std::optional<Message> Next(std::chrono::milliseconds wait = 30s) {
    return messages->Recv(Context().WithTimeout(wait));
  }
};

Attempts Quick() {
  Attempts a;
  a.attempts = 1;
  a.pause = 100ms;
  a.metadataRetries = 2;
  a.metadataBackoff = 200ms;
  a.metadataTimeout = 5s;
  return a;
}

class MqTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    env_ = tessaline::testing::ReadPeerEnv("kafka");
    if (env_.empty()) GTEST_SKIP() << "Kafka peer not started";
    ::unsetenv("ZK_URI");  // the store is not used: settings from the environment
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
    topic_ = UniqueName("tessaline-mq");
  }
  void TearDown() override {
    if (env_.empty()) return;
    fs::current_path(oldCwd_);
    fs::remove_all(work_);
    for (const char* name : {"KAFKA_URI", "KAFKA_SECURE_MODE", "TESSALINE_CERTS_DIR"}) {
      ::unsetenv(name);
    }
  }
  bool Secure() const { return GetParam(); }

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
  auto consumer = MakeConsumer();
  ASSERT_TRUE(consumer);
  Inbox inbox;
  ASSERT_TRUE(consumer->Handle(inbox.Collect()).ok());
  auto first = producer->SendMessage(topic_, "k1", "after-1");
  ASSERT_TRUE(first.ok()) << first.error().Error();
  ASSERT_TRUE(
      producer->SendMessages({{"k2", "after-2", topic_, 0}, {"", "after-3", topic_, 0}}).ok());

  for (const char* want : {"after-1", "after-2", "after-3"}) {
    auto m = inbox.Next();
    ASSERT_TRUE(m.has_value()) << "no " << want;
    EXPECT_EQ(m->Value, want);
    EXPECT_EQ(m->Topic, topic_);
  }
  EXPECT_FALSE(inbox.Next(500ms).has_value());
  // The offset is recorded after the handler returns; Close waits for that.
  ASSERT_TRUE(consumer->Close().ok());
  EXPECT_EQ(consumer->Offset(), first->offset + 2);
  ASSERT_TRUE(producer->Close().ok());
}

TEST_P(MqTest, HandlerErrorDoesNotStopTheNextMessage) {
  auto producer = MakeProducer();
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
  EXPECT_EQ(m2->Offset, bad->offset + 1);
  // The offset is recorded after the handler returns; Close waits for that.
  ASSERT_TRUE(consumer->Close().ok());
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
  ASSERT_TRUE(consumer->Close().ok());
  ASSERT_TRUE(producer->SendMessage(topic_, "", "two").ok());
  EXPECT_FALSE(inbox.Next(1s).has_value());
}

TEST_P(MqTest, Options) {
  auto producer = MakeProducer();
  ASSERT_TRUE(producer);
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
    EXPECT_EQ(inbox.Next()->Value, "m1");
    EXPECT_EQ(inbox.Next()->Value, "m2");
    EXPECT_EQ(consumer->Offset(), 1);
  }
  // A failing option refuses the consumer.
  auto refused =
      NewConsumer(topic_, {[](Consumer&) -> Status { return ErrorT::Plain("no"); }}, Quick());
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

class MqTLSTest : public MqTest {};

TEST_P(MqTLSTest, WrongCAIsRefused) {
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other -keyout '" +
                    (work_ / "wrong-key.pem").string() + "' -out '" +
                    (work_ / "certs/rootCAs/SSCert.pem").string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Attempts once = Quick();
  once.metadataRetries = 0;
  once.metadataTimeout = 3s;
  auto producer = NewProducer(once);
  ASSERT_FALSE(producer.ok());
  fs::remove(work_ / "certs/serverkey.pem");
  auto noKey = NewProducer(once);
  ASSERT_FALSE(noKey.ok());
  EXPECT_NE(noKey.error().Error().find("certs/serverkey.pem"), std::string::npos)
      << noKey.error().Error();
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
  auto config = getConfig();
  ASSERT_TRUE(config.ok()) << config.error().Error();
  EXPECT_EQ(config->brokers, kafka["KAFKA_URI"]);
  EXPECT_FALSE(config->secure);
  auto producer = NewProducer(Quick());
  ASSERT_TRUE(producer.ok()) << producer.error().Error();
  EXPECT_TRUE((*producer)->SendMessage(UniqueName("tessaline-mq-store"), "", "x").ok());

  // An empty store value falls back to the environment.
  ASSERT_TRUE(czk::SetConfigParam("kafkauri", "").ok());
  config = getConfig();
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->brokers, "127.0.0.1:1");
  EXPECT_TRUE(config->secure);
  ::unsetenv("KAFKA_URI");
  ::unsetenv("KAFKA_SECURE_MODE");
}

}  // namespace
}  // namespace tessaline::platform::mq
