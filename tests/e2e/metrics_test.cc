// The service's /metrics and /ready on a healthy stack: a few requests of
// each outcome, then the counters scraped must have moved by exactly those
// requests, and the page must parse with the Prometheus client's text parser
// (tests/e2e/metrics_parse.py).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "tests/e2e/service_process.h"

namespace tessaline::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kAlive[] = "/api/v1/data/isalive";

// A sample's name and its labels, as "name{a=x,b=y}" with the labels sorted.
using Samples = std::map<std::string, double>;

// The map hands over its labels in name order, so a key built here and one built from a scraped
// sample match whatever order the page used. Labels status=200 and route=x give
// "m{route=x,status=200}"; a metric without labels still gets its braces, "m{}".
std::string Key(const std::string& name, const std::map<std::string, std::string>& labels) {
  std::string key = name + "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    key += (first ? "" : ",") + k + "=" + v;
    first = false;
  }
  return key + "}";
}

class MetricsTest : public ServingTest {
 protected:
  std::string Diag(const std::string& path) const { return instance_->Get("DIAG_URL") + path; }

  // Scrapes /metrics and parses it with the Prometheus parser.
  Samples Scrape() {
    Response r = Get(Diag("/metrics"));
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    const std::string page = instance_->dir + "/metrics.txt";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the parser opens it.
    std::ofstream(page) << r.body;
    // Debian's interpreter: the parser is Debian's python3-prometheus-client.
    const std::string command =
        "/usr/bin/python3 " TESSALINE_SOURCE_DIR "/tests/e2e/metrics_parse.py " + page + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // pclose gives the command's wait status, which is 0 only for a normal exit with 0. The
    // parser's error text was merged into the same pipe, so the failure message can show it.
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << "the page does not parse: " << out;
    Samples samples;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // The parser prints one JSON object per sample and line. Other lines, such as error text
      // sharing the pipe, are passed over.
      if (line.empty() || line[0] != '{') continue;
      json sample = json::parse(line);
      samples[Key(sample["name"], sample["labels"].get<std::map<std::string, std::string>>())] =
          sample["value"].get<double>();
    }
    return samples;
  }

  // The header list is taken by value, so the authorization header is added to a copy. Requests
  // that need no authorization use Post directly.
  Response Call(const std::string& path, const std::string& body,
                std::vector<std::string> headers = {}) {
    headers.push_back(instance_->AuthHeader());
    return Post(instance_->Url(path), body, headers);
  }
};

// A missing sample counts as 0, so a labelled series that first appears after the first scrape
// yields its full value as the difference.
double Value(const Samples& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? 0 : it->second;
}

