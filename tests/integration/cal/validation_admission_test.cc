// The validation routes on a real cloud layer: validations of an account
// whose endpoint accepts connections and never answers hold their places of
// the validation admission (and their workers of "validation") until the
// caller's request deadline, not the ping's 180 s; one more is refused with
// 503 meanwhile; uploads go on, since no validation holds a worker of
// "data"; and a place comes back when a validation ends, by the deadline or
// by the store's answer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "src/rest/http_rest.h"
#include "src/rest/router.h"
#include "tests/integration/cal/cal_stack.h"
#include "tests/support/tcp_proxy.h"
#include "tests/unit/rest/test_http.h"

namespace tessaline::cal {
namespace {

using namespace std::chrono_literals;
using rest::testing::Curl;
using rest::testing::HttpResult;
using tessaline::testing::TcpProxy;
using Clock = std::chrono::steady_clock;

constexpr char kValidate[] = "/api/v1/data/cloudaccounts/validate";

class ValidationAdmissionTest : public testing::CALStackTest {
 protected:
  // An account validation's argument for an S3 account at `uri`.
  std::string Account(const std::string& uri) const {
    return "HLX-Arg: " + nlohmann::json{{"name", "v"},
                                        {"type", "S3OTH"},
                                        {"uri", uri},
                                        {"region", s3_->region},
                                        {"secKeyId", s3_->accessKey},
                                        {"secKey", s3_->secretKey}}
                             .dump();
  }
};

TEST_F(ValidationAdmissionTest, SilentStoreHoldsPlacesUntilTheDeadlineOnly) {
  constexpr int kLimit = 2;
  CALOptions options = Options("tessaline-validation");
  options.dataWorkers = 1;  // one upload worker: a validation on it would stop every upload
  options.validationWorkers = kLimit;
  Start(options);
  auto rest = rest::NewHTTPRest(cal_.get());
  auto admission = std::make_shared<rest::Admission>(kLimit, std::string(rest::kValidationsWhat));
  rest->validationAdmission = admission;
  rest::testing::TestServer server{rest::NewRouter(rest::InternalRoutes(*rest))};

  TcpProxy silent(0);
  silent.Script(std::vector<TcpProxy::Action>(kLimit, TcpProxy::Hang()));
  const auto start = Clock::now();
  std::vector<HttpResult> held(kLimit);
  std::vector<std::thread> callers;
  for (int i = 0; i < kLimit; ++i) {
    callers.emplace_back([&, i] {
      held[i] = Curl("POST", server.URL(std::string(kValidate) + "?timeout=3s"), "",
                     {Account(silent.Url())});
    });
  }
  while (admission->InUse() < kLimit && Clock::now() - start < 2s) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(admission->InUse(), static_cast<std::size_t>(kLimit));

  // Full: the next one is refused at once, whatever its store.
  HttpResult busy = Curl("POST", server.URL(kValidate), "", {Account(s3_->endpoint)});
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  EXPECT_NE(busy.body.find("Too many validations and container listings in progress (limit 2)"),
            std::string::npos)
      << busy.body;
  // The chunk path's single worker is free for an upload meanwhile.
  EXPECT_FALSE(Put({1, 2, 3, 4}, plainTier_).empty());
  EXPECT_EQ(admission->InUse(), static_cast<std::size_t>(kLimit));

  for (std::thread& t : callers) t.join();
  const auto took = Clock::now() - start;
  for (const HttpResult& r : held) {
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find("ErrUnknownClAccount"), std::string::npos) << r.body;
  }
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 30s);  // the deadline, not the ping's 180 s
  EXPECT_EQ(admission->InUse(), 0u);
  EXPECT_EQ(admission->Refused(), 1u);

  // Free again: validations that the store answers come and go.
  for (int i = 0; i < kLimit + 1; ++i) {
    HttpResult ok = Curl("POST", server.URL(kValidate), "", {Account(s3_->endpoint)});
    EXPECT_EQ(ok.status, 200) << ok.body;
  }
  EXPECT_EQ(admission->InUse(), 0u);
  EXPECT_EQ(admission->Refused(), 1u);
}

// Without a "timeout" parameter a validation still ends when its answer must
// have been written (the listener's write time-out), not after the ping's
// 180 s: nobody could read a later answer.
TEST_F(ValidationAdmissionTest, SilentStoreHoldsAPlaceUntilTheAnswerDeadline) {
  CALOptions options = Options("tessaline-validation");
  options.validationWorkers = 1;
  Start(options);
  auto rest = rest::NewHTTPRest(cal_.get());
  auto admission = std::make_shared<rest::Admission>(1, std::string(rest::kValidationsWhat));
  rest->validationAdmission = admission;
  rest::ServerOptions listener;
  listener.writeTimeout = 2s;
  rest::testing::TestServer server{rest::NewRouter(rest::InternalRoutes(*rest)), listener};

  TcpProxy silent(0);
  silent.Script({TcpProxy::Hang()});
  const auto start = Clock::now();
  HttpResult late = Curl("POST", server.URL(kValidate), "", {Account(silent.Url())});
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 30s) << late.status << " " << late.body;
  // The place comes back once the handler has given up.
  const auto until = Clock::now() + 5s;
  while (admission->InUse() != 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(admission->InUse(), 0u);
  EXPECT_EQ(Curl("POST", server.URL(kValidate), "", {Account(s3_->endpoint)}).status, 200);
}

}  // namespace
}  // namespace tessaline::cal
