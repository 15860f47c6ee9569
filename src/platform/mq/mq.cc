/*
 * Turns a configured broker list into librdkafka clients and hides their callbacks behind blocking
 * calls and one handler thread. Both factories follow the same path: getConfig, then BaseConf,
 * which adds TLS files when secure, then WithAttempts around client creation and CheckBrokers. A
 * send passes the address of a Pending to librdkafka and polls until the delivery report marks it
 * done. On the consuming side, Handle settles the start offset and launches Consume, which shares
 * the atomic offset and stop flag with the public methods. Close joins that thread before the
 * topic and client go, because the thread uses both.
 */
#include "src/platform/mq/mq.h"

#include <librdkafka/rdkafkacpp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <source_location>

#include "src/platform/env.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/strings.h"
#include "src/platform/tls/cert_files.h"
#include "src/platform/tls/openssl_defaults.h"
#include "src/platform/tls/openssl_errors.h"
#include "src/platform/zk/czk.h"

namespace tessaline::platform::mq {
namespace {

using namespace std::chrono_literals;

constexpr int kPartition = 0;
// Kept as text because RdKafka::Conf::set takes its values as strings.
constexpr const char* kMaxMessageBytes = "32000012";
constexpr std::chrono::milliseconds kOffsetQueryTimeout = 10s;
// Also bounds how long an idle consume thread takes to notice a stop request, since the flag is
// read only between two waits.
constexpr int kConsumeWaitMs = 100;

// Every line of this module carries the same tags; the caller's position is
// kept for the `source` field.
clog::LogFields Log(std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kMessageQueue, clog::op::kInit, where);
}
clog::LogFields Log(const ErrorT& err,
                    std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kMessageQueue, clog::op::kInit, err, where);
}

// Used for codes returned by client calls and for those carried inside messages, so both read
// alike in the log.
ErrorT KafkaError(RdKafka::ErrorCode code) {
  return ErrorT::Plain("kafka: " + RdKafka::err2str(code));
}

// Routes librdkafka's own log lines and error events into our log.
class EventLogger : public RdKafka::EventCb {
 public:
  explicit EventLogger(std::string topic) : topic_(std::move(topic)) {}
  void event_cb(RdKafka::Event& event) override {
    switch (event.type()) {
      case RdKafka::Event::EVENT_ERROR: {
        ErrorT err = ErrorT::Plain("kafka: " + event.str());
        if (topic_.empty()) {
          Log(err).Errorf("Kafka client error, {}\n", err);
        } else {
          Log(err).Errorf("Partition consumer error in topic {}, {}\n", topic_, err);
        }
        break;
      }
      case RdKafka::Event::EVENT_LOG:
        Log().Debugf("librdkafka {}: {}", event.fac(), event.str());
        break;
      // Statistics and throttle events end here and are dropped.
      default:
        break;
    }
  }

 private:
  std::string topic_;  // empty for the producer
};

// Outcome of one produced message, filled by the delivery report.
struct Pending {
  bool done = false;
  RdKafka::ErrorCode err = RdKafka::ERR_NO_ERROR;
  Delivery delivery;
};

// librdkafka runs this callback inside poll or flush, on the thread that called them. The senders
// poll while holding the producer's mutex, so the plain fields of Pending need no lock of their
// own. The Pending passed with a message must stay at its address until its report has arrived.
class DeliveryReports : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    auto* pending = static_cast<Pending*>(message.msg_opaque());
    if (pending == nullptr) return;
    pending->err = message.err();
    pending->delivery = Delivery{message.partition(), message.offset()};
    pending->done = true;
  }
};

// The error names the setting and librdkafka's reason but leaves out the value.
Status Set(RdKafka::Conf& conf, const std::string& name, const std::string& value) {
  std::string why;
  if (conf.set(name, value, why) != RdKafka::Conf::CONF_OK) {
    return ErrorT::Plain(fmt::format("kafka: setting {}: {}", name, why));
  }
  return Ok();
}

