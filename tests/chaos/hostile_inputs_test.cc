// Inputs built to cost the service memory or threads, each against the
// running service with its default limits, with the resident memory it adds
// and what legitimate callers still get: chunked framing whose lines never
// end, deletion bodies that expand when decoded, validations of a store that
// accepts and never answers, and a store whose answer is a huge document.
// Each case prints its figures; the bounds asserted are the goals of the
// service's limits.
//
// Settings (environment): TESSALINE_HOSTILE_LINE_MIB (the endless line, 64),
// TESSALINE_HOSTILE_DELETE_MIB (each deletion body, 32),
// TESSALINE_HOSTILE_VALIDATIONS (stalled validations, 220),
// TESSALINE_HOSTILE_ANSWER_MIB (the store's answer, 16).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/chaos/chaos_support.h"
#include "tests/integration/providers/gcs_http_server.h"

namespace tessaline::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using providers::testing::HttpTestServer;
using providers::testing::ServedAnswer;
using providers::testing::ServedRequest;

constexpr std::size_t kMiB = 1 << 20;

// What one raw request got: the first bytes of the answer, its status (0
// when none came), how much of the request went out before the service
// closed, and whether it closed.
struct RawOutcome {
  std::string answer;
  int status = 0;
  std::size_t sent = 0;
  bool closed = false;
};

// Sends `head`, then `filler` repeated up to `fillerBytes`, then `tail`, on a
// connection of its own; stops sending when the service answers or closes.
RawOutcome SendEndless(std::uint16_t port, const std::string& head, char filler,
                       std::size_t fillerBytes, const std::string& tail) {
  RawOutcome out;
  const int fd = ConnectLoopback(port, true);
  if (fd < 0) return out;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto sendAll = [&](const char* data, std::size_t n) {
    for (std::size_t off = 0; off < n;) {
      const ssize_t k = ::send(fd, data + off, n - off, MSG_NOSIGNAL);
      if (k <= 0) return false;
      off += static_cast<std::size_t>(k);
      out.sent += static_cast<std::size_t>(k);
    }
    return true;
  };
  const std::string piece(kMiB, filler);
  bool open = sendAll(head.data(), head.size());
  for (std::size_t done = 0; open && done < fillerBytes; done += piece.size()) {
    open = sendAll(piece.data(), std::min(piece.size(), fillerBytes - done));
  }
  if (open) sendAll(tail.data(), tail.size());
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      out.closed = true;
      break;
    }
    if (n < 0) break;  // the time-out: still open
    if (out.answer.size() < 4096) out.answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.answer.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(out.answer.c_str() + 9);
  return out;
}

std::size_t ResidentKiB(const ServiceProcess& service) {
  return StatusField(service.Pid(), "VmRSS");
}

class HostileInputsTest : public ServingTest {
 protected:
  void SetUp() override {
    ServingTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    port_ = static_cast<std::uint16_t>(std::stoul(instance_->Get("DATA_SERVER_PORT")));
    tier_ = static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID")));
  }
  void TearDown() override {
    if (service_ && service_->Running()) {
      EXPECT_EQ(Post(instance_->Url("/api/v1/data/isalive"), "", {}).status, 200);
    }
    ServingTest::TearDown();
  }

  Response Upload(const std::string& bytes) {
    return Post(instance_->Url("/api/v1/objects/upload_chunk"), bytes,
                {instance_->AuthHeader(), UploadArg(7, tier_, Md5Base64(bytes))});
  }

  std::uint16_t port_ = 0;
  std::uint32_t tier_ = 0;
};

