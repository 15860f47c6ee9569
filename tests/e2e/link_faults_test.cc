// The running service with its links to MariaDB and to the S3 store passing
// through fault proxies: each fault is answered with its coded error, nothing
// half-done is acknowledged, and the service serves again once the link
// heals, without a restart.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tests/e2e/service_process.h"
#include "tests/support/peers_env.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::e2e {
namespace {

using nlohmann::json;
using tessaline::testing::TcpProxy;
using namespace std::chrono_literals;


int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

class LinkFaultsTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    tier_ = static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID")));
    db_ = instance_->Database();
    const auto s3 = tessaline::testing::ReadPeerEnv("s3");
    store_.emplace("127.0.0.1", PortOf(s3.at("S3_ENDPOINT")));
    database_.emplace("127.0.0.1", PortOf(instance_->Get("DB_URI")));
    // The account's store and the database both reached through the proxies.
    ASSERT_TRUE(db_.Exec("UPDATE policy_cloudaccounts SET uri = ? WHERE id = ?",
                         {store_->Url(), instance_->Get("CLOUD_ACCOUNT_ID")})
                    .ok());
    ASSERT_EQ(instance_->Admin({"params", "set", "dburi", database_->Address()}), 0);
    service_.emplace(*instance_, Env{{"DB_URI", database_->Address()}});
    service_->Start();
    ASSERT_TRUE(service_->WaitServing()) << service_->Log();
  }
  void TearDown() override {
    if (service_ && service_->Running()) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->WaitExit(), 0) << service_->Log();
    }
    service_.reset();
    store_.reset();
    database_.reset();
    E2ETest::TearDown();
  }

  Response Upload(const std::string& bytes, const std::string& query = "") {
    return Post(instance_->Url(kUpload + query), bytes,
                {instance_->AuthHeader(), UploadArg(3, tier_, Md5Base64(bytes))});
  }
  Response Download(const std::string& chunk, const std::string& query = "") {
    return Post(instance_->Url(kDownload + query), "",
                {instance_->AuthHeader(), "HLX-Arg: " + json{{"chunkid", chunk}}.dump()});
  }
  // Uploads and downloads a new chunk; true when both worked and the bytes
  // came back unchanged.
  bool RoundTrip(unsigned seed) {
    const std::string bytes = Bytes(20000 + seed, seed);
    Response up = Upload(bytes);
    if (up.status != 200) {
      ADD_FAILURE() << "upload " << up.status << " " << up.body;
      return false;
    }
    Response down = Download(json::parse(up.body).at("chunkid").get<std::string>());
    EXPECT_EQ(down.status, 200) << down.body;
    return down.status == 200 && down.body == bytes;
  }
  // The answer's status, code and the start of its detail.
  static void ExpectCoded(const Response& r, long status, const std::string& code,
                          const std::string& detailStart) {
    EXPECT_EQ(r.status, status) << r.body;
    json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r.body;
    EXPECT_EQ(body["error"]["code"], code) << r.body;
    EXPECT_TRUE(body["error"]["detail"].get<std::string>().starts_with(detailStart)) << r.body;
  }
  std::string Rows(const char* table) {
    return Scalar(db_, std::string("SELECT COUNT(*) FROM ") + table);
  }

  std::uint32_t tier_ = 0;
  db::DB db_;
  std::optional<TcpProxy> store_;
  std::optional<TcpProxy> database_;
  std::optional<ServiceProcess> service_;
};