// Settings shared by producer and consumer: brokers, client id, events, TLS.
Result<std::unique_ptr<RdKafka::Conf>> BaseConf(const BrokerConfig& config,
                                                const std::string& clientId,
                                                RdKafka::EventCb* events) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string why;
  // The configuration keeps a bare pointer to the callback, so the object behind `events` must
  // outlive a client made from it. Producer and Consumer declare events_ before their client, and
  // members are destroyed in reverse order.
  if (conf->set("event_cb", events, why) != RdKafka::Conf::CONF_OK) {
    return ErrorT::Plain("kafka: setting event_cb: " + why);
  }
  std::vector<std::pair<std::string, std::string>> settings = {
      {"bootstrap.servers", config.brokers},
      {"client.id", clientId},
  };
  // Without secure mode no security setting is passed, and librdkafka's default of plain
  // connections applies.
  if (config.secure) {
    auto tls = initTLS();
    if (!tls.ok()) {
      Log(tls.error()).Errorf("Error while initializing TLS, {}\n", tls.error());
      return tls.error();
    }
    // librdkafka takes no version range; its contexts take OpenSSL's
    // process-wide default, set here from the TLS settings file before the
    // client is made.
    if (Status s = platform::tls::ApplyProcessTLSDefaults(platform::tls::readTLSConfig("server"));
        !s.ok()) {
      Log(s.error()).Errorf("Error while initializing TLS, {}\n", s.error());
      return s.error();
    }
    settings.insert(settings.end(), {
                                        {"security.protocol", "ssl"},
                                        {"ssl.ca.location", tls->ca},
                                        {"ssl.certificate.location", tls->cert},
                                        {"ssl.key.location", tls->key},
                                        {"enable.ssl.certificate.verification", "true"},
                                        {"ssl.endpoint.identification.algorithm", "https"},
                                    });
  }
  // Settings are applied in list order and the first one refused ends the set-up, so a client is
  // never created from a partly filled configuration.
  for (const auto& [name, value] : settings) {
    if (auto s = Set(*conf, name, value); !s.ok()) return s.error();
  }
  return conf;
}

// Creation succeeds only when a broker answers a metadata request, retried
// `metadataRetries` times `metadataBackoff` apart.
Status CheckBrokers(RdKafka::Handle& handle, const Attempts& attempts) {
  std::string last;
  // The bound is inclusive: metadataRetries = 5 gives six requests with five back-offs between
  // them. A negative count sends no request and returns the final error with an empty reason.
  for (int i = 0; i <= attempts.metadataRetries; ++i) {
    RdKafka::Metadata* metadata = nullptr;
    // With all_topics false and no topic given, the request covers just the topics this client
    // already knows, which keeps the answer small; only the fact that a broker replied matters
    // here.
    RdKafka::ErrorCode err = handle.metadata(
        /*all_topics=*/false, nullptr, &metadata,
        static_cast<int>(attempts.metadataTimeout.count()));
    if (err == RdKafka::ERR_NO_ERROR) {
      // A successful call hands the metadata object to the caller, so it is freed here although
      // its content is not used.
      delete metadata;
      return Ok();
    }
    last = RdKafka::err2str(err);
    if (i < attempts.metadataRetries) std::this_thread::sleep_for(attempts.metadataBackoff);
  }
  return ErrorT::Plain("kafka: client has run out of available brokers to talk to: " + last);
}

// Runs `create` up to `attempts.attempts` times, pausing after every failure.
template <class Create>
auto WithAttempts(const Attempts& attempts, Create create) -> decltype(create()) {
  // Holds the latest failure, so the caller sees the reason of the last attempt rather than the
  // first. It stays empty when attempts.attempts is 0 or less, because `create` is then never
  // called.
  std::optional<ErrorT> last;
  for (int i = 0; i < attempts.attempts; ++i) {
    auto made = create();
    if (made.ok()) return made;
    last = made.error();
    std::this_thread::sleep_for(attempts.pause);
  }
  return last ? *last : ErrorT::Plain("kafka: no attempt made");
}

}  // namespace

