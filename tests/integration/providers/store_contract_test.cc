// What every store does alike, written once and run on each: S3 on
// versitygw, GCS on fake-gcs-server, Azure Blob on Azurite, and the store in
// memory. Each store's traits build its account object with a connector for
// the test's container, and say in the store's own words how it refuses
// (its error codes and log lines); the scenarios are the contract's. What is
// particular to one store (its requests, its canned answers, its account
// operations) stays in that store's own suite.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/buffer_pool.h"
#include "src/platform/channel.h"
#include "src/platform/error_codes.h"
#include "src/providers/azure/azblob_connecter.h"
#include "src/providers/azure/azure_blob.h"
#include "src/providers/azure/errors.h"
#include "src/providers/gcs/errors.h"
#include "src/providers/gcs/gcs_connecter.h"
#include "src/providers/gcs/gcs_object.h"
#include "src/providers/memory/memory_store.h"
#include "src/providers/s3/errors.h"
#include "src/providers/s3/s3_connecter.h"
#include "src/providers/s3/s3_object.h"
#include "src/security/digest.h"
#include "tests/integration/providers/azure_env.h"
#include "tests/integration/providers/gcs_env.h"
#include "tests/integration/providers/s3_env.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::providers {
namespace {

namespace codes = platform::codes;
using namespace std::chrono_literals;
using platform::Context;
using platform::ErrorT;
using platform::kUnbounded;
using platform::Result;
using tessaline::testing::HttpAnswer;
using tessaline::testing::TcpProxy;
using testing::LogCapture;
using testing::Pattern;
using testing::UniqueName;

// Every store call in the suite passes this same account id. Tests are kept apart by the container
// each one creates, not by the account.
constexpr CloudAccountIDT kAccount = 21;

// ---- The stores ------------------------------------------------------------

struct S3Traits {
  static constexpr const char* kPeer = "S3 peer not running (tests/peers/s3.sh start)";
  // Decides both delete outcomes in ExistenceAndDeletes: whether deleting an absent key returns
  // ok, and whether a batch with an absent key in the middle goes on to the keys after it.
  static constexpr bool kAbsentDeletesSucceed = true;
  // False makes ObjectWithoutChecksumMetadata skip before it writes anything, so PutPlain below is
  // never reached for this store.
  static constexpr bool kStoresWithoutChecksum = false;  // the provider always writes md5chksum
  // Read by an if constexpr in RetriesTransientAnswersOnly, whose other branch uses peer->port. A
  // traits class that sets this true must therefore have a peer with a port.
  static constexpr bool kHasTransport = true;
  // Compared for equality with the message of ValidateContainer's error, so a change of wording in
  // the store breaks the validation test.
  static constexpr const char* kMissingContainerText = "Bucket is not found";

  // Loaded anew for each test, since gtest builds a fresh fixture, and with it a fresh traits
  // object, every time. The functions below dereference it without checking, so Up() has to be
  // asked first, as SetUp does.
  std::optional<testing::S3Peer> peer = testing::S3Peer::Load();
  bool Up() const { return peer.has_value(); }
  std::string Region() const { return peer->region; }

  // The account object with a connector for `container`; `port` sends its
  // requests through a proxy there instead of to the peer.
  std::shared_ptr<ObjectStore> Store(const std::string& container, std::uint32_t /*pageSize*/,
                                     std::optional<int> port = std::nullopt) const {
    // Only the address changes with a port; region and credentials stay those of the peer, so what
    // the proxy relays is still accepted behind it. The page size is not passed on: S3 listings
    // keep the page size the connector has by itself.
    const std::string endpoint =
        port ? "http://127.0.0.1:" + std::to_string(*port) : peer->endpoint;
    const Credentials creds = peer->Creds();
    auto object = s3::S3Object::Initialize(endpoint, peer->region, &creds, ProviderDeps{});
    // The connector gets the same endpoint as the account object. Were the two to differ, a
    // proxied store would send part of its requests straight to the peer and the proxy's
    // connection count would come out wrong.
    auto connector =
        s3::S3Connecter::InitializeS3Connector(endpoint, peer->region, container, &creds, {});
    // Either failure gives a null pointer in place of an error. SetUp and the paged listing test
    // assert on it before using the store.
    if (!object.ok() || !connector.ok()) return nullptr;
    (*object)->AddConnector(container, *connector);
    return *object;
  }
  // The container is made through the account object of the store under test, unlike GCS and
  // Azure, where the peer helper makes it. Store() is called here for a name that does not exist
  // yet, so building a connector must not depend on the container being there.
  bool CreateContainer(const std::string& name) const {
    return Store(name, 0)->CreateContainer(Context(), name, peer->region).ok();
  }
  // The status is dropped on purpose: this is cleanup at the end of a test, and its failure does
  // not fail the test.
  void DeleteContainer(const std::string& name) const {
    (void)Store(name, 0)->DeleteContainer(Context(), name);
  }
  // Present because the test that calls it checks kStoresWithoutChecksum with an ordinary if, so
  // the call is compiled for this store although it is not run.
  bool PutPlain(const std::string&, const std::string&, const std::string&) const { return false; }