TEST_F(LinkFaultsTest, StoreLinkFaultsAreCodedAndTheServiceRecovers) {
  ASSERT_TRUE(RoundTrip(1));
  const std::string kept = Bytes(300000, 2);
  Response first = Upload(kept);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string chunk = json::parse(first.body).at("chunkid").get<std::string>();

  // Latency slows the link down but changes no answer.
  store_->SetLatency(150ms);
  EXPECT_TRUE(RoundTrip(3));
  store_->SetLatency(0ms);

  // An answer cut in the middle of the object's body is never passed on as
  // the chunk: the download is whole or it is an error.
  store_->CutAnswerAfter(1000);
  Response cut = Download(chunk);
  EXPECT_TRUE(store_->CutDone());
  if (cut.status == 200) {
    EXPECT_TRUE(cut.body == kept);
  } else {
    ExpectCoded(cut, 500, "ErrCodeProviderConnectionFailed", "Error downloading data from target");
  }

  // The store away: every connection refused, or reset as soon as it is
  // made. Uploads store and record nothing.
  const std::string objectsBefore = Rows("core_object_journal");
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "refused");
    if (reset) {
      store_->Script(std::vector<TcpProxy::Action>(50, TcpProxy::ResetAtOnce()));
    } else {
      store_->SetRefusing(true);
    }
    ExpectCoded(Upload(Bytes(5000, 4)), 500, "ErrCodeProviderConnectionFailed",
                "Error sending data to target");
    ExpectCoded(Download(chunk), 500, "ErrCodeProviderConnectionFailed",
                "Error downloading data from target");
    store_->SetRefusing(false);
    store_->ClearScript();
    EXPECT_EQ(Rows("core_object_journal"), objectsBefore);
  }

  // A stalled store: the caller's deadline ends the wait with the coded
  // error, and the upload leaves no row behind.
  store_->SetStalled(true);
  ExpectCoded(Upload(Bytes(6000, 5), "?timeout=2s"), 500, "ErrCodeProviderConnectionFailed",
              "Error sending data to target");
  ExpectCoded(Download(chunk, "?timeout=2s"), 500, "ErrCodeProviderConnectionFailed",
              "Error downloading data from target");
  store_->SetStalled(false);
  EXPECT_EQ(Rows("core_object_journal"), objectsBefore);

  // Healed, with the same process.
  Response again = Download(chunk);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(again.body == kept);
  EXPECT_TRUE(RoundTrip(6));
  EXPECT_TRUE(service_->Running());
}

TEST_F(LinkFaultsTest, DatabaseLinkFaultsAreCodedAndTheServiceRecovers) {
  ASSERT_TRUE(RoundTrip(11));
  const std::string kept = Bytes(40000, 12);
  Response first = Upload(kept);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string chunk = json::parse(first.body).at("chunkid").get<std::string>();

  // Latency and a short stall only slow the answers down.
  database_->SetLatency(20ms);
  EXPECT_TRUE(RoundTrip(13));
  database_->SetLatency(0ms);
  database_->SetStalled(true);
  std::thread heal([&] {
    std::this_thread::sleep_for(1500ms);
    database_->SetStalled(false);
  });
  EXPECT_TRUE(RoundTrip(14));
  heal.join();

  // The database away: its open connections closed or reset, new ones
  // refused.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    database_->SetRefusing(true);
    if (reset) {
      database_->ResetAll();
    } else {
      database_->CloseAll();
    }
    std::this_thread::sleep_for(200ms);
    Response up = Upload(Bytes(7000, 15));
    EXPECT_EQ(up.status, 429) << up.body;
    json upBody = json::parse(up.body, nullptr, false);
    EXPECT_TRUE(upBody["error"]["code"] == "ErrDBUpdateFailed" ||
                upBody["error"]["code"] == "ErrDBAccessFailed")
        << up.body;
    ExpectCoded(Download(chunk), 429, "ErrDBAccessFailed", "Error obtaining target details");
    database_->SetRefusing(false);

    // Healed, with the same process: the pool makes new connections.
    Response again = Download(chunk);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_TRUE(again.body == kept);
    EXPECT_TRUE(RoundTrip(reset ? 16 : 17));
  }

  // An answer of the database cut in the middle: the request fails with a
  // coded error or succeeds whole, and the next one works.
  database_->CutAnswerAfter(30);
  Response cut = Download(chunk);
  EXPECT_TRUE(database_->CutDone());
  if (cut.status == 200) {
    EXPECT_TRUE(cut.body == kept);
  } else {
    ExpectCoded(cut, 429, "ErrDBAccessFailed", "Error obtaining target details");
  }
  EXPECT_TRUE(RoundTrip(18));
  EXPECT_TRUE(service_->Running());
}

}  // namespace
}  // namespace tessaline::e2e