Result<BrokerConfig> getConfig() {
  std::string brokers;
  std::string mode;
  // Remembers why the store could not be read, and matters only if no usable settings result. A
  // failed store read followed by a complete environment is a success.
  std::optional<ErrorT> readError;
  auto uri = czk::GetConfigParam("kafkauri");
  if (!uri.ok() || uri->empty()) {
    if (!uri.ok()) readError = uri.error();
    brokers = GetEnv("KAFKA_URI");
    mode = GetEnv("KAFKA_SECURE_MODE");
  } else {
    // Once the store names brokers, the mode must come from the store as well. If that read fails
    // or gives an empty text, KAFKA_SECURE_MODE is not consulted and the result is an error.
    brokers = *uri;
    auto secure = czk::GetConfigParam("kafkasecuremode");
    if (secure.ok()) {
      mode = *secure;
    } else {
      readError = secure.error();
    }
  }
  Log().Debugf("Configured Kafka URI: {}, Secure mode: {} \n", brokers, mode);
  // Both texts must be present: an empty mode is refused instead of being taken as secure.
  // Comparing in lower case makes "No" give secure = false, while "off" still gives true.
  if (!brokers.empty() && !mode.empty()) return BrokerConfig{brokers, ToLower(mode) != "no"};
  Log().Errorf("Invalid Kafka details: {}\n", readError ? readError->Error() : "<nil>");
  if (readError) return New(codes::ErrInvalidInput, "Invalid Kafka details", *readError);
  return New(codes::ErrInvalidInput, "Invalid Kafka details");
}

// Returns paths, not contents: librdkafka opens the files itself. The CA file is checked only for
// being readable and not empty, whereas the certificate and key are really parsed.
Result<TLSFiles> initTLS() {
  tls::CertFiles files = tls::ChooseCertFiles();
  std::ifstream ca(files.ca, std::ios::binary);
  std::string caText((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
  // Reading through stream-buffer iterators does not set the stream's fail state at end of file,
  // so `!ca` still means that opening failed. The second test catches an empty file.
  if (!ca || caText.empty()) {
    ErrorT err = ErrorT::Plain(fmt::format("open {}: no such file or unreadable", files.ca));
    Log(err).Errorf("Error while reading CA cert file, {}\n", err);
    return err;
  }
  // Load the pair once here, so a broken pair fails creation with a clear
  // error instead of inside librdkafka's threads.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  // OpenSSL keeps a queue of errors per thread. Clearing it keeps leftovers of earlier calls out
  // of the message built below.
  ERR_clear_error();
  // The order matters: the chain's first certificate and the key must both be loaded before
  // SSL_CTX_check_private_key can compare them. The context serves this test alone and is freed on
  // return.
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    ErrorT err = ErrorT::Plain(fmt::format("load key pair {} and {}: {}", files.cert, files.key,
                                           tls::DrainOpenSSLErrors("unreadable")));
    Log(err).Errorf("Error while loading certificate and key pair, {}\n", err);
    return err;
  }
  return TLSFiles{files.ca, files.cert, files.key};
}

// ---- Producer ------------------------------------------------------------------

Producer::Producer() = default;
// A destructor cannot report a failed flush, so the status is dropped; call Close directly to
// learn of it.
Producer::~Producer() { (void)Close(); }

Result<std::unique_ptr<Producer>> NewProducer(const Attempts& attempts) {
  auto config = getConfig();
  if (!config.ok()) {
    Log(config.error())
        .Errorf("Error while getting configured Kafka details, {}\n", config.error());
    return config.error();
  }
  std::unique_ptr<Producer> p(new Producer());
  // The empty topic selects the client-wide wording in EventLogger. Both callback objects are
  // stored in the producer before the client exists, so they are in place for its first poll.
  p->events_ = std::make_unique<EventLogger>("");
  p->reports_ = std::make_unique<DeliveryReports>();
  auto conf = BaseConf(*config, "ORVSyncProducer", p->events_.get());
  if (!conf.ok()) return conf.error();
  std::string why;
  if ((*conf)->set("dr_cb", p->reports_.get(), why) != RdKafka::Conf::CONF_OK) {
    return ErrorT::Plain("kafka: setting dr_cb: " + why);
  }
  if (auto s = Set(**conf, "message.max.bytes", kMaxMessageBytes); !s.ok()) return s.error();

  // Each attempt builds a new client, and one that reaches no broker is destroyed when the lambda
  // returns. The configuration can be reused because create works on a copy of it.
  auto made = WithAttempts(attempts, [&]() -> Result<std::unique_ptr<RdKafka::Producer>> {
    std::string err;
    std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf->get(), err));
    if (!producer) return ErrorT::Plain("kafka: " + err);
    if (auto s = CheckBrokers(*producer, attempts); !s.ok()) return s.error();
    return producer;
  });
  if (!made.ok()) {
    Log(made.error()).Errorf("Error while initializing kafka sync producer, {}\n", made.error());
    return made.error();
  }
  p->producer_ = std::move(*made);
  return p;
}

