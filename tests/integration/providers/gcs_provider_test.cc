// What is particular to the GCS provider, against the real emulator
// (fake-gcs-server, which checks each upload's md5Hash), with the fault proxy
// for the answers it cannot give on demand. What every store does alike is
// in store_contract_test.cc.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/buffer_pool.h"
#include "src/platform/channel.h"
#include "src/platform/error_codes.h"
#include "src/providers/gcs/errors.h"
#include "src/providers/gcs/gcs_connecter.h"
#include "src/providers/gcs/gcs_object.h"
#include "src/security/digest.h"
#include "tests/integration/providers/gcs_env.h"
#include "tests/integration/providers/s3_env.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::providers::gcs {
namespace {

namespace codes = platform::codes;
using namespace std::chrono_literals;
using platform::Context;
using platform::kUnbounded;
using providers::testing::ClosedPort;
using providers::testing::GcsPeer;
using providers::testing::KeyFile;
using providers::testing::LogCapture;
using providers::testing::OnlyThese;
using providers::testing::Pattern;
using providers::testing::ScopedEnv;
using providers::testing::TestKey;
using providers::testing::UniqueName;
using tessaline::testing::HttpAnswer;
using tessaline::testing::TcpProxy;

constexpr CloudAccountIDT kAccount = 9;

// One container of its own per test, on the account object and a connector.
// The key file's token endpoint is a closed port: the emulator needs no token,
// so none may be asked for.
class GcsProviderTest : public ::testing::Test {
 protected:
  // Skipping or a failed ASSERT returns from here at once, and gtest still calls TearDown;
  // connector_ is set near the end, so a non-null value there means the peer and the container
  // exist.
  void SetUp() override {
    peer_ = GcsPeer::Load();
    if (!peer_) GTEST_SKIP() << "GCS peer not running (tests/peers/gcs.sh start)";
    key_ = TestKey::Generate();
    keyFile_ = KeyFile(key_, peer_->project,
                       "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/token");
    container_ = UniqueName("tg");
    ASSERT_TRUE(peer_->CreateBucket(container_));
    options_.endpoint = peer_->Emulator();
    auto object = GcsObject::Initialize(keyFile_, ProviderDeps{}, options_);
    ASSERT_TRUE(object.ok()) << object.error().Error();
    object_ = *object;
    connector_ = Connector(options_);
    // Object calls on the account look up their connector by container name; without this entry
    // Put would be refused with ErrInvalidCloudStorageResrcName before sending anything.
    object_->AddConnector(container_, connector_);
  }

  void TearDown() override {
    if (!connector_) return;
    // GCS refuses to delete a bucket that still holds objects, so they go first. Nothing receives
    // until ListObjects has returned, hence a queue without a bound that a long listing could
    // fill.
    auto queue = std::make_shared<ObjectQueue>(kUnbounded);
    if (connector_->ListObjects(ctx_, container_, *queue).ok()) {
      std::vector<std::string> keys;
      while (auto info = queue->TryRecv()) keys.push_back(info->Key);
      (void)connector_->DeleteObjects(ctx_, container_, keys);
    }
    (void)peer_->DeleteBucket(container_);
  }

  // ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
  // and the caller gets a null pointer. Reads keyFile_ and container_, which must be set before
  // the call.
  std::shared_ptr<GcsConnecter> Connector(const SessionOptions& options) {
    auto connector = GcsConnecter::InitializeGCSConnector(keyFile_, container_, options);
    EXPECT_TRUE(connector.ok());
    return connector.ok() ? *connector : nullptr;
  }

  // Writes through the account object, not the connector. A failing ASSERT ends this helper, not
  // the test that called it; the test goes on with the failure recorded.
  void Put(const std::string& key, const std::vector<std::uint8_t>& data) {
    platform::Status s = object_->PutObject(ctx_, kAccount, container_, key, data);
    ASSERT_TRUE(s.ok()) << key << ": " << s.error().Error();
  }