  // Takes both the error and the log, as the other Expect functions do: the caller must have its
  // LogCapture in place before the store call, or the line looked for here is missing.
  static void ExpectChecksumRefused(const ErrorT& e, const LogCapture& log) {
    EXPECT_EQ(s3::StoreErrorCode(e), "BadDigest") << e.Error();
    EXPECT_TRUE(log.Has("S3 error while upload, BadDigest")) << log.Dump();
  }
  static void ExpectMissingObject(const ErrorT& e, const LogCapture& log) {
    EXPECT_EQ(s3::StoreErrorCode(e), "NoSuchKey") << e.Error();
    EXPECT_TRUE(log.Has("DownloadObject request's failed, NoSuchKey")) << log.Dump();
  }
  // On S3 the proof is in the log line alone. The result is still a parameter because the stores
  // share one signature, and the cast keeps the compiler from warning about it.
  static void ExpectNotThere(const ExistsResult& r, const LogCapture& log) {
    EXPECT_TRUE(log.Has("IsObjectExists: object not found , NotFound: Not Found")) << log.Dump();
    (void)r;
  }
  // Empty because the test calls it only when a delete of an absent key fails, which
  // kAbsentDeletesSucceed rules out here.
  static void ExpectAbsentDelete(const ErrorT&, const LogCapture&) {}
  // One count line per object sent, from 0, and the page request's line.
  static void ExpectListingLogged(const LogCapture& log, const std::vector<std::string>& keys) {
    // The count is logged before it is raised: five keys give lines from 0 to 4 and none with 5.
    // The list must not be empty, since size() - 1 would wrap around to a huge number.
    EXPECT_TRUE(log.Has("nubmer of objects found 0"));
    EXPECT_TRUE(log.Has("nubmer of objects found " + std::to_string(keys.size() - 1)));
    EXPECT_FALSE(log.Has("nubmer of objects found " + std::to_string(keys.size())));
    EXPECT_TRUE(log.Has("ListObjects request ")) << log.Dump();
  }
  static void ExpectMissingContainerListing(const ErrorT& e, const LogCapture&) {
    EXPECT_EQ(s3::StoreErrorCode(e), "NoSuchBucket") << e.Error();
  }
  // The transient answer the retry test plays to the client. ExpectGivenUp looks for the same
  // code, so the two have to change together.
  static std::string BusyAnswer() {
    return tessaline::testing::S3ErrorAnswer(503, "ServiceUnavailable");
  }
  // Paired with ExpectRefused in the same way, but this code must be one the client does not
  // retry.
  static std::string RefusedAnswer() {
    return tessaline::testing::S3ErrorAnswer(403, "AccessDenied");
  }
  static void ExpectGivenUp(const ErrorT& e) {
    EXPECT_EQ(s3::StoreErrorCode(e), "ServiceUnavailable");
  }
  static void ExpectRefused(const ErrorT& e) { EXPECT_EQ(s3::StoreErrorCode(e), "AccessDenied"); }
};

struct GcsTraits {
  static constexpr const char* kPeer = "GCS peer not running (tests/peers/gcs.sh start)";
  static constexpr bool kAbsentDeletesSucceed = false;
  // True lets the test plant an object through PutPlain. GCS then takes its own branch there: the
  // download succeeds and the checksum is empty.
  static constexpr bool kStoresWithoutChecksum = true;
  static constexpr bool kHasTransport = true;
  static constexpr const char* kMissingContainerText = "Container is not found";

  // Must stay declared above keyFile: members are initialized in declaration order, and the
  // initializer of keyFile reads peer. Without a peer no key is generated and keyFile stays empty.
  std::optional<testing::GcsPeer> peer = testing::GcsPeer::Load();
  // The key's token endpoint is a closed port: the emulator needs no token,
  // so none may be asked for.
  std::string keyFile =
      peer
          ? testing::KeyFile(testing::TestKey::Generate(), peer->project,
                             "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/token")
          : "";
  bool Up() const { return peer.has_value(); }
  // Buckets are created here without a region, and ValidateContainer is handed this empty one.
  std::string Region() const { return ""; }

  std::shared_ptr<ObjectStore> Store(const std::string& container, std::uint32_t pageSize,
                                     std::optional<int> port = std::nullopt) const {
    gcs::SessionOptions options;
    options.endpoint = port ? *gcs::EmulatorEndpoint("http://127.0.0.1:" + std::to_string(*port))
                            : peer->Emulator();
    // A page size of 0 is passed on as it is, where the Azure traits leave the option untouched
    // for 0. SetUp relies on 0 being accepted for its ordinary store.
    options.pageSize = pageSize;
    auto object = gcs::GcsObject::Initialize(keyFile, ProviderDeps{}, options);
    auto connector = gcs::GcsConnecter::InitializeGCSConnector(keyFile, container, options);
    if (!object.ok() || !connector.ok()) return nullptr;
    (*object)->AddConnector(container, *connector);
    return *object;
  }
  // The bucket is made and removed by the peer helper rather than by the store under test, so
  // setup and cleanup do not lean on the store's own account operations.
  bool CreateContainer(const std::string& name) const { return peer->CreateBucket(name); }
  void DeleteContainer(const std::string& name) const { (void)peer->DeleteBucket(name); }
  bool PutPlain(const std::string& container, const std::string& key,
                const std::string& data) const {
    return peer->PutPlain(container, key, data);
  }