// Turns librdkafka's asynchronous produce into a blocking call. The mutex is held until the report
// arrives, so concurrent callers go one after another; use SendMessages to have several messages
// in flight together.
Result<Delivery> Producer::SendMessage(const std::string& topic, const std::string& key,
                                       const std::string& value) {
  std::lock_guard lock(mu_);
  if (!producer_) return ErrorT::Plain("kafka: producer is closed");
  Pending pending;
  for (;;) {
    // PARTITION_UA leaves the choice of partition to the partitioner, and the 0 before the opaque
    // pointer asks for the current time as timestamp. RK_MSG_COPY makes librdkafka copy the
    // payload, which is why the const_cast never leads to a write into `value`.
    RdKafka::ErrorCode err = producer_->produce(
        topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
        const_cast<char*>(value.data()), value.size(), key.data(), key.size(), 0, &pending);
    if (err == RdKafka::ERR_NO_ERROR) break;
    // A refused message gets no delivery report, so returning here leaves no pointer to `pending`
    // behind. After an accepted one the function must not return before `done` is set, because the
    // report writes into this stack frame.
    if (err != RdKafka::ERR__QUEUE_FULL) return KafkaError(err);
    // Polling serves waiting delivery reports, which frees room in the full queue for the next
    // try.
    producer_->poll(100);
  }
  while (!pending.done) producer_->poll(100);
  if (pending.err != RdKafka::ERR_NO_ERROR) return KafkaError(pending.err);
  return pending.delivery;
}

// Queues the whole batch first and then waits, so messages can travel together. There is no
// rollback: after an error some messages may have been delivered. An empty batch returns Ok at
// once.
Status Producer::SendMessages(const std::vector<Message>& messages) {
  std::lock_guard lock(mu_);
  if (!producer_) return ErrorT::Plain("kafka: producer is closed");
  // Sized once and never grown, because librdkafka holds pointers to the elements until their
  // reports arrive.
  std::vector<Pending> pending(messages.size());
  std::size_t queued = 0;
  std::optional<ErrorT> failure;
  for (; queued < messages.size(); ++queued) {
    const Message& m = messages[queued];
    RdKafka::ErrorCode err;
    while ((err = producer_->produce(
                m.Topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                const_cast<char*>(m.Value.data()), m.Value.size(), m.Key.data(), m.Key.size(), 0,
                &pending[queued])) == RdKafka::ERR__QUEUE_FULL) {
      producer_->poll(100);
    }
    if (err != RdKafka::ERR_NO_ERROR) {
      // With five messages and the third refused, `queued` stays at 2: the first two are still
      // waited for below, and the last two are never offered.
      failure = KafkaError(err);
      break;
    }
  }
  // Waits even when a failure is already known, since leaving early would free `pending` under
  // outstanding reports. A refusal while queuing takes precedence over delivery errors; among
  // those, the lowest index wins.
  for (std::size_t i = 0; i < queued; ++i) {
    while (!pending[i].done) producer_->poll(100);
    if (!failure && pending[i].err != RdKafka::ERR_NO_ERROR) failure = KafkaError(pending[i].err);
  }
  if (failure) return *failure;
  return Ok();
}

Status Producer::Close() {
  std::lock_guard lock(mu_);
  if (!producer_) return Ok();
  // The limit is in milliseconds. The client is released even if the flush times out, so the error
  // is reported once and a second Close returns Ok.
  RdKafka::ErrorCode err = producer_->flush(10000);
  producer_.reset();
  if (err != RdKafka::ERR_NO_ERROR) return KafkaError(err);
  return Ok();
}

// ---- Consumer ------------------------------------------------------------------

Option WithManualCommit() {
  // The returned function runs inside NewConsumer, before Handle can start the thread, so the
  // plain flag is written before that thread reads it.
  return [](Consumer& c) -> Status {
    c.manualCommit_ = true;
    return Ok();
  };
}

Option WithFromBeginning() {
  return [](Consumer& c) -> Status {
    c.fromBegining_ = true;
    return Ok();
  };
}

Option WithOffset(std::int64_t offset) {
  return [offset](Consumer& c) -> Status {
    // Accepts -2 and -1, the two special offsets, and real offsets from 0 up. Whether a real
    // offset exists in the partition is decided later, in Handle.
    if (offset < kOffsetOldest) return ErrorT::Plain(fmt::format("invalid offset {}", offset));
    c.offset_ = offset;
    return Ok();
  };
}

