// What is particular to the Azure Blob provider, against the real emulator
// (Azurite, which checks every Shared Key signature and each upload's
// Content-MD5), with the fault proxy for the answers it cannot give on
// demand. What every store does alike is in store_contract_test.cc.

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
#include "src/providers/azure/azblob_connecter.h"
#include "src/providers/azure/azure_blob.h"
#include "src/providers/azure/errors.h"
#include "src/security/digest.h"
#include "tests/integration/providers/azure_env.h"
#include "tests/integration/providers/s3_env.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::providers::azure {
namespace {

namespace codes = platform::codes;
using namespace std::chrono_literals;
using platform::Context;
using platform::kUnbounded;
using providers::testing::AzuritePeer;
using providers::testing::LogCapture;
using providers::testing::OnlyThese;
using providers::testing::Pattern;
using providers::testing::ScopedEnv;
using providers::testing::UniqueName;
using tessaline::testing::HttpAnswer;
using tessaline::testing::TcpProxy;

// The fixture registers its connector by hand, so no stored account with this ID is needed.
constexpr CloudAccountIDT kAccount = 11;

// Waits of milliseconds keep the tests that provoke failures short.
http::RetryPolicy FastRetries() {
  return {4, std::make_shared<http::JitteredExponentialBackoff>(10ms, 20ms, 100ms)};
}

// One container of its own per test, on the account object and a connector.
class AzureProviderTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion returns from here, yet TearDown still runs. The container name is
  // therefore set before the container is created, so that clean-up is tried even when creation
  // reports a failure.
  void SetUp() override {
    peer_ = AzuritePeer::Load();
    if (!peer_) GTEST_SKIP() << "Azurite not running (tests/peers/azurite.sh start)";
    container_ = UniqueName("ta");
    ASSERT_TRUE(peer_->CreateContainer(container_));
    options_ = peer_->Options();
    options_.retry = FastRetries();
    // Kept in a member because the constructors take the credentials by address; the pointer stays
    // valid for the whole test.
    creds_ = peer_->Creds();
    auto object = AzureBlob::Initialize(peer_->account, &creds_, ProviderDeps{}, options_);
    ASSERT_TRUE(object.ok()) << object.error().Error();
    object_ = *object;
    connector_ = Connector(options_);
    // Registering the connector under the container's name lets the object operations find it
    // without looking up the account's tiers.
    object_->AddConnector(container_, connector_);
  }

  void TearDown() override {
    // After a skip the peer is absent and the name is empty, so there is nothing to delete.
    if (peer_ && !container_.empty()) (void)peer_->DeleteContainer(container_);
  }

  // Builds a connector for this test's container and returns null on failure. The failure is
  // recorded with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<AzblobConnecter> Connector(const ClientOptions& options) {
    auto c =
        AzblobConnecter::InitializeAzblobConnector(peer_->account, container_, &creds_, options);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Error());
    return c.ok() ? *c : nullptr;
  }

  // Options whose requests go through `proxy`.
  ClientOptions Via(const TcpProxy& proxy) const {
    // Copying the fixture's options keeps the short retry waits; only the endpoint changes.
    ClientOptions o = options_;
    o.endpointTemplate = peer_->EndpointTemplateVia(proxy.Port());
    return o;
  }

  // Stores one object through the account object. The assertion leaves only this helper, so a test
  // that calls it goes on with the failure recorded.
  void Put(const std::string& key, const std::vector<std::uint8_t>& data) {
    platform::Status s = object_->PutObject(ctx_, kAccount, container_, key, data);
    ASSERT_TRUE(s.ok()) << key << ": " << s.error().Error();
  }

  Context ctx_;
  std::optional<AzuritePeer> peer_;
  ClientOptions options_;
  Credentials creds_;
  std::shared_ptr<AzureBlob> object_;
  // The same connector that object_ holds for container_, for calls that need no account ID.
  std::shared_ptr<AzblobConnecter> connector_;
  std::string container_;
};