  static void ExpectChecksumRefused(const ErrorT& e, const LogCapture& log) {
    // Only the start of the message is compared; the rest depends on the upload and is not fixed
    // here.
    EXPECT_TRUE(e.Error().starts_with("googleapi: Error 400: provided MD5 hash")) << e.Error();
    EXPECT_TRUE(log.Has("Google cloud storage error while upload, writer close with , googleapi"))
        << log.Dump();
  }
  static void ExpectMissingObject(const ErrorT& e, const LogCapture& log) {
    EXPECT_EQ(e.Error(), gcs::kErrObjectNotExist);
    EXPECT_TRUE(log.Has("DownloadObject request's failed, storage: object doesn't exist"))
        << log.Dump();
  }
  static void ExpectNotThere(const ExistsResult& r, const LogCapture& log) {
    EXPECT_EQ(r.status.error().Error(), "storage: object doesn't exist");
    EXPECT_TRUE(
        log.Has("Google cloud storage error object not found, storage: object doesn't exist"))
        << log.Dump();
  }
  static void ExpectAbsentDelete(const ErrorT& e, const LogCapture& log) {
    EXPECT_EQ(e.Error(), gcs::kErrObjectNotExist);
    EXPECT_TRUE(log.Has("Google cloud storage error while delete, storage: object doesn't exist"))
        << log.Dump();
  }
  static void ExpectListingLogged(const LogCapture& log, const std::vector<std::string>& keys) {
    // GCS logs one line per object with its name, so each key is looked for by itself. The order
    // of the lines is not checked.
    for (const std::string& key : keys) {
      EXPECT_TRUE(log.Has("Object " + key + " found on the GCP Cloud")) << key;
    }
  }
  static void ExpectMissingContainerListing(const ErrorT& e, const LogCapture&) {
    // The container name is spelled out inside the expected text. It has to match the name that
    // ListingPagesAndWaitsForTheReceiver asks for.
    EXPECT_EQ(e.Error(), "Bucket(\"no-such-container-x\").Objects: storage: bucket doesn't exist");
  }
  static std::string BusyAnswer() {
    // The fields of this body come back in the error text: code 503, message "Backend Error" and
    // reason "backendError" turn into "googleapi: Error 503: Backend Error, backendError" in
    // ExpectGivenUp. Editing one means editing the other.
    return HttpAnswer(
        503, {{"Content-Type", "application/json"}},
        R"({"error":{"code":503,"message":"Backend Error","errors":[{"reason":"backendError","message":"Backend Error"}]}})");
  }
  static std::string RefusedAnswer() {
    return HttpAnswer(
        403, {{"Content-Type", "application/json"}},
        R"({"error":{"code":403,"message":"Forbidden","errors":[{"reason":"forbidden","message":"Forbidden"}]}})");
  }
  static void ExpectGivenUp(const ErrorT& e) {
    EXPECT_EQ(e.Error(), "googleapi: Error 503: Backend Error, backendError");
  }
  static void ExpectRefused(const ErrorT& e) {
    EXPECT_EQ(e.Error(), "googleapi: Error 403: Forbidden, forbidden");
  }
};

struct AzureTraits {
  static constexpr const char* kPeer = "Azurite not running (tests/peers/azurite.sh start)";
  static constexpr bool kAbsentDeletesSucceed = false;
  static constexpr bool kStoresWithoutChecksum = true;
  static constexpr bool kHasTransport = true;
  static constexpr const char* kMissingContainerText = "Container is not found";

  std::optional<testing::AzuritePeer> peer = testing::AzuritePeer::Load();
  bool Up() const { return peer.has_value(); }
  std::string Region() const { return ""; }

  std::shared_ptr<ObjectStore> Store(const std::string& container, std::uint32_t pageSize,
                                     std::optional<int> port = std::nullopt) const {
    azure::ClientOptions options = peer->Options();
    // Azure addresses are built from a template, so the proxy's port goes in through the peer's
    // helper instead of a plain URL.
    if (port) options.endpointTemplate = peer->EndpointTemplateVia(*port);
    // 0 means no wish: the client's default page size stays in force.
    if (pageSize != 0) options.pageSize = pageSize;
    // The 4 is the number of connections the give-up scenario counts at the proxy. The waits are
    // in milliseconds so that several failed tries still end quickly. The same options go to the
    // account object and the connector, so both retry alike.
    options.retry = {4, std::make_shared<http::JitteredExponentialBackoff>(10ms, 20ms, 100ms)};
    const Credentials creds = peer->Creds();
    auto object = azure::AzureBlob::Initialize(peer->account, &creds, ProviderDeps{}, options);
    auto connector = azure::AzblobConnecter::InitializeAzblobConnector(peer->account, container,
                                                                       &creds, options);
    if (!object.ok() || !connector.ok()) return nullptr;
    (*object)->AddConnector(container, *connector);
    return *object;
  }
  bool CreateContainer(const std::string& name) const { return peer->CreateContainer(name); }
  void DeleteContainer(const std::string& name) const { (void)peer->DeleteContainer(name); }
  bool PutPlain(const std::string& container, const std::string& key,
                const std::string& data) const {
    return peer->PutPlain(container, key, data);
  }