// Connects but does not consume; that begins with Handle. On an early return the half-built
// consumer is destroyed, and its Close copes with members that are still null.
Result<std::unique_ptr<Consumer>> NewConsumer(std::string topic, std::vector<Option> options,
                                              const Attempts& attempts) {
  std::unique_ptr<Consumer> c(new Consumer(std::move(topic)));
  auto config = getConfig();
  if (!config.ok()) {
    Log(config.error())
        .Errorf("Error while getting configured Kafka details, {}\n", config.error());
    return config.error();
  }
  c->events_ = std::make_unique<EventLogger>(c->topic_);
  // Topic "CloudAccounts" gives the client id "ORVCloudAccountsConsumer".
  auto conf = BaseConf(*config, "ORV" + c->topic_ + "Consumer", c->events_.get());
  if (!conf.ok()) return conf.error();

  auto made = WithAttempts(attempts, [&]() -> Result<std::unique_ptr<RdKafka::Consumer>> {
    std::string err;
    std::unique_ptr<RdKafka::Consumer> client(RdKafka::Consumer::create(conf->get(), err));
    if (!client) return ErrorT::Plain("kafka: " + err);
    if (auto s = CheckBrokers(*client, attempts); !s.ok()) return s.error();
    return client;
  });
  if (!made.ok()) {
    Log(made.error()).Errorf("Error while initializing new Kafka client, {}\n", made.error());
    return made.error();
  }
  c->client_ = std::move(*made);

  std::string err;
  // The topic handle belongs to the client created above, so it is made after it and has to be
  // released before it.
  c->consumer_.reset(RdKafka::Topic::create(c->client_.get(), c->topic_, nullptr, err));
  if (!c->consumer_) {
    ErrorT e = ErrorT::Plain("kafka: " + err);
    Log(e).Errorf("Error while initializing new Kafka consumer, {}\n", e);
    return e;
  }
  // Set before the options run, so that WithOffset can replace it. The first option that fails
  // ends creation.
  c->offset_ = kOffsetNewest;
  for (auto& option : options) {
    if (auto s = option(*c); !s.ok()) {
      Log(s.error()).Errorf("Error while initializing new Kafka consumer with custom options, {}\n",
                            s.error());
      return s.error();
    }
  }
  return c;
}

Consumer::Consumer(std::string topic) : topic_(std::move(topic)) {}
// Close joins the consume thread; destroying a std::thread that is still joinable would end the
// process.
Consumer::~Consumer() { (void)Close(); }

// Can start consumption once per consumer. A failure before partconsumer_ is set leaves no thread
// running, so the call may be repeated. The thread keeps a pointer to this object, and the handler
// runs on that thread.
Status Consumer::Handle(Handler handler) {
  if (!handler) return ErrorT::Plain(std::string(kErrEmptyMessageHandler));
  if (!client_ || partconsumer_) return ErrorT::Plain("kafka: consumer is closed or handling");
  // An explicit offset wins: WithFromBeginning together with WithOffset(50) starts at 50, whatever
  // their order.
  if (fromBegining_ && offset_ == kOffsetNewest) {
    Log().Errorf("oldest setting enabled: setting offset to {}", kOffsetOldest);
    offset_ = kOffsetOldest;
  }
  // The newest and oldest offsets are resolved here, before Handle returns,
  // so that a message produced after Handle is never skipped.
  std::int64_t low = 0;
  std::int64_t high = 0;
  // `low` is the oldest offset still stored and `high` is one past the newest record. With low =
  // 100 and high = 250, a request for 180 starts at 180, while 300 and 40 both start at 250.
  RdKafka::ErrorCode err = client_->query_watermark_offsets(
      topic_, kPartition, &low, &high, static_cast<int>(kOffsetQueryTimeout.count()));
  if (err != RdKafka::ERR_NO_ERROR) return KafkaError(err);
  std::int64_t start = offset_;
  if (start == kOffsetNewest) {
    // offset_ keeps the special value here, so Offset() returns -1 until a message has been
    // handled or CommitOffset is called.
    start = high;
  } else if (start == kOffsetOldest) {
    start = low;
  } else if (start > high) {
    // Out of range: walking back one offset at a time stops at the newest.
    offset_ = start = high;
  } else if (start < low) {
    // Walking back from below the oldest passes every offset down to -1,
    // the newest, which is always in range.
    offset_ = kOffsetNewest;
    start = high;
  }
  err = client_->start(consumer_.get(), kPartition, start);
  if (err != RdKafka::ERR_NO_ERROR) return KafkaError(err);
  partconsumer_ = true;
  task_ = std::thread([this, handler = std::move(handler)] { Consume(handler); });
  return Ok();
}

