// A sustained overload: three times as many clients as the service admits
// chunk requests, each sending its next request as soon as the last one is
// answered, for a while. Three requests in four are uploads of up to 4 MiB,
// one in four a download of an acknowledged chunk. The service must answer
// every request it takes rightly, refuse the rest with the coded 503, keep
// its resident memory under its ceiling (the chunk buffers plus 64 MiB) all
// along, and stay up; every acknowledged chunk downloads whole afterwards.
//
// Settings (environment): TESSALINE_CHAOS_SECONDS (10),
// TESSALINE_CHAOS_CHUNK_REQUESTS (8), TESSALINE_CHAOS_CHUNK_BUFFERS (12),
// TESSALINE_CHAOS_CONNECTIONS (64): the limits the service runs with.
// scripts/chaos.sh --overload runs it for 60 s at the default limits.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "src/platform/buffer_pool.h"
#include "tests/chaos/chaos_support.h"

namespace tessaline::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bodies the clients upload, shared: sizes from 64 KiB to 4 MiB.
constexpr std::size_t kBodies = 6;
constexpr std::size_t kBodySizes[kBodies] = {65536, 300000, 1048576, 2000000, 3145728, 4194304};

std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One client's request in flight.
struct Request {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string answer;
  std::size_t body = 0;  // which body was uploaded, or downloaded
  bool upload = true;
  Clock::time_point started;
};