// Lists `container` through `connector` with a receiver that takes each
// entry while the listing waits for it; the queue is closed only afterwards,
// so that the receiver stops.
std::multimap<std::string, std::int64_t> ListAll(const AzblobConnecter& connector,
                                                 const std::string& container,
                                                 platform::Status* status) {
  // With capacity 0 an entry is handed over only when a receiver takes it, so the thread has to be
  // running before the listing starts.
  auto queue = std::make_shared<ObjectQueue>(0);
  std::multimap<std::string, std::int64_t> received;
  // The hour of slack allows for clocks that differ a little, while a time that was never filled
  // in or was parsed wrongly still fails.
  const auto before = std::chrono::system_clock::now() - 1h;
  std::thread receiver([&] {
    while (auto info = queue->Recv()) {
      EXPECT_GT(info->LastModified, before);
      received.emplace(info->Key, info->Size);
    }
  });
  *status = connector.ListObjects(Context(), container, *queue);
  EXPECT_FALSE(queue->Closed());  // the listing leaves the queue open
  queue->Close();
  // Only the receiver thread touches the map until it is joined, so no lock is needed; reading it
  // before the join would be a race.
  receiver.join();
  return received;
}

// The flat listing includes snapshots: a blob with two earlier states kept
// as snapshots is listed three times. (Azurite keeps no blob versions; the
// listing of versions is tested against canned answers below.)
TEST_F(AzureProviderTest, ListingIncludesSnapshots) {
  const std::string kept = UniqueName("kept");
  // Each Put replaces the live blob and leaves the snapshots alone: after the sequence there are
  // snapshots of 100 and 200 bytes and a live blob of 300. With the one entry for the other blob,
  // the listing holds four.
  Put(kept, Pattern(100, 1));
  ASSERT_TRUE(peer_->Snapshot(container_, kept));
  Put(kept, Pattern(200, 2));
  ASSERT_TRUE(peer_->Snapshot(container_, kept));
  Put(kept, Pattern(300, 3));
  const std::string other = UniqueName("other");
  Put(other, Pattern(50, 4));

  platform::Status s;
  auto received = ListAll(*connector_, container_, &s);
  ASSERT_TRUE(s.ok()) << s.error().Error();
  EXPECT_EQ(received.count(kept), 3u);
  std::vector<std::int64_t> sizes;
  for (auto [it, end] = received.equal_range(kept); it != end; ++it) sizes.push_back(it->second);
  // All three entries carry the same key, so the distinct sizes tell them apart. Sorting keeps the
  // test independent of the order in which the service lists them.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{100, 200, 300}));
  EXPECT_EQ(received.count(other), 1u);
  EXPECT_EQ(received.size(), 4u);
}

// Versions, which Azurite does not keep, from canned answers: the listing asks
// for snapshots and versions, follows the marker, and reports a blob with two
// earlier versions three times.
TEST_F(AzureProviderTest, ListingReportsEveryVersion) {
  // Builds one listing entry. Name and time are the same in each, so only the version and the size
  // differ, and the current version alone carries the IsCurrentVersion element.
  auto blob = [](const std::string& version, int size, bool current) {
    return "<Blob><Name>chunk</Name><VersionId>" + version + "</VersionId>" +
           (current ? "<IsCurrentVersion>true</IsCurrentVersion>" : "") +
           "<Properties><Last-Modified>Tue, 15 Dec 2026 12:58:53 GMT</Last-Modified>"
           "<Content-Length>" +
           std::to_string(size) + "</Content-Length></Properties></Blob>";
  };
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults "
      "ServiceEndpoint=\"https://a.blob.core.windows.net/\" ContainerName=\"c\"><Blobs>";
  const std::string page1 = head + blob("2026-12-15T10:00:00.0000000Z", 10, false) +
                            blob("2026-12-15T11:00:00.0000000Z", 20, false) +
                            "</Blobs><NextMarker>m2</NextMarker></EnumerationResults>";
  const std::string page2 = head + blob("2026-12-15T12:00:00.0000000Z", 30, true) +
                            "</Blobs><NextMarker/></EnumerationResults>";
  // No peer stands behind this proxy; both answers come from the script.
  TcpProxy proxy("127.0.0.1", 0);
  proxy.Script({TcpProxy::Canned(HttpAnswer(200, {{"Content-Type", "application/xml"}}, page1)),
                TcpProxy::Canned(HttpAnswer(200, {{"Content-Type", "application/xml"}}, page2))});
  auto connector = Connector(Via(proxy));
  // An unbounded queue lets the listing run to its end on this thread, without a receiver. The
  // entries are drained afterwards in the order they were sent, so the sizes need no sorting here.
  ObjectQueue queue(kUnbounded);
  ASSERT_TRUE(connector->ListObjects(ctx_, "c", queue).ok());
  std::vector<std::int64_t> sizes;
  while (auto info = queue.TryRecv()) {
    EXPECT_EQ(info->Key, "chunk");
    // The canned Last-Modified in seconds since 1970: 1797292800 for midnight UTC on 15 December
    // 2026, plus 46733 for 12:58:53.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(info->LastModified), 1797339533);
    sizes.push_back(info->Size);
  }
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{10, 20, 30}));
  const auto requests = proxy.CannedRequests();
  // The marker m2 of the first page causes the second request, and the empty NextMarker of the
  // second page ends the listing. A third request would mean that the empty marker was followed.
  ASSERT_EQ(requests.size(), 2u);
  // The comma between the two values is sent escaped, as %2C.
  EXPECT_NE(requests[0].find("include=snapshots%2Cversions"), std::string::npos) << requests[0];
  EXPECT_EQ(requests[0].find("marker="), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("&marker=m2"), std::string::npos) << requests[1];
}