// Changes only the value in memory; nothing is sent to the brokers, and the position of the
// running consumer does not move.
void Consumer::CommitOffset(std::int64_t offset) { offset_ = offset; }

// Runs on task_ until stopped. Handlers are called one at a time in partition order, so a slow
// handler delays both the next message and Close.
void Consumer::Consume(Handler handler) {
  for (;;) {
    if (kill_->Closed()) return;
    if (stopPartition_) {
      client_->stop(consumer_.get(), kPartition);
      Log().Infof("Partition consumer message channel closed.\n");
      return;
    }
    // Serves EventLogger on this thread without waiting; consume below fetches messages from the
    // partition.
    client_->poll(0);
    std::unique_ptr<RdKafka::Message> m(
        client_->consume(consumer_.get(), kPartition, kConsumeWaitMs));
    if (!m) {
      Log().Errorf("Partition consumer error in topic {}, {}\n", topic_, kErrEmptyMessage);
      continue;
    }
    switch (m->err()) {
      case RdKafka::ERR_NO_ERROR:
        break;
      // Neither is a failure: no message came within kConsumeWaitMs, or the end of the partition
      // was reached. Going round again rereads the stop flag.
      case RdKafka::ERR__TIMED_OUT:
      case RdKafka::ERR__PARTITION_EOF:
        continue;
      default: {
        ErrorT err = KafkaError(m->err());
        Log(err).Errorf("Partition consumer error in topic {}, {}\n", topic_, err);
        continue;
      }
    }
    Message message;
    // A record without a key yields a null pointer, so Key stays empty and the handler cannot tell
    // a missing key from an empty one. The same holds for a null payload and Value.
    if (const std::string* key = m->key()) message.Key = *key;
    if (m->payload() != nullptr) {
      // The length is passed explicitly because a payload may contain zero bytes and has no
      // terminator.
      message.Value.assign(static_cast<const char*>(m->payload()), m->len());
    }
    message.Topic = topic_;
    message.Offset = m->offset();
    Status handled = handler(std::move(message));
    if (!handled.ok()) {
      Log(handled.error()).Errorf("error in topic {} handler\n", topic_);
      // A failed message is not offered again, and the offset stays where it was until a later
      // success moves it. If 10 succeeds, 11 fails and 12 succeeds, Offset() gives 10, 10 and then
      // 12.
      continue;
    }
    if (!manualCommit_) CommitOffset(m->offset());
  }
}

Status Consumer::Reachable(std::chrono::milliseconds timeout) {
  // Keeps Close from releasing the client during the request; in turn, a Close may have to wait up
  // to `timeout`.
  std::lock_guard lock(closeMu_);
  if (closed_ || !partconsumer_ || !client_) {
    return ErrorT::Plain("kafka: consumer of " + topic_ + " is not consuming");
  }
  RdKafka::Metadata* metadata = nullptr;
  RdKafka::ErrorCode err = client_->metadata(/*all_topics=*/false, consumer_.get(), &metadata,
                                             static_cast<int>(timeout.count()));
  // Frees the answer on both paths; after a failure the pointer is still null and nothing is
  // deleted.
  std::unique_ptr<RdKafka::Metadata> owned(metadata);
  if (err != RdKafka::ERR_NO_ERROR) return KafkaError(err);
  return Ok();
}

// Must not be called from the handler, because the consume thread would then join itself.
Status Consumer::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_) return Ok();
  closed_ = true;
  if (partconsumer_) {
    // The consume thread stops the partition itself, between two messages.
    stopPartition_ = true;
    // The join has to come before the resets below, since until it ends the thread may be inside a
    // call on consumer_ or client_.
    if (task_.joinable()) task_.join();
    partconsumer_ = false;
  }
  consumer_.reset();
  client_.reset();
  kill_->Close();
  return Ok();
}

}  // namespace tessaline::platform::mq
