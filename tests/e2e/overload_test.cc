// An overload of the running service: 2,000 uploads of 4 MiB at once against
// small limits. The service must refuse what it cannot take (503,
// ErrServiceBusy), stay up, keep its resident memory under the bound its
// buffer ceiling sets, and every upload it accepted must download whole.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/platform/buffer_pool.h"
#include "tests/e2e/service_process.h"

namespace tessaline::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kUploads = 2000;
// The limits are stepped well below the load: 2,000 uploads against 64 connections, and those
// against 16 chunk requests, so that refusals are certain to be needed.
constexpr std::size_t kMaxConnections = 64;
constexpr std::size_t kMaxChunkRequests = 16;
constexpr std::size_t kMaxChunkBuffers = 24;
constexpr std::size_t kChunk = 4194304;
// Room beside the chunk buffers: the connection threads' stacks, the
// clients of the store and the database, allocator slack.
constexpr std::size_t kSlackBytes = 96u << 20;

// A field of /proc/<pid>/status in kB ("VmRSS") or as a count ("Threads").
std::size_t StatusField(pid_t pid, const std::string& key) {
  // If the process has gone, the file does not open, the loop reads nothing and the result is 0,
  // which cannot raise a peak taken with std::max.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a key from matching a longer field name. stoul skips the blanks after it and
    // stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
  }
  return 0;
}

// libcurl may deliver one answer in several pieces, so each is appended. Returning anything but
// the full byte count would make libcurl abort the transfer.
std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One transfer and its result. libcurl holds pointers to the element and its body, so the vector
// of these must not be resized while transfers run. A status of 0 means that no answer arrived.
struct Upload {
  CURL* curl = nullptr;
  std::string body;
  long status = 0;
  std::string error;
};

// The fixture starts no service of its own, because the test has to set the descriptor limit and
// the service's limits first.
class OverloadTest : public E2ETest {};