// With a page size of 1 and at least four containers in the account, a listing that did not follow
// its markers would miss most of the names. The unpaged listing by the fixture's object has to
// find the same containers.
TEST_F(AzureProviderTest, ContainerListingPagingAndValidation) {
  std::vector<std::string> extra;
  for (int i = 0; i < 3; ++i) {
    extra.push_back(UniqueName("tl"));
    ASSERT_TRUE(peer_->CreateContainer(extra.back()));
  }
  ClientOptions small = options_;
  small.pageSize = 1;
  auto paged = AzureBlob::Initialize(peer_->account, &creds_, ProviderDeps{}, small);
  ASSERT_TRUE(paged.ok());
  TcpProxy proxy("127.0.0.1", peer_->port);
  ClientOptions counted = Via(proxy);
  counted.pageSize = 1;
  auto viaProxy = AzureBlob::Initialize(peer_->account, &creds_, ProviderDeps{}, counted);
  ASSERT_TRUE(viaProxy.ok());
  auto names = (*viaProxy)->ListContainers(ctx_);
  auto whole = object_->ListContainers(ctx_);
  // The extra containers are removed before the results are asserted, because a failing ASSERT
  // would leave the test and keep them in the shared account.
  for (const std::string& c : extra) (void)peer_->DeleteContainer(c);
  ASSERT_TRUE(names.ok()) << names.error().Error();
  ASSERT_TRUE(whole.ok());
  // Other tests share the account and add or remove containers of their own
  // between the two listings: this test's containers are compared.
  std::vector<std::string> sorted = extra;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(OnlyThese(*names, extra), sorted);
  EXPECT_EQ(OnlyThese(*whole, extra), sorted);
  // Three extra containers and the fixture's own one make four; other tests may add more.
  EXPECT_GE(names->size(), 4u);

  // Validation lists the containers page by page too.
  EXPECT_TRUE((*paged)->ValidateContainer(ctx_, container_).ok());
  // The upper-case form of an existing name must be refused as well, which shows that names are
  // compared with their case.
  std::string upper = container_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const std::string& name : {upper, std::string("no-such-container")}) {
    auto v = (*paged)->ValidateContainer(ctx_, name);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.error().Is(codes::ErrInvalidCloudStorageResrcName));
    EXPECT_EQ(v.error().Message(), "Container is not found");
  }
}

// The ping lists with 180 seconds whatever time-out it is given.
TEST_F(AzureProviderTest, PingIgnoresItsTimeOut) {
  LogCapture log;
  // One nanosecond is over before any answer could arrive, so success here proves that the value
  // passed in is not the one used.
  auto ping = object_->PingWithTimeOut(ctx_, 1ns);
  ASSERT_TRUE(ping.ok()) << ping.error().Error();
  EXPECT_TRUE(*ping);
  EXPECT_TRUE(log.Has("Ping request completed"));
  // The listing itself honours its time-out.
  auto list = object_->ListContainersWithTimeOut(ctx_, 1ns);
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(list.error().Is(codes::ErrInternalError));
  // The returned error has a general message; that the deadline caused it is seen only in the log.
  EXPECT_EQ(list.error().Message(), "Error while fetching container list");
  EXPECT_TRUE(log.Has("Error while fetching container list, context deadline exceeded"))
      << log.Dump();
}