  static void ExpectChecksumRefused(const ErrorT& e, const LogCapture& log) {
    EXPECT_EQ(azure::StorageErrorCode(e), "Md5Mismatch") << e.Error();
    // The text looked for stops at the port, because the port and the path after it differ from
    // run to run.
    EXPECT_TRUE(log.Has("Azure blob error while upload, PUT http://127.0.0.1:")) << log.Dump();
  }
  static void ExpectMissingObject(const ErrorT& e, const LogCapture& log) {
    EXPECT_EQ(azure::StorageErrorCode(e), azure::kErrBlobNotFound);
    EXPECT_TRUE(e.Error().starts_with("GET http://127.0.0.1:")) << e.Error();
    EXPECT_TRUE(log.Has("DownloadObject request's failed, GET ")) << log.Dump();
  }
  static void ExpectNotThere(const ExistsResult& r, const LogCapture&) {
    // An existence check gives the bare code as its error text, whereas the failed delete below
    // carries the whole response.
    EXPECT_EQ(r.status.error().Error(), "BlobNotFound");
  }
  static void ExpectAbsentDelete(const ErrorT& e, const LogCapture& log) {
    EXPECT_EQ(azure::StorageErrorCode(e), azure::kErrBlobNotFound);
    // The status line and the code line are matched as one string, so they must also follow each
    // other directly in the error text.
    EXPECT_NE(e.Error().find("RESPONSE 404: 404 Not Found\nERROR CODE: BlobNotFound\n"),
              std::string::npos)
        << e.Error();
    EXPECT_TRUE(log.Has("Azure blob error while delete, DELETE http://127.0.0.1:")) << log.Dump();
  }
  // No log line per object is asked of this store; the listing test still compares the keys and
  // sizes it received.
  static void ExpectListingLogged(const LogCapture&, const std::vector<std::string>&) {}
  static void ExpectMissingContainerListing(const ErrorT& e, const LogCapture& log) {
    EXPECT_EQ(azure::StorageErrorCode(e), azure::kErrContainerNotFound);
    EXPECT_TRUE(log.Has("Error while listing the blob GET ")) << log.Dump();
  }
  static std::string BusyAnswer() {
    // The code stands both in the x-ms-error-code header and in the XML body, as the Azure service
    // sends it, so a client may read it from either place.
    return HttpAnswer(
        503, {{"Content-Type", "application/xml"}, {"x-ms-error-code", "ServerBusy"}},
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>ServerBusy</Code><Message>The "
        "server is busy.</Message></Error>");
  }
  static std::string RefusedAnswer() {
    return HttpAnswer(
        403, {{"x-ms-error-code", "AuthenticationFailed"}},
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>AuthenticationFailed</Code>"
        "<Message>Server failed to authenticate the request.</Message></Error>");
  }
  static void ExpectGivenUp(const ErrorT& e) {
    EXPECT_EQ(azure::StorageErrorCode(e), "ServerBusy");
    EXPECT_NE(e.Error().find("RESPONSE 503: 503 Service Unavailable"), std::string::npos);
  }
  static void ExpectRefused(const ErrorT& e) { EXPECT_TRUE(azure::IsAuthenticationError(e)); }
};

// The store in memory, standing for an S3 one (the rules it follows where
// the stores differ); its listing pages hold two objects, so every listing
// of the suite crosses pages.
struct MemoryTraits {
  // Never shown, as Up() is always true and SetUp prints this text only when skipping.
  static constexpr const char* kPeer = "";
  static constexpr bool kAbsentDeletesSucceed = true;
  static constexpr bool kStoresWithoutChecksum = true;
  // False drops the retry branch at compile time. It has to, since this struct has no peer member
  // and the branch names peer->port.
  static constexpr bool kHasTransport = false;
  static constexpr const char* kMissingContainerText = "Bucket is not found";

  // One store per traits object, so each test starts with an empty one. The page size is fixed
  // here, at construction, and not by the argument of Store().
  std::shared_ptr<memory::MemoryStore> store = std::make_shared<memory::MemoryStore>(
      memory::MemoryStoreOptions{.kind = ProviderKind::kS3, .pageSize = 2});
  bool Up() const { return true; }
  // Used both to create the container and, through the test, to validate it, so the two regions
  // agree.
  std::string Region() const { return "us-east-1"; }

  std::shared_ptr<ObjectStore> Store(const std::string&, std::uint32_t,
                                     std::optional<int> = std::nullopt) const {
    // Every call returns the same store. That is what lets the listing test put objects through
    // one handle and list them through another.
    return store;
  }
  bool CreateContainer(const std::string& name) const {
    return store->CreateContainer(Context(), name, Region()).ok();
  }
  void DeleteContainer(const std::string& name) const {
    (void)store->DeleteContainer(Context(), name);
  }
  bool PutPlain(const std::string& container, const std::string& key,
                const std::string& data) const {
    // The nullopt stands in the place of the checksum: the bytes are stored without one, which is
    // what the test needs.
    store->PutRaw(container, key, {data.begin(), data.end()}, std::nullopt);
    return true;
  }

  static void ExpectChecksumRefused(const ErrorT& e, const LogCapture&) {
    EXPECT_TRUE(e.Is(memory::kErrBadDigest)) << e.Error();
  }
  static void ExpectMissingObject(const ErrorT& e, const LogCapture&) {
    EXPECT_TRUE(e.Is(memory::kErrNotFound)) << e.Error();
  }
  static void ExpectNotThere(const ExistsResult& r, const LogCapture&) {
    EXPECT_TRUE(r.status.error().Is(memory::kErrNotFound));
  }
  static void ExpectAbsentDelete(const ErrorT&, const LogCapture&) {}
  static void ExpectListingLogged(const LogCapture&, const std::vector<std::string>&) {}
  static void ExpectMissingContainerListing(const ErrorT& e, const LogCapture&) {
    EXPECT_TRUE(e.Is(memory::kErrNotFound)) << e.Error();
  }
  // These four are not called, as the retry test skips a store without transport. They keep this
  // struct in the same shape as the others.
  static std::string BusyAnswer() { return ""; }
  static std::string RefusedAnswer() { return ""; }
  static void ExpectGivenUp(const ErrorT&) {}
  static void ExpectRefused(const ErrorT&) {}
};

// ---- The contract ----------------------------------------------------------

template <class Traits>
class StoreContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, but TearDown still does. It
    // then finds store_ null.
    if (!traits_.Up()) GTEST_SKIP() << Traits::kPeer;
    container_ = UniqueName("tc");
    // The container has to exist before store_ is used, and it is created anew for each test.
    // Listings can therefore be compared with exactly what the test stored.
    ASSERT_TRUE(traits_.CreateContainer(container_));
    store_ = traits_.Store(container_, 0);
    ASSERT_NE(store_, nullptr);
  }

  void TearDown() override {
    // A null store_ means SetUp did not finish, so there is nothing to list with.
    if (!store_) return;
    // The queue is unbounded because ListObjects fills it on this same thread before anything is
    // taken out. With a limited queue the listing would wait for a receiver that never comes.
    auto queue = std::make_shared<ObjectQueue>(kUnbounded);
    if (store_->ListObjects(ctx_, kAccount, container_, *queue).ok()) {
      while (auto info = queue->TryRecv()) {
        (void)store_->DeleteObject(ctx_, kAccount, container_, info->Key);
      }
    }
    // Comes after the objects are deleted, since S3 refuses to delete a bucket that still holds
    // any. It is tried even when the listing above failed.
    traits_.DeleteContainer(container_);
  }

  // A failed ASSERT returns from this helper only; the calling test is marked failed but runs on
  // to its next line.
  void Put(const std::string& key, const std::vector<std::uint8_t>& data) {
    platform::Status s = store_->PutObject(ctx_, kAccount, container_, key, data);
    ASSERT_TRUE(s.ok()) << key << ": " << s.error().Error();
  }
  std::string ExistsText(const std::string& key) {
    return store_->IsObjectExists(ctx_, kAccount, container_, key).text;
  }
  // The order of the arguments differs from GetObject, which takes the expected size before the
  // key. The chunk name matters where a test compares an error text that contains it.
  Result<DownloadObjectOutput> Get(const std::string& key, std::uint64_t expected,
                                   const std::string& chunk = "chunk-1") {
    return store_->GetObject(ctx_, kAccount, container_, expected, key, chunk);
  }

  // The retry scenario, on a store reached through a proxy in front of `port`.
  void Retries(const Traits& traits, int port);

  // Never cancelled; tests of cancellation make their own context, so the checks and the cleanup
  // after them still work.
  Context ctx_;
  Traits traits_;
  std::string container_;
  std::shared_ptr<ObjectStore> store_;
};

