// topics create: the queue topics the data service consumes ("CloudAccounts",
// "EncryptionPolicy"), made on the brokers the service itself would use (the
// `kafkauri` parameter, else KAFKA_URI and KAFKA_SECURE_MODE). The service
// subscribes to topics that the product's other services create; without
// them a stack of this service alone does not start. A topic that exists
// already is left as it is.

#include <librdkafka/rdkafka.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "src/platform/mq/mq.h"
#include "tools/admin/commands.h"
#include "tools/admin/tool_support.h"

namespace tessaline::tools {
namespace {

namespace mq = platform::mq;

// Values the parser may overwrite: names given on the command line replace both defaults rather
// than add to them. No option sets timeoutMs, so it stays at 30 seconds.
struct TopicArgs {
  std::vector<std::string> names = {"CloudAccounts", "EncryptionPolicy"};
  int partitions = 1;
  int timeoutMs = 30000;
};

// One deleter for the librdkafka handles used here; overloading picks the matching destroy
// function from the pointer type.
struct KafkaDeleter {
  void operator()(rd_kafka_t* k) const { rd_kafka_destroy(k); }
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
  void operator()(rd_kafka_queue_t* q) const { rd_kafka_queue_destroy(q); }
  void operator()(rd_kafka_event_t* e) const { rd_kafka_event_destroy(e); }
  void operator()(rd_kafka_AdminOptions_t* o) const { rd_kafka_AdminOptions_destroy(o); }
  void operator()(rd_kafka_NewTopic_t* t) const { rd_kafka_NewTopic_destroy(t); }
};
template <class T>
using Owned = std::unique_ptr<T, KafkaDeleter>;

void Set(rd_kafka_conf_t* conf, const char* name, const std::string& value) {
  char why[512];
  if (rd_kafka_conf_set(conf, name, value.c_str(), why, sizeof(why)) != RD_KAFKA_CONF_OK) {
    Fail(std::string("kafka: setting ") + name + ": " + why);
  }
}

// Sends one CreateTopics request for all names and waits for its result. The client is declared
// before the event, queue and options, so on return or on a throw from Fail these are destroyed
// before the client they came from.
void CreateTopics(const TopicArgs& a) {
  auto config = mq::getConfig();
  if (!config.ok()) Fail(config.error());
  Owned<rd_kafka_conf_t> conf(rd_kafka_conf_new());
  Set(conf.get(), "bootstrap.servers", config->brokers);
  Set(conf.get(), "client.id", "tessaline-admin");
  // The TLS files are looked up only for a secure configuration, so a plain one works without
  // them.
  if (config->secure) {
    auto tls = mq::initTLS();
    if (!tls.ok()) Fail(tls.error());
    Set(conf.get(), "security.protocol", "ssl");
    Set(conf.get(), "ssl.ca.location", tls->ca);
    Set(conf.get(), "ssl.certificate.location", tls->cert);
    Set(conf.get(), "ssl.key.location", tls->key);
  }
  char why[512];
  // rd_kafka_new takes the configuration over when it succeeds.
  Owned<rd_kafka_t> kafka(rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), why, sizeof(why)));
  // When creation fails, conf still owns the configuration and frees it as Fail unwinds; after
  // success it has to let go, or the configuration would be destroyed twice.
  if (!kafka) Fail(std::string("kafka: ") + why);
  (void)conf.release();

  // topics owns the requests; raw is the array of plain pointers the C call wants. Growing topics
  // moves only the owners, so the pointers in raw stay valid.
  std::vector<Owned<rd_kafka_NewTopic_t>> topics;
  std::vector<rd_kafka_NewTopic_t*> raw;
  for (const auto& name : a.names) {
    // Replication -1: the brokers' default.
    topics.emplace_back(rd_kafka_NewTopic_new(name.c_str(), a.partitions, -1, why, sizeof(why)));
    if (!topics.back()) Fail("topic " + name + ": " + why);
    raw.push_back(topics.back().get());
  }
  Owned<rd_kafka_AdminOptions_t> options(
      rd_kafka_AdminOptions_new(kafka.get(), RD_KAFKA_ADMIN_OP_CREATETOPICS));
  if (rd_kafka_AdminOptions_set_request_timeout(options.get(), a.timeoutMs, why, sizeof(why)) !=
      RD_KAFKA_RESP_ERR_NO_ERROR) {
    Fail(std::string("kafka: ") + why);
  }
  Owned<rd_kafka_queue_t> queue(rd_kafka_queue_new(kafka.get()));
  // This call returns at once; the result arrives as an event on queue.
  rd_kafka_CreateTopics(kafka.get(), raw.data(), raw.size(), options.get(), queue.get());
  // The wait is 5 seconds longer than the request's own limit, 30000 + 5000 = 35000 ms, so a
  // timeout reported by the library can still arrive as an event.
  Owned<rd_kafka_event_t> event(rd_kafka_queue_poll(queue.get(), a.timeoutMs + 5000));
  if (!event) Fail("kafka: no answer to the topic creation");
  // An error here concerns the request as a whole; the fate of single topics is in the results
  // below.
  if (rd_kafka_event_error(event.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) {
    Fail(std::string("kafka: ") + rd_kafka_event_error_string(event.get()));
  }
  const rd_kafka_CreateTopics_result_t* result = rd_kafka_event_CreateTopics_result(event.get());
  if (result == nullptr) Fail("kafka: unexpected answer to the topic creation");
  std::size_t count = 0;
  // The array and its strings belong to event, so they are used only while it lives.
  const rd_kafka_topic_result_t** results = rd_kafka_CreateTopics_result_topics(result, &count);
  bool failed = false;
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = rd_kafka_topic_result_name(results[i]);
    const rd_kafka_resp_err_t err = rd_kafka_topic_result_error(results[i]);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::printf("created topic %s\n", name);
    } else if (err == RD_KAFKA_RESP_ERR_TOPIC_ALREADY_EXISTS) {
      std::printf("topic %s exists\n", name);
    } else {
      const char* text = rd_kafka_topic_result_error_string(results[i]);
      std::fprintf(stderr, "error: topic %s: %s\n", name,
                   text != nullptr ? text : rd_kafka_err2str(err));
      // Noted rather than thrown, so that the remaining topics are still reported before the
      // command fails.
      failed = true;
    }
  }
  if (failed) Fail("not every topic could be created");
}

}  // namespace

void RegisterTopicsCommands(CLI::App& app) {
  CLI::App* topics = app.add_subcommand("topics", "Queue topics the service consumes");
  topics->require_subcommand(1);
  auto args = std::make_shared<TopicArgs>();
  CLI::App* create = topics->add_subcommand(
      "create", "Create topics (default: CloudAccounts and EncryptionPolicy) unless they exist");
  create->add_option("names", args->names, "Topic names")->capture_default_str();
  create->add_option("--partitions", args->partitions, "Partitions of a new topic")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  create->callback([args] { CreateTopics(*args); });
}

}  // namespace tessaline::tools
