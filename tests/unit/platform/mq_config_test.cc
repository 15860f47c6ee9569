// Broker settings from the environment (the configuration store not set up)
// and creation against a broker address where nothing listens.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "src/platform/error_codes.h"
#include "src/platform/mq/mq.h"

namespace tessaline::platform::mq {
namespace {

using namespace std::chrono_literals;

// Clears the three variables before and after each test, because the environment belongs to the
// whole process: a value from the calling shell or an earlier test would change the result.
// Without ZK_URI the store read fails and the settings come from the KAFKA_ variables.
class MqConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("ZK_URI");
    ::unsetenv("KAFKA_URI");
    ::unsetenv("KAFKA_SECURE_MODE");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(MqConfigTest, SecureModeWords) {
  ::setenv("KAFKA_URI", "k1:9092,k2:9092", 1);
  struct Case {
    const char* mode;
    bool secure;
  };
  // Only the word "no", in any letter case, turns secure mode off. Other words leave it on,
  // including "false" and "0", and " no" shows that blanks are not trimmed.
  for (const Case& c :
       {Case{"no", false}, Case{"NO", false}, Case{"No", false}, Case{"yes", true},
        Case{"false", true}, Case{"0", true}, Case{"off", true}, Case{" no", true}}) {
    SCOPED_TRACE(c.mode);
    ::setenv("KAFKA_SECURE_MODE", c.mode, 1);
    auto config = getConfig();
    ASSERT_TRUE(config.ok()) << config.error().Error();
    EXPECT_EQ(config->brokers, "k1:9092,k2:9092");
    EXPECT_EQ(config->secure, c.secure);
  }
}

TEST_F(MqConfigTest, IncompleteEnvironmentIsInvalid) {
  struct Case {
    const char* uri;
    const char* mode;
  };
  // A null pointer stands for an unset variable. Either variable missing is enough to fail; there
  // is no default for the mode.
  for (const Case& c : {Case{"k1:9092", nullptr}, Case{nullptr, "yes"}, Case{nullptr, nullptr}}) {
    SCOPED_TRACE(testing::Message() << (c.uri ? c.uri : "-") << " " << (c.mode ? c.mode : "-"));
    c.uri ? ::setenv("KAFKA_URI", c.uri, 1) : ::unsetenv("KAFKA_URI");
    c.mode ? ::setenv("KAFKA_SECURE_MODE", c.mode, 1) : ::unsetenv("KAFKA_SECURE_MODE");
    auto config = getConfig();
    ASSERT_FALSE(config.ok());
    EXPECT_TRUE(config.error().Is(codes::ErrInvalidInput));
    EXPECT_EQ(config.error().Message(), "Invalid Kafka details");
    // The failed store read is carried along.
    ASSERT_EQ(config.error().OrigErrs().size(), 1u);
    EXPECT_EQ(config.error().OrigErrs()[0].Message(), "Invalid ZK details");
  }
}

TEST_F(MqConfigTest, UnreachableBrokerFailsAfterTheAttempts) {
  ::setenv("KAFKA_URI", "127.0.0.1:1", 1);
  ::setenv("KAFKA_SECURE_MODE", "no", 1);
  Attempts attempts;
  // Short values keep the test quick while leaving pauses long enough to measure.
  attempts.attempts = 2;
  attempts.pause = 200ms;
  attempts.metadataRetries = 1;
  attempts.metadataBackoff = 100ms;
  attempts.metadataTimeout = 500ms;
  auto started = std::chrono::steady_clock::now();
  auto producer = NewProducer(attempts);
  ASSERT_FALSE(producer.ok());
  auto consumer = NewConsumer("CloudAccounts", {}, attempts);
  ASSERT_FALSE(consumer.ok());
  // The lower bound comes to 2 * (400 + 200) = 1200 ms, so it counts a pause after each attempt,
  // the last included, and one backoff per attempt. The upper bound is loose and only catches
  // waits far beyond the configured ones.
  auto took = std::chrono::steady_clock::now() - started;
  // Each object: two attempts, each with two metadata requests and a pause.
  EXPECT_GE(took, 2 * (2 * 200ms + 2 * 100ms));
  EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace tessaline::platform::mq