using Stores = ::testing::Types<S3Traits, GcsTraits, AzureTraits, MemoryTraits>;

// Gives gtest the suffix of the suite's name, as in StoreContractTest/Azure, in place of a bare
// index.
class StoreNames {
 public:
  template <class T>
  static std::string GetName(int) {
    // Each store needs its own branch: a type added to Stores without one falls through to the
    // last line and is reported as Memory.
    if constexpr (std::is_same_v<T, S3Traits>) return "S3";
    if constexpr (std::is_same_v<T, GcsTraits>) return "GCS";
    if constexpr (std::is_same_v<T, AzureTraits>) return "Azure";
    return "Memory";
  }
};
TYPED_TEST_SUITE(StoreContractTest, Stores, StoreNames);

// Every size up to a full pool buffer comes back byte for byte, with the
// checksum the upload stored beside it.
TYPED_TEST(StoreContractTest, PutAndGetRoundTripEverySize) {
  // The sizes run from an empty object over one byte to a whole pool buffer, the last being the
  // largest that a download can return.
  const std::size_t sizes[] = {0, 1, 4000, 4194304, 4194304 + 28, platform::kChunkBufSize};
  unsigned seed = 1;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string key = UniqueName("obj");
    // A new seed for each object gives it other bytes, so an answer that belongs to another key
    // does not pass.
    const std::vector<std::uint8_t> data = Pattern(size, seed++);
    this->Put(key, data);
    auto got = this->Get(key, size);
    ASSERT_TRUE(got.ok()) << got.error().Error();
    // Has to be an ASSERT and come first: std::equal below reads as many bytes from the buffer as
    // data holds, and would run past a shorter one.
    ASSERT_EQ(got->BufPtr.size(), size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got->BufPtr.data()));
    EXPECT_EQ(got->Checksum, security::Md5Base64(data));
    EXPECT_EQ(got->BodyMD5, security::Md5Base64(data));
    EXPECT_FALSE(got->Err.has_value());
    EXPECT_TRUE(got->Data.empty());
    EXPECT_EQ(this->ExistsText(key), "Found");
  }
}

// Names that need encoding in a URL are stored, fetched and listed as given.
TYPED_TEST(StoreContractTest, KeysThatNeedEncodingRoundTrip) {
  // The key with a literal %20 catches a name that is decoded once too often, since it would come
  // back with a space. In the keys with bytes outside ASCII, a hex escape takes in every hex digit
  // after it, so the character following one must not be a digit or a letter from a to f.
  const std::vector<std::string> keys = {
      "dir/sub dir/a b",
      "plus+equals=amp&q?",
      "percent%20literal",
      "\xc3\xa9t\xc3\xa9/\xe2\x82\xac",
      "tilde~star*paren()",
      "semi;colon:comma,",
      "apos'quote\"",
      "dollar$at@hash#",
      "dir/sub dir/a+b%20?&=#\xc3\xa9",
  };
  unsigned seed = 10;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const auto data = Pattern(100, seed++);
    this->Put(key, data);
    auto got = this->Get(key, data.size(), "c");
    ASSERT_TRUE(got.ok()) << got.error().Error();
    EXPECT_EQ(got->Checksum, security::Md5Base64(data));
    EXPECT_EQ(this->ExistsText(key), "Found");
  }
  auto queue = std::make_shared<ObjectQueue>(kUnbounded);
  ASSERT_TRUE(this->store_->ListObjects(this->ctx_, kAccount, this->container_, *queue).ok());
  std::vector<std::string> listed;
  while (auto info = queue->TryRecv()) listed.push_back(info->Key);
  // Both lists are sorted, so the order in which a store lists is not part of the contract.
  // Equality also rules out a missing key, a repeated one and an extra one.
  std::vector<std::string> want = keys;
  std::sort(want.begin(), want.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, want);
}