// A chunk-size line or a trailer line that never ends is cut off at a few
// KiB, whatever the route and whether or not the caller has a token: the
// request is refused (400 for the framing, or the route's own refusal when it
// answers before reading the body), the connection closed, and it costs the
// service almost nothing.
TEST_F(HostileInputsTest, EndlessChunkedLinesAreCutOff) {
  const std::size_t lineBytes = EnvNumber("TESSALINE_HOSTILE_LINE_MIB", 64) * kMiB;
  constexpr std::size_t kGoalKiB = 32 << 10;
  struct Case {
    const char* name;
    std::string path;
    bool token;
    std::string start;  // what the endless line begins with
    int refusal;        // the route's own answer before the body is read
  };
  const std::vector<Case> cases = {
      {"chunk-size line, upload with a token", "/api/v1/objects/upload_chunk", true, "1;", 400},
      {"chunk-size line, upload without a token", "/api/v1/objects/upload_chunk", false, "1;", 401},
      {"chunk-size line, unknown path", "/api/v1/objects/no_such_route", false, "1;", 404},
      {"trailer line, upload with a token", "/api/v1/objects/upload_chunk", true,
       "0\r\nX-Trailer: ", 400},
      {"trailer line, unknown path", "/api/v1/objects/no_such_route", false,
       "0\r\nX-Trailer: ", 404},
  };
  const std::string arg = UploadArg(7, tier_, Md5Base64("a"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = ResidentKiB(*service_);
    MemorySampler memory(service_->Pid());
    const std::string auth = c.token ? instance_->AuthHeader() + "\r\n" + arg + "\r\n" : "";
    const RawOutcome out = SendEndless(port_,
                                       "POST " + c.path + " HTTP/1.1\r\nHost: a\r\n" + auth +
                                           "Transfer-Encoding: chunked\r\n"
                                           "Content-Type: application/octet-stream\r\n\r\n" +
                                           c.start,
                                       'a', lineBytes, "\r\n\r\n");
    memory.Stop();
    const std::size_t grewKiB = memory.PeakKiB() > before ? memory.PeakKiB() - before : 0;
    std::cout << "endless line: " << c.name << ": " << out.sent / kMiB << " MiB of "
              << lineBytes / kMiB << " MiB sent, status " << out.status
              << (out.closed ? ", closed" : ", left open") << "; resident grew by " << grewKiB
              << " KiB (goal at most " << kGoalKiB << " KiB)" << std::endl;
    EXPECT_TRUE(out.status == 400 || out.status == c.refusal) << out.answer.substr(0, 300);
    EXPECT_TRUE(out.closed);
    EXPECT_LE(grewKiB, kGoalKiB);
  }
}

// Four deletion bodies at once, each a JSON document built to expand when
// decoded (deeply nested arrays, millions of empty objects), with a valid
// token: each is refused as a bad input (or with the coded 503 when the
// deletions are full), and all four together cost a small multiple of
// their bytes.
TEST_F(HostileInputsTest, ExpandingDeletionBodiesCostASmallMultiple) {
  const std::size_t bodyBytes = EnvNumber("TESSALINE_HOSTILE_DELETE_MIB", 32) * kMiB;
  constexpr std::size_t kGoalKiB = 320 << 10;
  const std::string prefix = "{\"runid\":1,\"chunkids\":";
  std::string nested = prefix + std::string(bodyBytes - prefix.size(), '[');
  std::string empties = prefix + "[";
  while (empties.size() + 4 < bodyBytes) empties += "{},";
  empties += "{}]}";
  const std::vector<std::pair<std::string, const std::string*>> bodies = {
      {"nested arrays", &nested},
      {"empty objects", &empties},
      {"nested arrays", &nested},
      {"empty objects", &empties},
  };
  const std::size_t before = ResidentKiB(*service_);
  MemorySampler memory(service_->Pid());
  std::vector<Response> answers(bodies.size());
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    senders.emplace_back([&, i] {
      answers[i] = Post(instance_->Url("/api/v1/objects/delete_chunk"), *bodies[i].second,
                        {instance_->AuthHeader(), "Content-Type: application/json"});
    });
  }
  for (std::thread& t : senders) t.join();
  memory.Stop();
  const std::size_t grewKiB = memory.PeakKiB() > before ? memory.PeakKiB() - before : 0;
  std::cout << "deletion bodies: 4 x " << bodyBytes / kMiB << " MiB at once; statuses";
  for (const Response& r : answers) std::cout << " " << r.status;
  std::cout << "; resident grew by " << grewKiB << " KiB (goal at most " << kGoalKiB << " KiB)"
            << std::endl;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(bodies[i].first);
    const Response& r = answers[i];
    const json answer = json::parse(r.body, nullptr, false);
    const bool refused = r.status == 400 && answer.is_object() && answer.contains("error") &&
                         answer["error"].is_object();
    EXPECT_TRUE(refused || IsCodedBusy(r)) << r.status << " " << r.body.substr(0, 300);
  }
  EXPECT_LE(grewKiB, kGoalKiB);
}