class OverloadSoakTest : public E2ETest {
 protected:
  // Fills `r` with a fresh request: an upload, or a download of an
  // acknowledged chunk.
  void Prepare(Request& r, std::mt19937& rng) {
    curl_easy_reset(r.curl);
    curl_slist_free_all(r.headers);
    r.headers = nullptr;
    r.answer.clear();
    const auto pick = acknowledged_.empty() ? 0 : rng() % 4;
    r.upload = pick != 3;
    std::string url;
    if (r.upload) {
      r.body = rng() % kBodies;
      url = instance_->Url("/api/v1/objects/upload_chunk");
      r.headers = curl_slist_append(r.headers, uploadArgs_[r.body].c_str());
      curl_easy_setopt(r.curl, CURLOPT_POSTFIELDS, bodies_[r.body].data());
      curl_easy_setopt(r.curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(bodies_[r.body].size()));
    } else {
      const auto& [id, body] = acknowledged_[rng() % acknowledged_.size()];
      r.body = body;
      url = instance_->Url("/api/v1/objects/download_chunk");
      r.headers =
          curl_slist_append(r.headers, ("HLX-Arg: " + json{{"chunkid", id}}.dump()).c_str());
      curl_easy_setopt(r.curl, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(r.curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }
    r.headers = curl_slist_append(r.headers, instance_->AuthHeader().c_str());
    r.headers = curl_slist_append(r.headers, "Expect:");
    r.headers = curl_slist_append(r.headers, "Content-Type: application/octet-stream");
    curl_easy_setopt(r.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(r.curl, CURLOPT_POST, 1L);
    curl_easy_setopt(r.curl, CURLOPT_HTTPHEADER, r.headers);
    curl_easy_setopt(r.curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(r.curl, CURLOPT_WRITEDATA, &r.answer);
    curl_easy_setopt(r.curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(r.curl, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(r.curl, CURLOPT_PRIVATE, &r);
    r.started = Clock::now();
  }

  // Checks one finished request; what is wrong goes to `wrong_`.
  void Judge(Request& r, CURLcode result) {
    Response answer;
    curl_easy_getinfo(r.curl, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = r.answer;
    const char* op = r.upload ? "upload" : "download";
    if (result != CURLE_OK) {
      wrong_.push_back(std::string(op) + ": " + curl_easy_strerror(result));
    } else if (IsCodedBusy(answer)) {
      ++refused_[op];
    } else if (answer.status != 200) {
      wrong_.push_back(std::string(op) + ": " + std::to_string(answer.status) + " " + r.answer);
    } else if (r.upload) {
      const json body = json::parse(r.answer, nullptr, false);
      if (!body.is_object() || !body["chunkid"].is_string()) {
        wrong_.push_back("upload: 200 without a chunk id: " + r.answer);
      } else {
        acknowledged_.emplace_back(body["chunkid"].get<std::string>(), r.body);
        latency_.Add(std::chrono::duration<double, std::milli>(Clock::now() - r.started).count());
      }
    } else if (r.answer != bodies_[r.body]) {
      wrong_.push_back("download: " + std::to_string(r.answer.size()) + " bytes for " +
                       std::to_string(bodies_[r.body].size()));
    } else {
      ++downloads_;
    }
  }

  std::vector<std::string> bodies_;
  std::vector<std::string> uploadArgs_;
  std::vector<std::pair<std::string, std::size_t>> acknowledged_;  // chunk id, body
  std::map<std::string, std::size_t> refused_;                     // by operation
  std::vector<std::string> wrong_;
  std::size_t downloads_ = 0;
  Latencies latency_;
};

TEST_F(OverloadSoakTest, ThreeTimesTheAdmittedConcurrencyForAWhile) {
  const auto duration = std::chrono::seconds(EnvNumber("TESSALINE_CHAOS_SECONDS", 10));
  const auto chunkRequests =
      static_cast<std::size_t>(EnvNumber("TESSALINE_CHAOS_CHUNK_REQUESTS", 8));
  const auto chunkBuffers =
      static_cast<std::size_t>(EnvNumber("TESSALINE_CHAOS_CHUNK_BUFFERS", 12));
  const auto connections = static_cast<std::size_t>(EnvNumber("TESSALINE_CHAOS_CONNECTIONS", 64));
  const std::size_t clients = 3 * chunkRequests;

  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 3 * clients + 256) {
    GTEST_SKIP() << "needs " << 3 * clients + 256 << " descriptors, the hard limit is "
                 << files.rlim_max;
  }
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  ServiceProcess service(*instance_,
                         {{"TESSALINE_MAX_CONNECTIONS", std::to_string(connections)},
                          {"TESSALINE_MAX_CHUNK_REQUESTS", std::to_string(chunkRequests)},
                          {"TESSALINE_MAX_CHUNK_BUFFERS", std::to_string(chunkBuffers)}});
  service.Start();
  ASSERT_TRUE(service.WaitServing()) << service.Log();
  const std::size_t ceilingKiB = (chunkBuffers * platform::kChunkBufSize + (64u << 20)) / 1024;
  MemorySampler memory(service.Pid());

  const auto tier = static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID")));
  for (std::size_t i = 0; i < kBodies; ++i) {
    bodies_.push_back(Bytes(kBodySizes[i], 100 + static_cast<unsigned>(i)));
    uploadArgs_.push_back(UploadArg(7, tier, Md5Base64(bodies_.back())));
  }

  std::mt19937 rng(7);
  CURLM* multi = curl_multi_init();
  std::vector<Request> requests(clients);
  for (Request& r : requests) {
    r.curl = curl_easy_init();
    Prepare(r, rng);
    curl_multi_add_handle(multi, r.curl);
  }
  const auto start = Clock::now();
  const auto until = start + duration;
  std::size_t sent = clients;
  int running = static_cast<int>(clients);
  // Every answered client sends again until the time is up; then the ones
  // in flight finish.
  while (running > 0 && Clock::now() < until + 150s) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Request* r = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &r);
      const CURLcode result = msg->data.result;
      curl_multi_remove_handle(multi, r->curl);
      Judge(*r, result);
      if (Clock::now() < until) {
        Prepare(*r, rng);
        curl_multi_add_handle(multi, r->curl);
        ++sent;
        ++running;
      }
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const auto took = Clock::now() - start;
  for (Request& r : requests) {
    curl_multi_remove_handle(multi, r.curl);
    curl_easy_cleanup(r.curl);
    curl_slist_free_all(r.headers);
  }
  curl_multi_cleanup(multi);

  ASSERT_TRUE(service.Running()) << service.Log();
  // Every acknowledged chunk, byte for byte, now that the load is gone.
  std::size_t verified = 0;
  for (const auto& [id, body] : acknowledged_) {
    Response r = Post(instance_->Url("/api/v1/objects/download_chunk"), "",
                      {instance_->AuthHeader(), "HLX-Arg: " + json{{"chunkid", id}}.dump()});
    if (r.status == 200 && r.body == bodies_[body]) {
      ++verified;
    } else {
      wrong_.push_back("final download of " + id + ": " + std::to_string(r.status));
    }
  }
  memory.Stop();

  std::cout << "overload: " << clients << " clients against " << chunkRequests
            << " chunk requests, " << chunkBuffers << " buffers, " << connections
            << " connections, for "
            << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s: " << sent
            << " sent, " << acknowledged_.size() << " uploads acknowledged (" << Figures(latency_)
            << "), " << downloads_ << " downloads verified, refused " << refused_["upload"]
            << " uploads and " << refused_["download"] << " downloads, " << wrong_.size()
            << " wrong; " << verified << " chunks verified afterwards; resident peak "
            << memory.PeakKiB() << " KiB, ceiling " << ceilingKiB << " KiB" << std::endl;

  EXPECT_TRUE(wrong_.empty()) << wrong_.size() << " wrong answers, first: " << wrong_.front();
  EXPECT_GT(acknowledged_.size(), 0u);
  EXPECT_GT(refused_["upload"] + refused_["download"], 0u) << "the load never reached the limit";
  EXPECT_EQ(verified, acknowledged_.size());
  EXPECT_LT(memory.PeakKiB(), ceilingKiB);
  EXPECT_EQ(Post(instance_->Url("/api/v1/data/isalive"), "", {}).status, 200);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(), 0) << service.Log();
}

}  // namespace
}  // namespace tessaline::e2e