  Context ctx_;
  std::optional<GcsPeer> peer_;
  TestKey key_;
  std::string keyFile_;
  // Directs clients straight to the emulator. Tests that need a small page or a proxy in between
  // change a copy, so the fixture's own clients keep their direct route.
  SessionOptions options_;
  std::shared_ptr<GcsObject> object_;
  std::shared_ptr<GcsConnecter> connector_;
  std::string container_;
};

// An object written under the same name after the delete read the generation
// is a different object: it stays.
TEST_F(GcsProviderTest, ObjectReplacedBeforeTheDeleteStays) {
  const std::string key = UniqueName("replaced");
  Put(key, Pattern(100, 1));
  const auto newer = Pattern(200, 2);
  // The hook puts the replacement in place in the middle of DeleteObject, between its read of the
  // generation and the delete itself, a moment the test could not hit reliably from outside.
  connector_->SetBeforeDeleteHookForTesting([&](const std::string& k) {
    ASSERT_TRUE(connector_->UploadObject(ctx_, container_, k, newer).ok());
  });
  platform::Status s = connector_->DeleteObject(ctx_, container_, key);
  // Cleared for two reasons: the lambda refers to newer, a local of this test, while connector_
  // lives on into TearDown, and the last delete below must run with no replacement.
  connector_->SetBeforeDeleteHookForTesting(nullptr);
  ASSERT_FALSE(s.ok());
  auto got = connector_->DownloadObject(ctx_, container_, key, "c", newer.size());
  ASSERT_TRUE(got.ok()) << got.error().Error();
  // Matching the MD5 of newer shows that the replacement survived; a mere successful download
  // would also fit the first object having been left in place.
  EXPECT_EQ(got->checksum, security::Md5Base64(newer));
  // Without a replacement the same sequence deletes.
  EXPECT_TRUE(connector_->DeleteObject(ctx_, container_, key).ok());
}

TEST_F(GcsProviderTest, ContainerListingPaging) {
  std::vector<std::string> extra;
  for (int i = 0; i < 3; ++i) {
    extra.push_back(UniqueName("tl"));
    ASSERT_TRUE(peer_->CreateBucket(extra.back()));
  }
  SessionOptions small = options_;
  // With one name to a page, the container from SetUp and the three extra ones need at least four
  // pages, so a listing that stopped after the first would lack some of them.
  small.pageSize = 1;
  auto paged = GcsObject::Initialize(keyFile_, ProviderDeps{}, small);
  ASSERT_TRUE(paged.ok());
  auto names = (*paged)->ListBuckets(ctx_);
  auto whole = object_->ListBuckets(ctx_);
  // Removed before the assertions on the listings, since a failing ASSERT would return and leave
  // the buckets in the shared emulator.
  for (const std::string& b : extra) (void)peer_->DeleteBucket(b);
  ASSERT_TRUE(names.ok()) << names.error().Error();
  ASSERT_TRUE(whole.ok());
  // Other tests share the emulator and add or remove buckets of their own
  // between the two listings: this test's buckets are compared.
  std::vector<std::string> sorted = extra;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(OnlyThese(*names, extra), sorted);
  EXPECT_EQ(OnlyThese(*whole, extra), sorted);
}

// A key file without "project_id" still gives a provider object, whose
// listing, and so ping and validation, fail.
TEST_F(GcsProviderTest, KeyFileWithoutProjectFailsListingPingAndValidation) {
  LogCapture log;
  // The plain http token address is accepted here because options_ names the emulator; the missing
  // project is then the one thing wrong with the file.
  auto object = GcsObject::Initialize(KeyFile(key_, std::nullopt, "http://127.0.0.1:1/token"),
                                      ProviderDeps{}, options_);
  ASSERT_TRUE(object.ok());
  EXPECT_EQ((*object)->ProjectId(), "");
  auto list = (*object)->ListBuckets(ctx_);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().Is(codes::ErrInternalError));
  EXPECT_EQ(list.error().Message(), "Error while fetching container list");
  auto ping = (*object)->Ping(ctx_);
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(ping.error().Message(), "Error while fetching container list");
  EXPECT_TRUE(log.Has("Ping request Failed")) << log.Dump();
  // The container does exist, so the failure comes from the listing that validation relies on.
  // Ping passes the listing's message on, while validation puts its own code and message in its
  // place.
  auto valid = (*object)->ValidateBucket(ctx_, container_);
  ASSERT_FALSE(valid.ok());
  EXPECT_TRUE(valid.error().Is(codes::ErrInvalidCloudStorageResrcName));
  EXPECT_EQ(valid.error().Message(), "Container Validation failed");
  EXPECT_TRUE(log.Has("Validate Container request failed, ")) << log.Dump();
}