// A key the account does not have is refused by the service (Azurite says
// AuthorizationFailure, Azure AuthenticationFailed); ping and validation
// then fail with their own errors.
TEST_F(AzureProviderTest, AWrongKeyIsRefused) {
  // Well-formed Base64 of the same length as the real key: 88 characters would become 84 times A,
  // then AAA and the padding sign. It therefore passes the decoding at construction and is refused
  // only when a request is made.
  const Credentials wrong{"", std::string(peer_->key.size() - 4, 'A') + "AAA=", ""};
  auto object = AzureBlob::Initialize(peer_->account, &wrong, ProviderDeps{}, options_);
  ASSERT_TRUE(object.ok()) << object.error().Error();
  // Calling the client directly shows the service's own error, which ping and validation below
  // replace with theirs.
  auto page = (*object)->Client().ListContainers(ctx_, "");
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(IsAuthenticationError(page.error())) << page.error().Error();
  EXPECT_NE(page.error().Error().find("RESPONSE 403: 403 Forbidden"), std::string::npos);

  LogCapture log;
  auto ping = (*object)->Ping(ctx_);
  ASSERT_FALSE(ping.ok());
  EXPECT_TRUE(ping.error().Is(codes::ErrInternalError));
  EXPECT_EQ(ping.error().Message(), "Error while fetching container list");
  EXPECT_TRUE(log.Has("Ping request Failed ")) << log.Dump();
  auto valid = (*object)->ValidateContainer(ctx_, container_);
  ASSERT_FALSE(valid.ok());
  EXPECT_TRUE(valid.error().Is(codes::ErrInvalidCloudStorageResrcName));
  // A listing that fails gives this message, while one that succeeds without the name gives
  // "Container is not found". Both carry the same code, so only the message separates them.
  EXPECT_EQ(valid.error().Message(), "Container Validation failed");
  EXPECT_TRUE(log.Has("Validate Container request failed, ")) << log.Dump();
}

// Credentials are checked before anything else, and nothing is sent while a
// provider object or connector is built.
TEST_F(AzureProviderTest, ConstructorsRefuseUnusableCredentials) {
  // This proxy has nothing behind it and only counts connections; the zero at the end covers the
  // objects and connectors built with these options.
  TcpProxy proxy("127.0.0.1", 0);
  const ClientOptions options = Via(proxy);
  struct Case {
    // An absent value is passed on as a null pointer, which must be refused with the same message
    // as an empty key.
    std::optional<Credentials> creds;
    std::string want;
  };
  const std::string credentialsMessage(kInvalidCredentialsMessage);
  // The first three cases have no account key, and an access key ID alone does not replace it. The
  // other two fail in decoding, with the byte offset in the message: the hyphen at index 3 is
  // outside the standard alphabet, and a text of seven characters breaks off at offset 7, where a
  // second padding sign is due.
  const std::vector<Case> cases = {
      {std::nullopt, credentialsMessage},
      {Credentials{"", "", ""}, credentialsMessage},
      {Credentials{"an-access-key-id", "", ""}, credentialsMessage},
      {Credentials{"", "not-base64!", ""},
       "decode account key: illegal base64 data at input byte 3"},
      {Credentials{"", "YWJjZA=", ""}, "decode account key: illegal base64 data at input byte 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Credentials* creds = c.creds ? &*c.creds : nullptr;
    auto object = AzureBlob::Initialize(peer_->account, creds, ProviderDeps{}, options);
    ASSERT_FALSE(object.ok());
    // These errors are plain and carry no platform code, so the tests compare their text.
    EXPECT_TRUE(object.error().IsPlain());
    EXPECT_EQ(object.error().Error(), c.want);
    auto connector =
        AzblobConnecter::InitializeAzblobConnector(peer_->account, container_, creds, options);
    ASSERT_FALSE(connector.ok());
    EXPECT_EQ(connector.error().Error(), c.want);
    auto store = ReceiverWrapper().Initialize(peer_->account, creds);
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().Error(), c.want);
  }
  EXPECT_EQ(proxy.Accepts(), 0);
}