// A checksum that does not match the bytes refuses the upload, and nothing
// is stored.
TYPED_TEST(StoreContractTest, UploadWithAWrongChecksumIsRefused) {
  const auto data = Pattern(1000, 3);
  const std::string key = UniqueName("bad");
  LogCapture log;
  // The checksum passed is a well-formed MD5, but of other bytes: data comes from seed 3, the
  // checksum from seed 4. The refusal is thus for the mismatch and not for a malformed value.
  platform::Status s = this->store_->PutObject(this->ctx_, kAccount, this->container_, key, data,
                                               security::Md5Base64(Pattern(1000, 4)));
  ASSERT_FALSE(s.ok());
  TypeParam::ExpectChecksumRefused(s.error(), log);
  // An error alone does not show that the store dropped the bytes, so the key is looked up too.
  EXPECT_EQ(this->ExistsText(key), "NotFound");
}

// The size rules of a download: fewer bytes than the chunk had are refused
// before the body is read; more are fine; more than a pool buffer holds are
// refused and the buffer goes back; a missing object is the store's error.
TYPED_TEST(StoreContractTest, DownloadRules) {
  const std::string small = UniqueName("small");
  const std::string longer = UniqueName("longer");
  this->Put(small, Pattern(4000, 1));
  // One MiB more than a pool buffer holds, so that it cannot fit whatever the buffer's size is.
  this->Put(longer, Pattern(platform::kChunkBufSize + 1048576, 2));
  LogCapture log;
  // Asks for 4096 bytes of an object of 4000. Both numbers appear in the expected message,
  // together with the chunk name and the key.
  auto r = this->Get(small, 4096, "chunk-a");
  ASSERT_FALSE(r.ok());
  const std::string want =
      "Size of Object in cloud store does not match for chunkid chunk-a, key " + small +
      " with requested 4096 and received 4000";
  EXPECT_TRUE(r.error().IsPlain());
  EXPECT_EQ(r.error().Error(), want);
  EXPECT_TRUE(log.Has(want)) << log.Dump();

  // Asking for 100 bytes of the same object is allowed and returns all 4000: the expected size is
  // a lower bound, not a length to cut to.
  auto more = this->Get(small, 100, "chunk-b");
  ASSERT_TRUE(more.ok()) << more.error().Error();
  EXPECT_EQ(more->BufPtr.size(), 4000u);

  // Read just before the refused download. If no buffer is idle, the pool may have to make one and
  // then keep it, so the count afterwards may be higher; only a lower one would show a buffer that
  // was not given back.
  const std::size_t idle = platform::IdleBufCount();
  auto tooLong = this->Get(longer, 10, "chunk-c");
  ASSERT_FALSE(tooLong.ok());
  // The received figure is not the object's length. The round trip test needs a buffer of at least
  // 4194332 bytes, which makes this object at least 5242908 bytes long, more than the 5242880
  // reported.
  EXPECT_EQ(tooLong.error().Error(),
            "Size does not match for chunkid chunk-c with requested 10 and received 5242880");
  EXPECT_GE(platform::IdleBufCount(), idle);

  auto missing = this->Get("no-such-key", 1, "chunk-d");
  ASSERT_FALSE(missing.ok());
  TypeParam::ExpectMissingObject(missing.error(), log);
}

// An object stored without its checksum metadata (by another writer):
// S3-like stores refuse it before a buffer is taken for its body, GCS gives
// it with an empty checksum.
TYPED_TEST(StoreContractTest, ObjectWithoutChecksumMetadata) {
  if (!TypeParam::kStoresWithoutChecksum) {
    GTEST_SKIP() << "the store's suite covers it with canned answers";
  }
  const std::string plain = UniqueName("plain");
  // The object has 1048576 bytes and the download asks for 16, so the size rule is met and only
  // the lack of a checksum can decide the outcome.
  ASSERT_TRUE(this->traits_.PutPlain(this->container_, plain, std::string(1 << 20, 'x')));
  // Counts buffers before the download so that the last line can require the same number after a
  // refusal.
  const std::size_t live = platform::LiveBufCount();
  auto bare = this->Get(plain, 16, "chunk-p");
  // Only GCS takes this branch. The store in memory is built with the S3 kind, so it goes on to
  // the refusal below, as Azure does.
  if (this->store_->Kind() == ProviderKind::kGCS) {
    ASSERT_TRUE(bare.ok()) << bare.error().Error();
    EXPECT_EQ(bare->Checksum, "");
    ASSERT_EQ(bare->BufPtr.size(), 1u << 20);
    EXPECT_TRUE(std::all_of(bare->BufPtr.data(), bare->BufPtr.data() + bare->BufPtr.size(),
                            [](std::uint8_t b) { return b == 'x'; }));
    return;
  }
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().Error(),
            "Error fetching the object with key [ " + plain + " ] from cloud store");
  EXPECT_EQ(platform::LiveBufCount(), live);
}