// A store endpoint that accepts connections and never answers, validated
// many times at once: validations beyond their own limit are refused with
// the coded 503, and uploads made meanwhile are answered as usual.
TEST_F(HostileInputsTest, StalledValidationsLeaveUploadsServed) {
  const int validations = static_cast<int>(EnvNumber("TESSALINE_HOSTILE_VALIDATIONS", 220));
  std::atomic<bool> release = false;
  HttpTestServer silent([&](const ServedRequest&) {
    while (!release) std::this_thread::sleep_for(20ms);
    return ServedAnswer{503, "text/plain", "late"};
  });
  const json account = {{"name", "stalled"},     {"type", "S3OTH"},     {"uri", silent.Url()},
                        {"region", "us-east-1"}, {"secKeyId", "AKIA0"}, {"secKey", "secret"}};
  std::atomic<int> busy = 0, other = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < validations; ++i) {
    callers.emplace_back([&] {
      const Response r = Post(instance_->Url("/api/v1/data/cloudaccounts/validate?timeout=20s"), "",
                              {"HLX-Arg: " + account.dump()});
      (IsCodedBusy(r) ? busy : other)++;
    });
  }
  std::this_thread::sleep_for(2s);  // the validations take their places

  int uploaded = 0;
  double slowestMs = 0;
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    const Response r = Upload(Bytes(64 << 10, 100 + i));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    slowestMs = std::max(slowestMs, ms);
    if (r.status == 200 && ms < 10000) uploaded++;
  }
  release = true;
  for (std::thread& t : callers) t.join();
  std::cout << "stalled validations: " << validations << " at once, " << busy.load()
            << " refused busy, " << other.load()
            << " answered otherwise; uploads answered 200 within "
            << "10 s: " << uploaded << " of 10, slowest " << slowestMs << " ms" << std::endl;
  EXPECT_EQ(uploaded, 10);
  EXPECT_GT(busy.load(), 0);
}

// A store whose every answer is a document of millions of tiny elements:
// four validations at once against it fail as the store's request error
// and cost a bounded amount of memory.
TEST_F(HostileInputsTest, HugeStoreAnswersCostABoundedAmount) {
  const std::size_t answerBytes = EnvNumber("TESSALINE_HOSTILE_ANSWER_MIB", 16) * kMiB;
  constexpr std::size_t kGoalKiB = 128 << 10;
  std::string document = "<?xml version=\"1.0\"?><ListAllMyBucketsResult><Buckets>";
  while (document.size() + 64 < answerBytes) document += "<a/>";
  document += "</Buckets></ListAllMyBucketsResult>";
  HttpTestServer store([&](const ServedRequest&) {
    return ServedAnswer{200, "application/xml", document};
  });
  const json account = {{"name", "huge"},        {"type", "S3OTH"},     {"uri", store.Url()},
                        {"region", "us-east-1"}, {"secKeyId", "AKIA0"}, {"secKey", "secret"}};
  const std::size_t before = ResidentKiB(*service_);
  MemorySampler memory(service_->Pid());
  std::vector<Response> answers(4);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] {
      answers[i] = Post(instance_->Url("/api/v1/data/cloudaccounts/validate"), "",
                        {"HLX-Arg: " + account.dump()});
    });
  }
  for (std::thread& t : callers) t.join();
  memory.Stop();
  const std::size_t grewKiB = memory.PeakKiB() > before ? memory.PeakKiB() - before : 0;
  std::cout << "huge store answers: 4 validations at once, " << answerBytes / kMiB
            << " MiB each; statuses";
  for (const Response& r : answers) std::cout << " " << r.status;
  std::cout << "; resident grew by " << grewKiB << " KiB (goal at most " << kGoalKiB << " KiB)"
            << std::endl;
  for (const Response& r : answers) {
    EXPECT_NE(r.status, 200) << r.body.substr(0, 300);
    EXPECT_NE(r.status, 0) << r.error;
  }
  EXPECT_LE(grewKiB, kGoalKiB);
}

}  // namespace
}  // namespace tessaline::e2e