// Only the account name chooses the endpoint: the public Blob endpoint of
// the account, or the template of the environment.
TEST_F(AzureProviderTest, EndpointFromTheAccountNameAndTheEnvironment) {
  {
    // Removes the variable for this block, so the public endpoint is chosen even when the
    // surrounding environment names an emulator. The account need not exist, since only the
    // endpoint's text is compared.
    ScopedEnv unset(kEndpointEnv, std::nullopt);
    auto object = AzureBlob::Initialize("someaccount", &creds_, ProviderDeps{});
    ASSERT_TRUE(object.ok());
    EXPECT_EQ((*object)->Client().EndpointInUse().Base(),
              "https://someaccount.blob.core.windows.net");
    EXPECT_EQ((*object)->StorageClient().EndpointInUse().Base(),
              "https://someaccount.blob.core.windows.net");
  }
  // Has to be set before FromEnvironment reads it. The validation below then succeeds only if the
  // template reached the store.
  ScopedEnv emulator(kEndpointEnv, peer_->EndpointTemplate());
  auto store =
      ReceiverWrapper(StoreEndpoints::FromEnvironment()).Initialize(peer_->account, &creds_);
  ASSERT_TRUE(store.ok()) << store.error().Error();
  EXPECT_TRUE((*store)->ValidateContainer(ctx_, container_).ok());
}

// A try that outlives the operation's deadline ends it (the retries of
// transient answers are in the contract suite).
TEST_F(AzureProviderTest, HangingTryEndsAtTheDeadline) {
  TcpProxy proxy("127.0.0.1", peer_->port);
  proxy.Script({TcpProxy::Hang()});
  auto connector = Connector(Via(proxy));
  // The 300 ms cover the whole operation, retries included. Only the first connection hangs; were
  // the limit set for each try, a later one would reach the emulator and the error would be a
  // different one.
  platform::Status s = connector->DeleteObjectWithTimeOut(ctx_, 300ms, container_, "k");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Error(), "context deadline exceeded");
}

// No connector is registered and the default ProviderDeps offer no tier to build one from, so the
// operations must fail in the lookup. The proxy leads to the live emulator, so a request that
// slipped through would be counted.
TEST_F(AzureProviderTest, ObjectOperationsWithoutAConnectorMakeNoRequest) {
  TcpProxy proxy("127.0.0.1", peer_->port);
  auto object = AzureBlob::Initialize(peer_->account, &creds_, ProviderDeps{}, Via(proxy));
  ASSERT_TRUE(object.ok());
  LogCapture log;
  const std::string container = "no-tier-uses-this";
  const std::string containerMessage = "Error validating Container information with cloud account.";
  // Of the six operations, DeleteObjects alone speaks of a bucket instead of a container.
  const std::string bucketMessage = "Error validating Bucket information with cloud account.";
  // Turns a status into an optional error, so that operations returning a status and those
  // returning a value fit into one table; the lambdas called in place below do the same for the
  // latter.
  auto err = [](const platform::Status& s) -> std::optional<platform::ErrorT> {
    return s.ok() ? std::nullopt : std::optional(s.error());
  };
  const std::vector<std::pair<std::string, std::optional<platform::ErrorT>>> outcomes = {
      {containerMessage, err((*object)->PutObject(ctx_, kAccount, container, "k", Pattern(1, 1)))},
      {containerMessage,
       [&]() -> std::optional<platform::ErrorT> {
         auto r = (*object)->GetObject(ctx_, kAccount, container, 1, "k", "c");
         return r.ok() ? std::nullopt : std::optional(r.error());
       }()},
      {containerMessage, err((*object)->DeleteObject(ctx_, kAccount, container, "k"))},
      {bucketMessage, err((*object)->DeleteObjects(ctx_, kAccount, container, {"k"}))},
      {containerMessage,
       [&]() -> std::optional<platform::ErrorT> {
         ObjectQueue queue(kUnbounded);
         return err((*object)->ListObjects(ctx_, kAccount, container, queue));
       }()},
      {containerMessage,
       [&]() -> std::optional<platform::ErrorT> {
         auto r = (*object)->ValidateObject(ctx_, kAccount, container, "k");
         return r.ok() ? std::nullopt : std::optional(r.error());
       }()},
  };
  for (const auto& [message, e] : outcomes) {
    ASSERT_TRUE(e.has_value()) << message;
    EXPECT_TRUE(e->Is(codes::ErrInvalidCloudStorageResrcName));
    EXPECT_EQ(e->Message(), message);
    EXPECT_TRUE(e->OrigErrs().empty());
  }
  EXPECT_EQ(proxy.Accepts(), 0);
  EXPECT_TRUE(
      log.Has("ContainerName no-tier-uses-this not found in ContainerMap. Re-creating the "
              "Map now."));
  // The failed lookup leaves a map that exists but is empty, which differs from the absent value
  // of an object that has not yet looked anything up.
  EXPECT_EQ((*object)->ContainerMapKeys(), std::vector<std::string>{});
}