// Deleted objects are gone; deleting an absent one is the store's answer
// (success on S3, not-found on the others), and a batch stops where the
// store does; an empty batch does nothing.
TYPED_TEST(StoreContractTest, ExistenceAndDeletes) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    keys.push_back(UniqueName("del"));
    this->Put(keys.back(), Pattern(10, static_cast<unsigned>(i)));
  }
  EXPECT_EQ(this->ExistsText(keys[0]), "Found");
  ASSERT_TRUE(this->store_->DeleteObject(this->ctx_, kAccount, this->container_, keys[0]).ok());

  LogCapture log;
  ExistsResult gone = this->store_->IsObjectExists(this->ctx_, kAccount, this->container_, keys[0]);
  EXPECT_EQ(gone.text, "NotFound");
  ASSERT_FALSE(gone.status.ok());
  TypeParam::ExpectNotThere(gone, log);

  // Deletes the same key a second time. The flag must match exactly, so a store that begins to
  // report success, or to report not-found, fails here either way.
  platform::Status again =
      this->store_->DeleteObject(this->ctx_, kAccount, this->container_, keys[0]);
  EXPECT_EQ(again.ok(), TypeParam::kAbsentDeletesSucceed);
  if (!again.ok()) TypeParam::ExpectAbsentDelete(again.error(), log);

  const std::string first = UniqueName("first");
  this->Put(first, Pattern(5, 9));
  // The absent key stands in the middle on purpose. Where absent deletes fail, first is deleted,
  // keys[0] stops the batch and keys[2] is still found; where they succeed, first and keys[2] are
  // both gone.
  platform::Status batch = this->store_->DeleteObjects(this->ctx_, kAccount, this->container_,
                                                       {first, keys[0], keys[2]});
  EXPECT_EQ(batch.ok(), TypeParam::kAbsentDeletesSucceed);
  if (!batch.ok()) TypeParam::ExpectAbsentDelete(batch.error(), log);
  EXPECT_EQ(this->ExistsText(first), "NotFound");
  EXPECT_EQ(this->ExistsText(keys[2]), TypeParam::kAbsentDeletesSucceed ? "NotFound" : "Found");
  // keys[1] is in no delete call, so it must survive on every store.
  EXPECT_EQ(this->ExistsText(keys[1]), "Found");
  EXPECT_TRUE(this->store_->DeleteObjects(this->ctx_, kAccount, this->container_, {}).ok());
}

// A listing in pages of two sends every object with its size and time, one
// at a time as the receiver takes them, and leaves the queue open; a missing
// container is the store's error.
TYPED_TEST(StoreContractTest, ListingPagesAndWaitsForTheReceiver) {
  // A second handle on the same container. Where the page size of 2 is applied, the five objects
  // below arrive in pages of 2, 2 and 1.
  auto paged = this->traits_.Store(this->container_, 2);
  ASSERT_NE(paged, nullptr);
  std::map<std::string, std::int64_t> stored;
  for (int i = 0; i < 5; ++i) {
    const std::string key = UniqueName("list");
    // Sizes from 100 to 104 differ for each object, so a size reported for the wrong key is
    // noticed.
    stored[key] = 100 + i;
    this->Put(key, Pattern(static_cast<std::size_t>(100 + i), static_cast<unsigned>(i)));
  }
  auto queue = std::make_shared<ObjectQueue>(0);  // every send waits for the receiver
  std::map<std::string, std::int64_t> received;
  // The hour of slack allows for a store whose clock or time resolution differs from this
  // machine's.
  const auto before = std::chrono::system_clock::now() - 1h;
  // The receiver needs its own thread, as ListObjects cannot return until each entry is taken. It
  // takes exactly as many entries as were stored; the two loop counts must stay equal, or one side
  // waits for the other.
  std::thread receiver([&] {
    for (int i = 0; i < 5; ++i) {
      auto info = queue->Recv();
      ASSERT_TRUE(info.has_value());
      EXPECT_GT(info->LastModified, before);
      received[info->Key] = info->Size;
    }
  });
  LogCapture log;
  platform::Status s = paged->ListObjects(this->ctx_, kAccount, this->container_, *queue);
  // The join comes before received is read, since the other thread writes that map without a lock.
  receiver.join();
  ASSERT_TRUE(s.ok()) << s.error().Error();
  EXPECT_EQ(received, stored);
  // The listing does not close the queue; that is left to the caller, who may use it again.
  EXPECT_FALSE(queue->Closed());
  EXPECT_EQ(queue->Len(), 0u);
  std::vector<std::string> keys;
  for (const auto& [key, size] : stored) keys.push_back(key);
  TypeParam::ExpectListingLogged(log, keys);

  // Building a store for a container that does not exist must work; the failure is expected from
  // the listing.
  auto elsewhere = this->traits_.Store("no-such-container-x", 2);
  auto none = std::make_shared<ObjectQueue>(kUnbounded);
  platform::Status missing =
      elsewhere->ListObjects(this->ctx_, kAccount, "no-such-container-x", *none);
  ASSERT_FALSE(missing.ok());
  TypeParam::ExpectMissingContainerListing(missing.error(), log);
}

// A receiver that goes away ends the listing without an error; a cancelled
// one ends it with the context's.
TYPED_TEST(StoreContractTest, ListingStopsWhenNobodyTakesTheEntries) {
  for (int i = 0; i < 3; ++i) this->Put(UniqueName("stop"), Pattern(10, static_cast<unsigned>(i)));
  auto closed = std::make_shared<ObjectQueue>(0);
  // Closed before the listing starts, so even the first send finds no receiver. The listing must
  // take that as a normal end and return ok.
  closed->Close();
  EXPECT_TRUE(this->store_->ListObjects(this->ctx_, kAccount, this->container_, *closed).ok());

  Context cancelled = Context().WithCancel();
  // Room for one entry and three objects to list: the first entry fits and the second send has to
  // wait, as nobody takes anything out.
  auto full = std::make_shared<ObjectQueue>(1);
  // Waits until the first entry is in the queue before cancelling, so the cancel reaches a listing
  // already under way and not one that has yet to begin.
  std::thread canceller([&] {
    while (full->Len() == 0) std::this_thread::sleep_for(1ms);
    cancelled.Cancel();
  });
  platform::Status s = this->store_->ListObjects(cancelled, kAccount, this->container_, *full);
  canceller.join();
  ASSERT_FALSE(s.ok());
  // Searched for inside the text, because a store may wrap the context's error in words of its
  // own.
  EXPECT_NE(s.error().Error().find("context canceled"), std::string::npos) << s.error().Error();
}