TEST_F(OverloadTest, ConcurrentUploadsAreRefusedNotFatal) {
  // Descriptors for 2,000 connections here and in the service, which
  // inherits the limit.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Three descriptors per upload make 6,000. The skip comes before any limit is changed or the
  // service is started.
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 3 * kUploads) {
    GTEST_SKIP() << "needs " << 3 * kUploads << " descriptors, the hard limit is "
                 << files.rlim_max;
  }
  const rlimit saved = files;
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  ServiceProcess service(*instance_,
                         {{"TESSALINE_MAX_CONNECTIONS", std::to_string(kMaxConnections)},
                          {"TESSALINE_MAX_CHUNK_REQUESTS", std::to_string(kMaxChunkRequests)},
                          {"TESSALINE_MAX_CHUNK_BUFFERS", std::to_string(kMaxChunkBuffers)}});
  service.Start();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(service.WaitServing()) << service.Log();
  // Both baselines are taken once the service is serving, so the later bounds measure growth under
  // load, not the cost of starting.
  const std::size_t baselineKiB = StatusField(service.Pid(), "VmRSS");
  const std::size_t baselineThreads = StatusField(service.Pid(), "Threads");

  // Only this flag is shared while the sampler runs. The peaks are plain variables written by the
  // sampler alone and read after join. No ASSERT may be placed before that join: its early return
  // would destroy a joinable thread and end the test program.
  std::atomic<bool> sampling = true;
  std::size_t peakKiB = baselineKiB;
  std::size_t peakThreads = baselineThreads;
  std::thread sampler([&] {
    while (sampling) {
      peakKiB = std::max(peakKiB, StatusField(service.Pid(), "VmRSS"));
      peakThreads = std::max(peakThreads, StatusField(service.Pid(), "Threads"));
      std::this_thread::sleep_for(20ms);
    }
  });

  const std::uint32_t tier = static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID")));
  // libcurl keeps a pointer to these bytes instead of copying them, so the string has to outlive
  // the transfers.
  const std::string chunk = Bytes(kChunk, 31);
  curl_slist* headers = nullptr;
  // An empty "Expect:" stops libcurl from asking for a 100 Continue before a large body, so each
  // upload sends its body without that pause. The content type replaces the form type libcurl sets
  // for a POST by default.
  for (const std::string& h :
       {instance_->AuthHeader(), UploadArg(5, tier, Md5Base64(chunk)), std::string("Expect:"),
        std::string("Content-Type: application/octet-stream")}) {
    headers = curl_slist_append(headers, h.c_str());
  }
  CURLM* multi = curl_multi_init();
  std::vector<Upload> uploads(kUploads);
  const std::string url = instance_->Url("/api/v1/objects/upload_chunk");
  for (Upload& u : uploads) {
    u.curl = curl_easy_init();
    curl_easy_setopt(u.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(u.curl, CURLOPT_POST, 1L);
    // Every upload sends the same bytes, from one copy.
    curl_easy_setopt(u.curl, CURLOPT_POSTFIELDS, chunk.data());
    // The size must be given, since libcurl would otherwise take the body as a C string and stop
    // at its first zero byte.
    curl_easy_setopt(u.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(chunk.size()));
    curl_easy_setopt(u.curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(u.curl, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(u.curl, CURLOPT_WRITEDATA, &u.body);
    // The asterisk turns off any proxy set in the environment, so the requests go straight to the
    // service.
    curl_easy_setopt(u.curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(u.curl, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(u.curl, CURLOPT_PRIVATE, &u);
    curl_multi_add_handle(multi, u.curl);
  }
  const auto start = std::chrono::steady_clock::now();
  int running = kUploads;
  // One thread drives all the transfers. Each has its own limit of 120 s, so a stuck one ends with
  // a timeout error before this 150 s limit on the loop is reached.
  while (running > 0 && std::chrono::steady_clock::now() - start < 150s) {
    curl_multi_perform(multi, &running);
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  int left = 0;
  // The results are read before the handles are removed, because removing a handle also discards
  // its pending message. A transfer that never finished has no message and keeps status 0.
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Upload* u = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &u);
    if (msg->data.result != CURLE_OK) u->error = curl_easy_strerror(msg->data.result);
    curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &u->status);
  }
  for (Upload& u : uploads) {
    // libcurl wants this order: take each handle out of the multi handle, clean it up, then the
    // multi handle, and free the header list once no transfer can use it.
    curl_multi_remove_handle(multi, u.curl);
    curl_easy_cleanup(u.curl);
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  sampling = false;
  sampler.join();

  ASSERT_TRUE(service.Running()) << service.Log();
  std::vector<std::string> stored;
  std::map<std::string, int> refusals;  // by the refusal's detail, numbers cut off
  std::map<std::string, int> errors;
  std::map<long, int> statuses;
  for (const Upload& u : uploads) {
    ++statuses[u.status];
    if (!u.error.empty()) ++errors[u.error];
    if (u.status == 200) {
      stored.push_back(json::parse(u.body).at("chunkid").get<std::string>());
    } else if (u.status == 503) {
      const json answer = json::parse(u.body);
      EXPECT_EQ(answer["error"]["code"], "ErrServiceBusy") << u.body;
      const std::string detail = answer["error"]["detail"].get<std::string>();
      // Cutting at the first "(" or ":" groups refusals that differ only in their figures. A
      // detail with neither is kept whole, as find_first_of then gives npos.
      ++refusals[detail.substr(0, detail.find_first_of("(:"))];
    }
  }
  std::string summary = "in " + std::to_string(took / 1ms) + " ms:";
  for (const auto& [status, n] : statuses) {
    summary += " " + std::to_string(n) + "x" + std::to_string(status);
  }
  for (const auto& [why, n] : refusals) summary += "; " + std::to_string(n) + " " + why;
  for (const auto& [why, n] : errors) summary += "; " + std::to_string(n) + " failed: " + why;
  // The slack of 96 MiB adds 98304 KiB to the baseline, and the buffer ceiling adds 24 times the
  // pool's buffer size. Memory that grew with the number of uploads would break this bound: 2,000
  // bodies of 4 MiB are about 7.8 GiB.
  const std::size_t boundKiB =
      baselineKiB + (kMaxChunkBuffers * platform::kChunkBufSize + kSlackBytes) / 1024;
  summary += "; resident " + std::to_string(baselineKiB) + " KiB before, peak " +
             std::to_string(peakKiB) + " KiB, bound " + std::to_string(boundKiB) +
             " KiB; threads " + std::to_string(baselineThreads) + " before, peak " +
             std::to_string(peakThreads);
  std::cout << summary << std::endl;

  // Both outcomes must occur: without a 200 the service did no work under load, and without a 503
  // the limits were not put to the test.
  EXPECT_GT(statuses[200], 0) << summary;
  EXPECT_GT(statuses[503], 0) << summary;
  // Every upload ended with an answer of the service: stored, or refused.
  EXPECT_EQ(statuses[200] + statuses[503], kUploads) << summary;
  EXPECT_LT(peakKiB, boundKiB) << summary;
  // With 64 connections allowed, the thread count may rise by at most 64 + 8 = 72 above the
  // baseline, however many clients connect.
  EXPECT_LE(peakThreads, baselineThreads + kMaxConnections + 8) << summary;

  // Every upload that was answered 200 is stored whole.
  for (const std::string& id : stored) {
    Response r = Post(instance_->Url("/api/v1/objects/download_chunk"), "",
                      {instance_->AuthHeader(), "HLX-Arg: " + json{{"chunkid", id}}.dump()});
    ASSERT_EQ(r.status, 200) << id << ": " << r.body;
    ASSERT_TRUE(r.body == chunk) << id;
  }
  // After the load the same process must still answer, and then stop on SIGTERM with status 0.
  EXPECT_EQ(Post(instance_->Url("/api/v1/data/isalive"), "", {}).status, 200);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.WaitExit(), 0) << service.Log();
}

}  // namespace
}  // namespace tessaline::e2e