TEST_F(MetricsTest, CountersMoveByExactlyTheRequestsMade) {
  const std::uint32_t tier =
      static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID")));
  const Samples before = Scrape();

  const std::string a = Bytes(100000, 1);
  const std::string b = Bytes(200000, 2);
  const std::string bad = Bytes(50000, 3);
  Response up1 = Call(kUpload, a, {UploadArg(1, tier, Md5Base64(a))});
  ASSERT_EQ(up1.status, 200) << up1.body;
  Response up2 = Call(kUpload, b, {UploadArg(1, tier, Md5Base64(b))});
  ASSERT_EQ(up2.status, 200) << up2.body;
  ASSERT_EQ(Call(kUpload, bad, {UploadArg(1, tier, Md5Base64("other"))}).status, 400);
  const std::string chunk = json::parse(up1.body).at("chunkid");
  Response down = Call(kDownload, "", {"HLX-Arg: " + json{{"chunkid", chunk}}.dump()});
  ASSERT_EQ(down.status, 200);
  // A chunk whose object has gone from the store: the store answers the
  // read with an error.
  const std::string lost = json::parse(up2.body).at("chunkid");
  const std::string object = Scalar(
      instance_->Database(), "SELECT objectid FROM core_chunk_journal WHERE chunkid = ?", {lost});
  ASSERT_TRUE(std::filesystem::remove(instance_->ObjectFile(object))) << object;
  Response failed = Call(kDownload, "", {"HLX-Arg: " + json{{"chunkid", lost}}.dump()});
  ASSERT_NE(failed.status, 200);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Post(instance_->Url(kAlive), "", {}).status, 200);
  ASSERT_EQ(Post(instance_->Url("/no/such/route"), "", {}).status, 404);

  const Samples after = Scrape();
  auto delta = [&](const std::string& key) { return Value(after, key) - Value(before, key); };
  auto requests = [](const std::string& route, const std::string& status) {
    return Key("tessaline_http_requests_total", {{"route", route}, {"status", status}});
  };
  struct Case {
    std::string key;
    double moved;
  } cases[] = {
      {requests(kUpload, "200"), 2},
      {requests(kUpload, "400"), 1},
      {requests(kDownload, "200"), 1},
      {requests(kDownload, std::to_string(failed.status)), 1},
      {requests(kAlive, "200"), 3},
      {requests("none", "404"), 1},
      {Key("tessaline_http_request_duration_seconds_count", {{"route", kUpload}}), 3},
      {Key("tessaline_http_request_body_bytes_total", {{"route", kUpload}}),
       static_cast<double>(a.size() + b.size() + bad.size())},
      {Key("tessaline_http_response_body_bytes_total", {{"route", kDownload}}),
       static_cast<double>(down.body.size() + failed.body.size())},
      // Two objects written, two reads of which one failed; nothing retried.
      {Key("tessaline_store_operations_total", {{"provider", "s3"}, {"kind", "put"}}), 2},
      {Key("tessaline_store_operations_total", {{"provider", "s3"}, {"kind", "get"}}), 2},
      {Key("tessaline_store_errors_total", {{"provider", "s3"}, {"kind", "put"}}), 0},
      {Key("tessaline_store_errors_total", {{"provider", "s3"}, {"kind", "get"}}), 1},
      {Key("tessaline_store_retries_total", {{"provider", "s3"}, {"kind", "put"}}), 0},
      {Key("tessaline_db_query_errors_total", {}), 0},
      // Every store request is timed, the failed read too.
      {Key("tessaline_store_request_duration_seconds_count", {{"provider", "s3"}, {"kind", "put"}}),
       2},
      {Key("tessaline_store_request_duration_seconds_count", {{"provider", "s3"}, {"kind", "get"}}),
       2},
      {Key("tessaline_admission_refusals_total", {{"limit", "chunk_requests"}}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(delta(c.key), c.moved) << c.key;
  EXPECT_EQ(down.body.size(), a.size());

  // The sampled figures are there, with the pools' sizes.
  EXPECT_EQ(Value(after, Key("tessaline_pool_workers", {{"pool", "data"}})), 200);
  EXPECT_EQ(Value(after, Key("tessaline_pool_workers", {{"pool", "download worker"}})), 50);
  EXPECT_EQ(Value(after, Key("tessaline_pool_busy_workers", {{"pool", "data"}})), 0);
  EXPECT_GE(Value(after, Key("tessaline_buffer_pool_buffers", {})), 1);
  EXPECT_EQ(Value(after, Key("tessaline_buffer_pool_buffers_in_use", {})), 0);
  EXPECT_GE(Value(after, Key("tessaline_db_connections_open", {})), 1);
  EXPECT_EQ(after.count(Key("tessaline_sweep_passes_total", {})), 1u);

  // The time spent: each timed store request and statement took some, and
  // less than the whole test; the uploads inserted rows and the downloads
  // selected them.
  for (const std::string& family :
       {Key("tessaline_store_request_duration_seconds_sum", {{"provider", "s3"}, {"kind", "put"}}),
        Key("tessaline_store_request_duration_seconds_sum", {{"provider", "s3"}, {"kind", "get"}}),
        Key("tessaline_db_query_duration_seconds_sum", {{"operation", "insert"}}),
        Key("tessaline_db_query_duration_seconds_sum", {{"operation", "select"}})}) {
    EXPECT_GT(delta(family), 0) << family;
    EXPECT_LT(delta(family), 60) << family;
  }
  EXPECT_GE(delta(Key("tessaline_db_query_duration_seconds_count", {{"operation", "insert"}})), 2);
  EXPECT_GE(delta(Key("tessaline_db_query_duration_seconds_count", {{"operation", "select"}})), 2);
  // A histogram's largest bucket holds every observation.
  EXPECT_EQ(Value(after, Key("tessaline_store_request_duration_seconds_bucket",
                             {{"provider", "s3"}, {"kind", "put"}, {"le", "+Inf"}})),
            Value(after, Key("tessaline_store_request_duration_seconds_count",
                             {{"provider", "s3"}, {"kind", "put"}})));
}

// The program's first words on --version: "tessaline-data <version>" and
// "commit <commit>".
std::pair<std::string, std::string> VersionOfTheProgram() {
  std::string out;
  FILE* pipe = ::popen(TESSALINE_DATA_BIN " --version", "r");
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  std::istringstream lines(out);
  std::string program, version, word, commit;
  lines >> program >> version >> word >> commit;
  return {version, word == "commit" ? commit : ""};
}

// What is running and how the process is doing: the build, and the standard
// process figures read at the scrape.
TEST_F(MetricsTest, BuildAndProcessFamilies) {
  const Samples before = Scrape();
  const std::uint32_t tier =
      static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID")));
  const std::string chunk = Bytes(300000, 9);
  ASSERT_EQ(Call(kUpload, chunk, {UploadArg(1, tier, Md5Base64(chunk))}).status, 200);
  const Samples after = Scrape();

  const auto [version, commit] = VersionOfTheProgram();
  ASSERT_FALSE(commit.empty());
  EXPECT_EQ(Value(after, Key("tessaline_build_info", {{"version", version}, {"commit", commit}})),
            1);
  std::size_t infos = 0;
  for (const auto& [key, value] : after) infos += key.rfind("tessaline_build_info{", 0) == 0;
  EXPECT_EQ(infos, 1u);

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = Value(after, Key("process_start_time_seconds", {}));
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 600) << "the service started in this test";
  EXPECT_EQ(started, Value(before, Key("process_start_time_seconds", {})));
  EXPECT_GE(Value(after, Key("process_resident_memory_bytes", {})), 4 << 20);
  EXPECT_GE(Value(after, Key("process_virtual_memory_bytes", {})),
            Value(after, Key("process_resident_memory_bytes", {})));
  // The connections to the peers and the listeners, within the limit.
  EXPECT_GE(Value(after, Key("process_open_fds", {})), 5);
  EXPECT_LT(Value(after, Key("process_open_fds", {})), Value(after, Key("process_max_fds", {})));
  // The workers of the four pools at least.
  EXPECT_GE(Value(after, Key("process_threads", {})), 200 + 50 + 10);
  EXPECT_GT(Value(after, Key("process_cpu_seconds_total", {})), 0);
  EXPECT_GE(Value(after, Key("process_cpu_seconds_total", {})),
            Value(before, Key("process_cpu_seconds_total", {})));
}

TEST_F(MetricsTest, ReadyOnAHealthyStack) {
  // The stores are pinged as the service starts; give the first round time
  // (until then the account's store is unknown).
  const std::string store = "store:" + instance_->Get("CLOUD_ACCOUNT_ID");
  Response r;
  nlohmann::json body;
  for (int i = 0; i < 100; ++i) {
    r = Get(Diag("/ready"));
    body = nlohmann::json::parse(r.body, nullptr, false);
    if (r.status == 200 && body.is_object() && body["components"][store]["state"] == "up") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(body.is_object()) << r.body;
  EXPECT_EQ(body["status"], "ready");
  EXPECT_FALSE(body.contains("down")) << r.body;
  for (const char* name : {"service", "database", "configstore", "consumer:CloudAccounts",
                           "consumer:EncryptionPolicy"}) {
    EXPECT_EQ(body["components"][name]["state"], "up") << name << ": " << r.body;
  }
  EXPECT_EQ(body["components"][store]["state"], "up") << r.body;
  EXPECT_EQ(Get(Diag("/live")).status, 200);
  // The alive route is unchanged.
  EXPECT_EQ(Post(instance_->Url(kAlive), "", {}).status, 200);
}

}  // namespace
}  // namespace tessaline::e2e