// The container-name check of a stored account, with collaborators that fail
// on purpose and the real constructor against the emulator.
class FakeDb : public DBops {
 public:
  // While this is unset the account lookup fails; the test fills it in to get past that step.
  std::optional<db::DbCloudAccount> account;
  platform::Result<std::vector<db::DbTier>> FindByCloudIDInTiersJournal(
      db::CloudAccountIDT) const override {
    return std::vector<db::DbTier>{};
  }
  platform::Result<db::DbCloudAccount> FindByIDInCloudAccountJournal(
      db::CloudAccountIDT) const override {
    if (!account) return platform::ErrorT(codes::ErrNoSuchEntry, "no such account");
    return *account;
  }
};

// Stands for a store that cannot be constructed, returning the kind of plain error that a
// malformed key gives.
class FailingWrapper : public AzblobWrapperInterface {
 public:
  platform::Result<std::shared_ptr<AzblobStore>> Initialize(const std::string&,
                                                            const Credentials*) const override {
    return platform::ErrorT::Plain("decode account key: illegal base64 data at input byte 0");
  }
};

// Validation reads the account, opens its key, builds the store and then asks it for the
// container. The blocks follow that order, each letting one more step succeed, so that every
// failure is seen on its own.
TEST_F(AzureProviderTest, ValidateContainerNameThroughItsCollaborators) {
  FakeDb db;
  db::DbCloudAccount account;
  account.ID = kAccount;
  account.Type = "Azure";
  account.StorageAccountName = peer_->account;
  account.SecKey = "sealed:" + peer_->key;
  account.URI = "https://ignored.example.com";
  account.Region = "ignored";
  const providers::testing::PrefixCrypt crypt;
  StoreEndpoints azurite;
  azurite.azureBlobEndpoint = peer_->EndpointTemplate();
  const ReceiverWrapper wrapper(azurite);
  const FailingWrapper failing;
  ValidateCloudStorageResrcNameInput input;
  input.ClAcID = kAccount;
  input.CloudStorageResrcName = container_;
  input.Region = "any-region-at-all";

  const std::string refused = "Error validating Container information with cloud account.";
  // One capture spans all the blocks. This works because each block looks for a text of its own,
  // which an earlier block cannot have logged.
  LogCapture log;
  {  // the account cannot be read
    platform::Status s = AzblobValidator(db, crypt, wrapper).ValidateContainerName(ctx_, input);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(codes::ErrInvalidCloudStorageResrcName));
    EXPECT_EQ(s.error().Message(), refused);
    // The failed read, like the failed decryption below, hands its cause on as an original error.
    ASSERT_EQ(s.error().OrigErrs().size(), 1u);
    EXPECT_TRUE(s.error().OrigErrs()[0].Is(codes::ErrNoSuchEntry));
    EXPECT_TRUE(log.Has("Failed to fetch Cloud Account information. Err:"));
  }
  db.account = account;
  db.account->SecKey = peer_->key;  // not sealed: does not open
  {
    platform::Status s = AzblobValidator(db, crypt, wrapper).ValidateContainerName(ctx_, input);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), refused);
    ASSERT_EQ(s.error().OrigErrs().size(), 1u);
    EXPECT_TRUE(log.Has("Failed to Decrypt SecKey information. Err:"));
  }
  // Puts the sealed key back; otherwise decryption would fail again before the wrapper is reached.
  db.account = account;
  {  // a construction failure is only logged
    platform::Status s = AzblobValidator(db, crypt, failing).ValidateContainerName(ctx_, input);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), refused);
    // Unlike the two failures above, the cause is not attached to the error, so the log is the
    // only place to find it.
    EXPECT_TRUE(s.error().OrigErrs().empty());
    EXPECT_TRUE(log.Has("Failed to Initialize Cloud Account Session. Err:decode account key"));
  }
  // The store's own verdicts pass through unchanged; the region plays no part.
  EXPECT_TRUE(AzblobValidator(db, crypt, wrapper).ValidateContainerName(ctx_, input).ok());
  EXPECT_TRUE(log.Has("Valid containername " + container_ + "."));
  input.CloudStorageResrcName = "no-such-container";
  platform::Status missing = AzblobValidator(db, crypt, wrapper).ValidateContainerName(ctx_, input);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(codes::ErrInvalidCloudStorageResrcName));
  // The store's own message arrives here, not the general refusal text of the earlier blocks.
  EXPECT_EQ(missing.error().Message(), "Container is not found");
}

}  // namespace
}  // namespace tessaline::providers::azure