TEST_F(GcsProviderTest, UnusableKeyFilesAreRefusedByTheConstructors) {
  const std::string cases[] = {"", "not json", "{}", R"({"type":"authorized_user"})",
                               R"({"client_email":"a@b","private_key":"-----BEGIN nothing"})"};
  for (const std::string& keyFile : cases) {
    SCOPED_TRACE(keyFile);
    LogCapture log;
    EXPECT_FALSE(GcsObject::Initialize(keyFile, ProviderDeps{}, options_).ok());
    EXPECT_FALSE(GcsConnecter::InitializeGCSConnector(keyFile, container_, options_).ok());
    EXPECT_TRUE(
        log.Has("Failed to connect to Google cloud storage google: unusable service "
                "account key file"))
        << log.Dump();
  }
}

TEST_F(GcsProviderTest, ObjectOperationsWithoutAConnectorMakeNoRequest) {
  // The peer behind the proxy would answer, so the zero accepts checked at the end mean that
  // nothing was sent, not that sending failed.
  TcpProxy proxy("127.0.0.1", peer_->port);
  SessionOptions viaProxy = options_;
  viaProxy.endpoint = *EmulatorEndpoint(proxy.Url());
  // No AddConnector follows, which leaves the container map empty for the calls below.
  auto object = GcsObject::Initialize(keyFile_, ProviderDeps{}, viaProxy);
  ASSERT_TRUE(object.ok());
  LogCapture log;
  const std::string container = "no-tier-uses-this";
  const std::string containerMessage = "Error validating Container information with cloud account.";
  const std::string bucketMessage = "Error validating Bucket information with cloud account.";
  // The lambdas are called on the spot, so the list holds results, not calls to make later. They
  // bring the different return types to one form, in which nullopt means that the operation
  // unexpectedly succeeded. The batch delete and the existence test speak of a Bucket, the other
  // four of a Container.
  const std::vector<std::pair<std::string, std::optional<platform::ErrorT>>> outcomes = {
      {containerMessage,
       [&]() -> std::optional<platform::ErrorT> {
         auto s = (*object)->PutObject(ctx_, kAccount, container, "k", Pattern(1, 1));
         return s.ok() ? std::nullopt : std::optional(s.error());
       }()},
      {containerMessage,
       [&]() -> std::optional<platform::ErrorT> {
         auto r = (*object)->GetObject(ctx_, kAccount, container, 1, "k", "c");
         return r.ok() ? std::nullopt : std::optional(r.error());
       }()},
      {containerMessage,
       [&]() -> std::optional<platform::ErrorT> {
         auto s = (*object)->DeleteObject(ctx_, kAccount, container, "k");
         return s.ok() ? std::nullopt : std::optional(s.error());
       }()},
      {bucketMessage,
       [&]() -> std::optional<platform::ErrorT> {
         auto s = (*object)->DeleteObjects(ctx_, kAccount, container, {"k"});
         return s.ok() ? std::nullopt : std::optional(s.error());
       }()},
      {bucketMessage,
       [&]() -> std::optional<platform::ErrorT> {
         auto r = (*object)->IsObjectExists(ctx_, kAccount, container, "k");
         return r.status.ok() ? std::nullopt : std::optional(r.status.error());
       }()},
      {containerMessage,
       [&]() -> std::optional<platform::ErrorT> {
         ObjectQueue queue(kUnbounded);
         auto s = (*object)->ListObjects(ctx_, kAccount, container, queue);
         return s.ok() ? std::nullopt : std::optional(s.error());
       }()},
  };
  for (const auto& [message, err] : outcomes) {
    ASSERT_TRUE(err.has_value()) << message;
    EXPECT_TRUE(err->Is(codes::ErrInvalidCloudStorageResrcName));
    EXPECT_EQ(err->Message(), message);
    EXPECT_TRUE(err->OrigErrs().empty());
  }
  EXPECT_EQ(proxy.Accepts(), 0);
  EXPECT_TRUE(
      log.Has("ContainerName no-tier-uses-this not found in ContainerMap. Re-creating the "
              "Map now."));
  EXPECT_EQ((*object)->ContainerMapKeys(), std::vector<std::string>{});
}

// The ping lists with 180 seconds whatever time-out it is given.
TEST_F(GcsProviderTest, PingIgnoresItsTimeOut) {
  LogCapture log;
  // One nanosecond is too short for a request to the emulator, so a successful ping shows that the
  // value was not used.
  auto ping = object_->PingWithTimeOut(ctx_, 1ns);
  ASSERT_TRUE(ping.ok()) << ping.error().Error();
  EXPECT_TRUE(*ping);
  EXPECT_TRUE(log.Has("Ping request completed"));
  // The listing itself honours its time-out.
  EXPECT_FALSE(object_->ListBucketsWithTimeOut(ctx_, 1ns).ok());
}

