#pragma once
// mq: the message-queue client on librdkafka. A Consumer follows partition 0
// of one topic with no consumer group (every instance of the service reads the
// whole partition) and hands each message to a handler on its own thread; a
// Producer sends synchronously.
//
//   auto consumer = mq::NewConsumer("CloudAccounts");
//   if (!consumer.ok()) return consumer.error();
//   (*consumer)->Handle([](mq::Message m) -> Status { return Refresh(m.Value); });
//   ...
//   (*consumer)->Close();
//
// Brokers come from the configuration store (`kafkauri`, `kafkasecuremode`),
// else from KAFKA_URI and KAFKA_SECURE_MODE. Secure mode is on unless the mode
// is "no" in any letter case. TLS uses the host's client files (the same as
// the configuration store's, see tls/cert_files.h) and verifies the brokers.
//
// librdkafka offers no setting for the TLS protocol-version range, so the
// range of the site-wide TLS settings reaches broker connections through
// OpenSSL's process-wide default (platform/tls/openssl_defaults.h), loaded before
// a secure client is made.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/channel.h"
#include "src/platform/result.h"

namespace RdKafka {
class Consumer;
class Producer;
class Topic;
class EventCb;
class DeliveryReportCb;
}  // namespace RdKafka

namespace tessaline::platform::mq {

// One consumed record, passed to handlers by value.
struct Message {
  std::string Key;
  std::string Value;
  std::string Topic;
  std::int64_t Offset = 0;
};

using Handler = std::function<Status(Message)>;

inline constexpr std::string_view kErrEmptyMessageHandler = "Empty Message Handler";
inline constexpr std::string_view kErrEmptyMessage = "Empty Message";

// Offsets with a special meaning.
inline constexpr std::int64_t kOffsetNewest = -1;
inline constexpr std::int64_t kOffsetOldest = -2;

// How hard creation tries to reach the brokers: `attempts` creations with a
// pause after every failed one (the last included); within each, a metadata
// request retried `metadataRetries` times, `metadataBackoff` apart. librdkafka
// waits out the whole `metadataTimeout` when no broker answers, so with the
// defaults an unreachable cluster costs up to 3 x (6 x 2 s + 5 x 2 s) + 9 s.
struct Attempts {
  int attempts = 3;
  std::chrono::milliseconds pause = std::chrono::seconds(3);
  int metadataRetries = 5;
  std::chrono::milliseconds metadataBackoff = std::chrono::seconds(2);
  std::chrono::milliseconds metadataTimeout = std::chrono::seconds(2);
};

struct BrokerConfig {
  std::string brokers;  // "host:port,host:port"
  bool secure = true;
};

// The broker list and secure flag (store first, then environment).
Result<BrokerConfig> getConfig();

// The client files for TLS, checked to be readable and to hold a usable key
// pair, as librdkafka settings ("ssl.ca.location" and so on).
struct TLSFiles {
  std::string ca;
  std::string cert;
  std::string key;
};
Result<TLSFiles> initTLS();

struct Delivery {
  std::int32_t partition = 0;
  std::int64_t offset = 0;
};

class Producer {
 public:
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Sends one message and waits for the brokers' acknowledgement.
  Result<Delivery> SendMessage(const std::string& topic, const std::string& key,
                               const std::string& value);
  // Sends several and waits for all of them; the first failure is returned.
  Status SendMessages(const std::vector<Message>& messages);
  // Waits for messages in flight (up to 10 s) and closes. Idempotent.
  Status Close();

 private:
  friend Result<std::unique_ptr<Producer>> NewProducer(const Attempts&);
  Producer();

  std::mutex mu_;  // one synchronous send at a time
  std::unique_ptr<RdKafka::EventCb> events_;
  std::unique_ptr<RdKafka::DeliveryReportCb> reports_;
  std::unique_ptr<RdKafka::Producer> producer_;
};

// A producer with client id "ORVSyncProducer", messages up to 32000012 bytes.
Result<std::unique_ptr<Producer>> NewProducer(const Attempts& attempts = {});

class Consumer;
// Options of NewConsumer: each may change the consumer or refuse it.
using Option = std::function<Status(Consumer&)>;
// Successful messages do not advance the offset; the handler calls CommitOffset.
Option WithManualCommit();
// With no offset set, start at the oldest record instead of the newest.
Option WithFromBeginning();
// Start at this offset.
Option WithOffset(std::int64_t offset);

class Consumer {
 public:
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Opens partition 0 at the current offset and starts the consume thread.
  Status Handle(Handler handler);
  // Records `offset` as the last one handled.
  void CommitOffset(std::int64_t offset);
  // Stops consumption (the consume thread ends after the message it is
  // handling), then closes the topic and the client. Idempotent.
  Status Close();

  const std::string& Topic() const { return topic_; }
  std::int64_t Offset() const { return offset_; }

  // Whether the consumer is consuming (Handle has started it and Close has
  // not stopped it) and a broker answers a metadata request for the topic
  // within `timeout`. For the readiness check; waits for a Close in
  // progress.
  Status Reachable(std::chrono::milliseconds timeout);

 private:
  friend Result<std::unique_ptr<Consumer>> NewConsumer(std::string, std::vector<Option>,
                                                       const Attempts&);
  friend Option WithManualCommit();
  friend Option WithFromBeginning();
  friend Option WithOffset(std::int64_t);
  explicit Consumer(std::string topic);
  void Consume(Handler handler);

  std::string topic_;
  std::unique_ptr<RdKafka::EventCb> events_;
  std::unique_ptr<RdKafka::Consumer> client_;  // connections and metadata
  std::unique_ptr<RdKafka::Topic> consumer_;   // the topic on that client
  bool partconsumer_ = false;                  // partition 0 started
  bool manualCommit_ = false;
  bool fromBegining_ = false;
  std::atomic<std::int64_t> offset_{kOffsetNewest};
  std::shared_ptr<Chan<int>> kill_ = std::make_shared<Chan<int>>(0);
  std::atomic<bool> stopPartition_{false};
  std::thread task_;
  std::mutex closeMu_;
  bool closed_ = false;
};

// A consumer of `topic` with client id "ORV<topic>Consumer", at the newest
// offset, options applied in order.
Result<std::unique_ptr<Consumer>> NewConsumer(std::string topic, std::vector<Option> options = {},
                                              const Attempts& attempts = {});

}  // namespace tessaline::platform::mq