// The container is listed and valid; a missing one, and one that differs
// only in letter case, are not.
TYPED_TEST(StoreContractTest, ContainerListingAndValidation) {
  auto names = this->store_->ListContainersWithTimeOut(this->ctx_, kDefaultTimeOut);
  ASSERT_TRUE(names.ok()) << names.error().Error();
  // The account may hold containers of other tests, so this one is looked for instead of comparing
  // the whole list.
  EXPECT_NE(std::find(names->begin(), names->end(), this->container_), names->end());
  auto pinged = this->store_->PingWithTimeOut(this->ctx_, kDefaultTimeOut);
  ASSERT_TRUE(pinged.ok()) << pinged.error().Error();
  EXPECT_TRUE(*pinged);

  auto valid =
      this->store_->ValidateContainer(this->ctx_, this->container_, this->traits_.Region());
  ASSERT_TRUE(valid.ok()) << valid.error().Error();
  EXPECT_TRUE(*valid);
  // The container's name starts with lower-case letters, so the upper-case copy is a different
  // name. It catches a comparison that ignores case.
  std::string upper = this->container_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const std::string& name : {upper, std::string("no-such-container")}) {
    SCOPED_TRACE(name);
    auto v = this->store_->ValidateContainer(this->ctx_, name, this->traits_.Region());
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.error().Is(codes::ErrInvalidCloudStorageResrcName)) << v.error().Error();
    EXPECT_EQ(v.error().Message(), TypeParam::kMissingContainerText);
  }
}

// Transient answers and a cut connection are retried inside the deadline,
// up to the policy's four tries; a refusal is final at once.
TYPED_TEST(StoreContractTest, RetriesTransientAnswersOnly) {
  // Must be if constexpr: the other branch names traits_.peer, which the store in memory does not
  // have, so it may not be instantiated there.
  if constexpr (!TypeParam::kHasTransport) {
    GTEST_SKIP() << "no transport to fail";
  } else {
    this->Retries(this->traits_, this->traits_.peer->port);
  }
}

// Defined outside the class, where the alias below gives Traits the name it has in the typed
// tests. It runs three scenarios, each with its own proxy, so that every connection count starts
// from zero.
template <class Traits>
void StoreContractTest<Traits>::Retries(const Traits& traits, int port) {
  using TypeParam = Traits;
  (void)traits;
  const auto data = Pattern(3000, 5);
  {
    TcpProxy proxy("127.0.0.1", port);
    // The actions are used up one per connection, and later connections are passed on to the peer:
    // the first gets the busy answer, the second is cut, the third does the upload.
    proxy.Script({TcpProxy::Canned(TypeParam::BusyAnswer()), TcpProxy::CloseAtOnce()});
    auto via = this->traits_.Store(this->container_, 0, proxy.Port());
    const std::string key = UniqueName("retry");
    platform::Status s = via->PutObject(this->ctx_, kAccount, this->container_, key, data);
    ASSERT_TRUE(s.ok()) << s.error().Error();
    EXPECT_EQ(proxy.Accepts(), 3);  // the busy answer, the cut connection, the upload
    // Reads through store_, which goes straight to the peer. It shows that the object really
    // arrived there, without help from the proxy.
    auto got = this->Get(key, data.size());
    ASSERT_TRUE(got.ok()) << got.error().Error();
    EXPECT_EQ(got->Checksum, security::Md5Base64(data));
  }
  {
    TcpProxy proxy("127.0.0.1", port);
    // Exactly as many busy answers as there are tries. A fifth try would be passed on to the peer
    // and show up as a fifth connection.
    proxy.Script(std::vector<TcpProxy::Action>(4, TcpProxy::Canned(TypeParam::BusyAnswer())));
    auto via = this->traits_.Store(this->container_, 0, proxy.Port());
    platform::Status s = via->DeleteObject(this->ctx_, kAccount, this->container_, "whatever");
    ASSERT_FALSE(s.ok());
    TypeParam::ExpectGivenUp(s.error());
    EXPECT_EQ(proxy.Accepts(), 4);
  }
  {
    TcpProxy proxy("127.0.0.1", port);
    // One refusal and nothing after it: a second try would reach the peer and succeed, so a wrong
    // retry fails both the status check and the count.
    proxy.Script({TcpProxy::Canned(TypeParam::RefusedAnswer())});
    auto via = this->traits_.Store(this->container_, 0, proxy.Port());
    platform::Status s =
        via->PutObject(this->ctx_, kAccount, this->container_, UniqueName("f"), data);
    ASSERT_FALSE(s.ok());
    TypeParam::ExpectRefused(s.error());
    EXPECT_EQ(proxy.Accepts(), 1);
  }
}

// A call whose context has ended fails without doing anything.
TYPED_TEST(StoreContractTest, EndedContextFailsTheCall) {
  // Cancelled before its first use, so no call below ever sees it alive.
  Context ended = Context().WithCancel();
  ended.Cancel();
  const std::string key = UniqueName("late");
  EXPECT_FALSE(
      this->store_->PutObject(ended, kAccount, this->container_, key, Pattern(10, 1)).ok());
  // Asked with the fixture's live context, as the ended one could not tell whether the upload left
  // anything behind.
  EXPECT_EQ(this->ExistsText(key), "NotFound");
  // Stores the object properly, so that the download and the delete that follow have only the
  // ended context as a reason to fail.
  this->Put(key, Pattern(10, 1));
  EXPECT_FALSE(this->store_->GetObject(ended, kAccount, this->container_, 10, key, "c").ok());
  EXPECT_FALSE(this->store_->DeleteObject(ended, kAccount, this->container_, key).ok());
  // Still found, which shows that the delete did not go through before it reported its failure.
  EXPECT_EQ(this->ExistsText(key), "Found");
}

}  // namespace
}  // namespace tessaline::providers