TEST_F(GcsProviderTest, EmulatorHostFromTheEnvironment) {
  // The endpoints as the process reads them when it starts.
  auto started = [] {
    ProviderDeps deps;
    deps.endpoints = StoreEndpoints::FromEnvironment();
    return deps;
  };
  const std::string hostPort = peer_->endpoint.substr(std::string("http://").size());
  for (const std::string& value : {hostPort, peer_->endpoint}) {
    SCOPED_TRACE(value);
    ScopedEnv env("STORAGE_EMULATOR_HOST", value);
    // options_ is not passed: it names the emulator itself and would hide whether the address from
    // the environment was taken up. started() has to run after ScopedEnv, because FromEnvironment
    // reads the variable when called.
    auto object = GcsObject::Initialize(keyFile_, started());
    ASSERT_TRUE(object.ok());
    EXPECT_EQ((*object)->Client().EndpointInUse().base, peer_->endpoint);
    EXPECT_EQ((*object)->Client().Tokens(), nullptr);
    EXPECT_TRUE((*object)->ValidateBucket(ctx_, container_).ok());
  }
  ScopedEnv unset("STORAGE_EMULATOR_HOST", std::nullopt);
  // Without the emulator tokens are asked for: the test key's plain-http
  // token address is refused, an https one is taken (nothing is sent yet).
  auto plain = GcsObject::Initialize(keyFile_, started());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Error(),
            "google: unusable service account key file: token_uri is not an https URL");
  auto object = GcsObject::Initialize(
      KeyFile(key_, peer_->project, "https://oauth2.googleapis.com/token"), started());
  ASSERT_TRUE(object.ok()) << object.error().Error();
  EXPECT_EQ((*object)->Client().EndpointInUse().base, "https://storage.googleapis.com");
  EXPECT_NE((*object)->Client().Tokens(), nullptr);
}

// A retried download reads the attributes and the bytes over one kept
// connection, and a given-up existence test has no text.
TEST_F(GcsProviderTest, RetriedDownloadsAndExistenceTests) {
  const std::string key = UniqueName("retry");
  const auto data = Pattern(3000, 5);
  // Goes straight to the emulator before a proxy exists, so the accept counts below cover the
  // download and the existence test alone.
  Put(key, data);
  const std::string busy = HttpAnswer(
      503, {{"Content-Type", "application/json"}},
      R"({"error":{"code":503,"message":"Backend Error","errors":[{"reason":"backendError","message":"Backend Error"}]}})");
  {
    TcpProxy proxy("127.0.0.1", peer_->port);
    // Two faults for the first two connections; the third finds the script used up and reaches the
    // emulator.
    proxy.Script({TcpProxy::Canned(busy), TcpProxy::CloseAtOnce()});
    SessionOptions viaProxy = options_;
    viaProxy.endpoint = *EmulatorEndpoint(proxy.Url());
    auto connector = Connector(viaProxy);
    auto got = connector->DownloadObject(ctx_, container_, key, "c", data.size());
    ASSERT_TRUE(got.ok()) << got.error().Error();
    EXPECT_EQ(got->checksum, security::Md5Base64(data));
    // 503, a cut connection, then one kept-alive connection for the
    // attributes and the bytes.
    EXPECT_EQ(proxy.Accepts(), 3);
  }
  {
    TcpProxy proxy("127.0.0.1", peer_->port);
    // As many 503 answers as the policy has tries. With fewer, a later try would reach the
    // emulator, find the object and succeed.
    proxy.Script({TcpProxy::Canned(busy), TcpProxy::Canned(busy), TcpProxy::Canned(busy),
                  TcpProxy::Canned(busy)});
    SessionOptions viaProxy = options_;
    viaProxy.endpoint = *EmulatorEndpoint(proxy.Url());
    auto connector = Connector(viaProxy);
    ExistsResult r = connector->IsObjectExists(ctx_, container_, key);
    EXPECT_EQ(r.text, "");
    // The object is there, so running out of tries must surface as an error and not as an answer
    // about existence.
    ASSERT_FALSE(r.status.ok());
    // The text is put together from the canned answer's code, message and reason: 503, Backend
    // Error, backendError.
    EXPECT_EQ(r.status.error().Error(), "googleapi: Error 503: Backend Error, backendError");
    EXPECT_EQ(proxy.Accepts(), 4);  // the policy's four tries
  }
}

}  // namespace
}  // namespace tessaline::providers::gcs
