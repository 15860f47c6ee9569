// The provider registry against the real database (accounts and tiers in
// MariaDB) and the real store (versitygw).

#include "src/providers/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "src/platform/error_codes.h"
#include "src/providers/s3/errors.h"
#include "src/providers/s3/s3_object.h"
#include "tests/integration/db/mariadb_env.h"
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
using platform::Result;
using providers::testing::LogCapture;
using providers::testing::Pattern;
using providers::testing::PrefixCrypt;
using providers::testing::S3Peer;
using providers::testing::UniqueName;
using tessaline::testing::HttpAnswer;
using tessaline::testing::TcpProxy;

// Fixture that pairs the database with two buckets made for the test on the S3 peer. SetUp stores
// the agent and policy rows that tiers point at; Account() and Tier() add rows on top, and a test
// hands the account with deps_ to GetCloudProvider. admin_ reaches the store with its own plain
// credentials, so the buckets can be made and removed without a stored account.
class RegistryTest : public db::testing::MariaDBTest {
 protected:
  void SetUp() override {
    // The peer is looked up before the base class sets up, so a machine without it skips the test
    // without database work.
    s3_ = S3Peer::Load();
    if (!s3_) GTEST_SKIP() << "S3 peer not running (tests/peers/s3.sh start)";
    MariaDBTest::SetUp();
    // A skip or fatal failure in the base SetUp leaves only that function. Without this check the
    // inserts below would run against a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // deps_ borrows db_ by pointer. The GCS and Azure tests also fill in deps_.endpoints, and must
    // do so before they build a provider.
    deps_ = ProviderDeps{&db_, std::make_shared<PrefixCrypt>(), {}};
    Exec("INSERT INTO policy_agents (id, name, host, fdn) VALUES ('agent-1', 'fs1', 'h1', 'f1')");
    // Tier() writes policyid 1 as a constant, so it counts on this row having received that id.
    Exec("INSERT INTO policy_policies (name, version, rules) VALUES ('p', 1, '{}')");
    bucketA_ = UniqueName("ra");
    bucketB_ = UniqueName("rb");
    const Credentials creds = s3_->Creds();
    // Made with empty dependencies: this client gets its keys directly and needs neither the
    // database nor PrefixCrypt.
    admin_ = *s3::S3Object::Initialize(s3_->endpoint, s3_->region, &creds, ProviderDeps{});
    for (const std::string& b : {bucketA_, bucketB_}) {
      ASSERT_TRUE(admin_->CreateBucket(ctx_, b, s3_->region).ok());
    }
  }

  void TearDown() override {
    // gtest calls TearDown even after SetUp skipped or stopped early, and admin_ is still null
    // then.
    if (admin_) {
      // The results are dropped, so a delete that fails leaves the test's verdict as it was.
      for (const std::string& b : {bucketA_, bucketB_}) (void)admin_->DeleteBuckets(ctx_, b);
    }
    MariaDBTest::TearDown();
  }

  // An account on the store (or on `uri`), with its secret sealed for PrefixCrypt.
  db::DbCloudAccount Account(const std::string& type, std::optional<std::string> uri = {},
                             std::string sealed = "") {
    db::AddCloudAccountRequest req;
    req.Name = UniqueName("acct");
    req.Type = type;
    // Only nullopt falls back to the S3 peer. An empty string is kept, which is how the Azure
    // tests store an account without a URI.
    req.URI = uri.value_or(s3_->endpoint);
    req.Region = s3_->region;
    req.SecKeyID = s3_->accessKey;
    // An empty `sealed` stands for the peer's own key. To store an empty secret, pass "sealed:",
    // which opens to ""; to store one that does not open, pass text without that prefix.
    req.SecKey = sealed.empty() ? "sealed:" + s3_->secretKey : sealed;
    auto added = db_.AddToCloudAccount(req);
    EXPECT_TRUE(added.ok()) << added.error().Error();
    // The account is read back, so tests work with what the database returns. The result is a
    // copy: changing its fields later does not change the row.
    auto found = db_.FindByIDInCloudAccountJournal(added->ID);
    EXPECT_TRUE(found.ok());
    return *found;
  }

  // Links a container to the account by inserting the tier row directly. Each call takes a new
  // volume name (v1, v2, ...), so one account can have several tiers on the same bucket.
  void Tier(db::CloudAccountIDT account, const std::string& bucket) {
    Exec(
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
        "bucketname, region, policyid, nextrun) VALUES ('agent-1', ?, 'sec', ?, ?, ?, 1, "
        "'2024-03-01 10:00:00')",
        {"v" + std::to_string(++volumes_), static_cast<std::int64_t>(account), bucket,
         s3_->region});
  }

  // Shared by the GCS and Azure tests. A failed ASSERT in it returns from this function only, so
  // callers make it their last step.
  void CheckStore(const db::DbCloudAccount& account, ProviderKind kind);

  Context ctx_;
  std::optional<S3Peer> s3_;
  ProviderDeps deps_;
  std::shared_ptr<s3::S3Object> admin_;
  std::string bucketA_;
  std::string bucketB_;
  // Raised before use, so the first tier gets v1. gtest builds a new fixture for each test, which
  // restarts the count.
  int volumes_ = 0;
};

// Three tiers name two buckets, so the map must end up with two keys: tiers on the same container
// share its connector. Both type names must lead to the same kind of provider.
TEST_F(RegistryTest, S3AccountsGetOneConnectorPerTierContainer) {
  for (const char* type : {"AWSS3", "S3OTH"}) {
    SCOPED_TRACE(type);
    db::DbCloudAccount account = Account(type);
    Tier(account.ID, bucketA_);
    Tier(account.ID, bucketA_);
    Tier(account.ID, bucketB_);
    auto provider = GetCloudProvider(ctx_, account, deps_);
    ASSERT_TRUE(provider.ok()) << provider.error().Error();
    EXPECT_EQ(provider->Kind(), ProviderKind::kS3);
    // Fatal, because the lines below call through this pointer. The accessors for the other kinds
    // return null.
    ASSERT_NE(provider->S3(), nullptr);
    EXPECT_EQ(provider->Azure(), nullptr);
    EXPECT_EQ(provider->Gcs(), nullptr);
    auto keys = provider->S3()->BucketMapKeys();
    // An empty optional means that no map has been built, which differs from a map without keys.
    ASSERT_TRUE(keys.has_value());
    std::vector<std::string> want = {bucketA_, bucketB_};
    // Comparing vectors takes order into account, so the expected names are put in the sorted
    // order in which the keys are returned.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(*keys, want);

    // Stored and fetched through the provider-neutral interface.
    const auto data = Pattern(2048, 5);
    // DeleteFromCloud takes a UUID, not a string, so the key has to be the text of one and is
    // parsed back below.
    const std::string key = db::UUID::Random().String();
    ASSERT_TRUE(provider->Interf().PutObject(ctx_, account.ID, bucketB_, key, data).ok());
    auto got = provider->Interf().GetObject(ctx_, account.ID, bucketB_, data.size(), key, "c");
    ASSERT_TRUE(got.ok()) << got.error().Error();
    EXPECT_EQ(got->BufPtr.size(), data.size());
    ASSERT_TRUE(
        DeleteFromCloud(ctx_, &*provider, account.ID, bucketB_, account, *db::UUID::Parse(key))
            .ok());
    // Besides proving the delete, this shows that the bucket no longer holds the object; S3
    // removes only empty buckets, which matters to TearDown.
    EXPECT_EQ(provider->S3()->IsObjectExists(ctx_, account.ID, bucketB_, key).text, "NotFound");
  }
}

// A store that does not answer the ping still gets its provider object; the
// first operation on a container then builds the connector from the tiers.
TEST_F(RegistryTest, UnreachableStoreGetsConnectorsOnFirstUse) {
  TcpProxy proxy("127.0.0.1", s3_->port);
  // Four cuts use up the four tries a request gets, so the ping fails for good. With the script
  // spent, the proxy passes later connections on to the store, and the PutObject below can
  // succeed.
  proxy.Script({TcpProxy::CloseAtOnce(), TcpProxy::CloseAtOnce(), TcpProxy::CloseAtOnce(),
                TcpProxy::CloseAtOnce()});
  db::DbCloudAccount account = Account("AWSS3", proxy.Url());
  Tier(account.ID, bucketA_);
  auto provider = GetCloudProvider(ctx_, account, deps_);
  ASSERT_TRUE(provider.ok()) << provider.error().Error();
  EXPECT_FALSE(provider->S3()->BucketMapKeys().has_value());

  // Started after the provider is built, so the message looked for below can only come from the
  // PutObject.
  LogCapture log;
  const auto data = Pattern(100, 1);
  platform::Status put = provider->Interf().PutObject(ctx_, account.ID, bucketA_, "k1", data);
  ASSERT_TRUE(put.ok()) << put.error().Error();
  EXPECT_TRUE(
      log.Has("BucketName " + bucketA_ + " not found in BucketMap. Re-creating the Map now."));
  EXPECT_EQ(*provider->S3()->BucketMapKeys(), std::vector<std::string>{bucketA_});
  // A container no tier uses stays out of the map, and is looked up again each time.
  for (int i = 0; i < 2; ++i) {
    // bucketB_ does exist on the store, so the refusal comes from the missing tier row and not
    // from the store.
    platform::Status s = provider->Interf().PutObject(ctx_, account.ID, bucketB_, "k", data);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(codes::ErrInvalidCloudStorageResrcName));
  }
  EXPECT_EQ(*provider->S3()->BucketMapKeys(), std::vector<std::string>{bucketA_});
  (void)provider->S3()->DeleteObject(ctx_, account.ID, bucketA_, "k1");
}

// Each account breaks a different step of building a provider: opening the secret, checking the
// credentials, or constructing the client.
TEST_F(RegistryTest, BuildFailuresReturnNoProvider) {
  struct Case {
    const char* name;
    db::DbCloudAccount account;
    const char* text;
  };
  // Only the copy in memory loses its key id. That is enough, because GetCloudProvider is handed
  // the struct.
  db::DbCloudAccount noKey = Account("AWSS3");
  noKey.SecKeyID = "";
  // PrefixCrypt rejects "garbage" for lack of its prefix, while "sealed:" opens to an empty string
  // and fails only at the credentials check.
  const Case cases[] = {
      {"secret does not open", Account("AWSS3", std::nullopt, "garbage"),
       "ErrInternalError: Failed to decrypt the cred"},
      {"no access key id", noKey,
       "Invalid Cloud Account credentials. Neither Access Key ID or Secret Key can't be NIL or "
       "Empty"},
      {"empty secret", Account("S3OTH", std::nullopt, "sealed:"),
       "Invalid Cloud Account credentials. Neither Access Key ID or Secret Key can't be NIL or "
       "Empty"},
  };
  for (const Case& c : cases) {
    auto provider = GetCloudProvider(ctx_, c.account, deps_);
    ASSERT_FALSE(provider.ok()) << c.name;
    EXPECT_EQ(provider.error().Error(), c.text) << c.name;
  }
  // GCS, and every unknown type, which counts as GCS: a stored key file that
  // is not one fails the GCS constructor.
  for (const char* type : {"GCS", "gcs", ""}) {
    // Stored as an S3 account and retyped in memory, so the odd type names never have to go
    // through the database.
    db::DbCloudAccount account = Account("AWSS3");
    account.Type = type;
    // This opens to valid JSON that holds nothing but its type, so the failure comes from reading
    // the key file and not from decryption.
    account.ServiceAccountInfo = "sealed:{\"type\": \"service_account\"}";
    auto provider = GetCloudProvider(ctx_, account, deps_);
    ASSERT_FALSE(provider.ok()) << type;
    EXPECT_NE(provider.error().Error().find("unusable service account key file"), std::string::npos)
        << provider.error().Error();
  }
  // An Azure account whose shared key is not Base64: the client's error.
  db::DbCloudAccount azure = Account("Azure", "", "sealed:not base64!");
  // The secret opens to "not base64!", whose space and exclamation mark are outside the Base64
  // alphabet, so decoding the key fails.
  azure.StorageAccountName = "acct";
  auto provider = GetCloudProvider(ctx_, azure, deps_);
  ASSERT_FALSE(provider.ok());
  EXPECT_NE(provider.error().Error().find("decode account key"), std::string::npos)
      << provider.error().Error();
}

// GCS and Azure accounts on their emulators: one provider object for every
// store operation, connectors for the tiers, and deletion through the
// registry. `account` is stored with its secret; the endpoint settings point
// at the emulator.
void RegistryTest::CheckStore(const db::DbCloudAccount& account, ProviderKind kind) {
  // TearDown removes only bucketA_ and bucketB_, so this function deletes its own container at the
  // end.
  const std::string bucket = UniqueName("rg");
  // Built while no tier names the bucket, so the provider starts without a connector for it.
  auto provider = GetCloudProvider(ctx_, account, deps_);
  ASSERT_TRUE(provider.ok()) << provider.error().Error();
  EXPECT_EQ(provider->Kind(), kind);
  ObjectStore& store = provider->Store();
  ASSERT_TRUE(store.CreateContainer(ctx_, bucket, "").ok());
  auto listed = store.ListContainersWithTimeOut(ctx_, 30s);
  ASSERT_TRUE(listed.ok()) << listed.error().Error();
  // Looks for the one name instead of comparing the whole listing, which may hold containers of
  // other tests.
  EXPECT_NE(std::find(listed->begin(), listed->end(), bucket), listed->end());
  Result<bool> valid = store.ValidateContainer(ctx_, bucket, "");
  ASSERT_TRUE(valid.ok()) << valid.error().Error();
  EXPECT_TRUE(*valid);

  // A tier made after the provider: its connector is built on first use.
  Tier(account.ID, bucket);
  const db::UUID id = db::UUID::Random();
  const std::vector<std::uint8_t> data = Pattern(4096, 3);
  ASSERT_TRUE(store.PutObject(ctx_, account.ID, bucket, id.String(), data).ok());
  EXPECT_EQ(store.IsObjectExists(ctx_, account.ID, bucket, id.String()).text, "Found");

  // The S3 account's provider cannot delete this account's objects.
  db::DbCloudAccount s3Account = Account("AWSS3");
  auto s3Provider = GetCloudProvider(ctx_, s3Account, deps_);
  ASSERT_TRUE(s3Provider.ok());
  // The account's type asks for GCS or Azure but the provider is an S3 one, so the call must fail.
  // The check after it shows that the object was not touched.
  EXPECT_FALSE(DeleteFromCloud(ctx_, &*s3Provider, account.ID, bucket, account, id).ok());
  EXPECT_EQ(store.IsObjectExists(ctx_, account.ID, bucket, id.String()).text, "Found");

  ASSERT_TRUE(DeleteFromCloud(ctx_, &*provider, account.ID, bucket, account, id).ok());
  EXPECT_EQ(store.IsObjectExists(ctx_, account.ID, bucket, id.String()).text, "NotFound");
  // Comes after the object is deleted, since GCS refuses to remove a bucket that still has
  // objects.
  EXPECT_TRUE(store.DeleteContainer(ctx_, bucket).ok());
}

TEST_F(RegistryTest, GcsAccountsServeEveryStoreOperation) {
  std::optional<testing::GcsPeer> gcs = testing::GcsPeer::Load();
  // The fixture already needs the S3 peer, so this test runs only when both peers are up.
  if (!gcs) GTEST_SKIP() << "GCS peer not running (tests/peers/gcs.sh start)";
  // Must be set before CheckStore, which builds the provider from deps_.
  deps_.endpoints.gcsEmulatorHost = gcs->endpoint;
  db::DbCloudAccount account = Account("GCS");
  // The struct and the row both need the key file: GetCloudProvider reads the struct, and the
  // connector that CheckStore triggers later reads the row.
  account.ServiceAccountInfo =
      "sealed:" +
      testing::KeyFile(testing::TestKey::Generate(), gcs->project, "http://127.0.0.1:9/token");
  // Connectors made later read the key file from the stored account.
  Exec("UPDATE policy_cloudaccounts SET serviceAccountInfo = ? WHERE id = ?",
       {db::Bytes{account.ServiceAccountInfo}, static_cast<std::int64_t>(account.ID)});
  CheckStore(account, ProviderKind::kGCS);
}

TEST_F(RegistryTest, AzureAccountsServeEveryStoreOperation) {
  std::optional<testing::AzuritePeer> azurite = testing::AzuritePeer::Load();
  if (!azurite) GTEST_SKIP() << "Azurite not running (tests/peers/azurite.sh start)";
  deps_.endpoints.azureBlobEndpoint = azurite->EndpointTemplate();
  db::DbCloudAccount account = Account("Azure", "", "sealed:" + azurite->key);
  // Account() does not store this name, so it goes into the struct for GetCloudProvider and into
  // the row for the connector built on first use.
  account.StorageAccountName = azurite->account;
  Exec("UPDATE policy_cloudaccounts SET storageaccountname = ? WHERE id = ?",
       {azurite->account, static_cast<std::int64_t>(account.ID)});
  CheckStore(account, ProviderKind::kAzureBlob);
}

TEST_F(RegistryTest, DeleteFromCloudChoosesByTypeAndWarnsOnFailure) {
  db::DbCloudAccount account = Account("AWSS3");
  Tier(account.ID, bucketA_);
  auto provider = GetCloudProvider(ctx_, account, deps_);
  ASSERT_TRUE(provider.ok());
  const db::UUID id = db::UUID::Random();

  // A container the store does not have: the store's error, and the warning.
  const std::string missing = UniqueName("gone");
  const Credentials creds = s3_->Creds();
  // No tier names this container, so the usual lookup would refuse it before any request was sent.
  // Adding the connector by hand lets the delete reach the store, which answers NoSuchBucket.
  provider->S3()->AddConnector(missing, *s3::S3Connecter::InitializeS3Connector(
                                            s3_->endpoint, s3_->region, missing, &creds, {}));
  LogCapture log;
  platform::Status s = DeleteFromCloud(ctx_, &*provider, account.ID, missing, account, id);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s3::StoreErrorCode(s.error()), "NoSuchBucket");
  EXPECT_TRUE(
      log.Has("level=\"warning\" msg=\"Deleting object from AWS cloud store failed. "
              "Deleting object(" +
              id.String() + ") from AWS cloud bucket(" + missing + ") failed, Err: NoSuchBucket"))
      << log.Dump();
  EXPECT_TRUE(log.Has("operation=\"READ\"")) << log.Dump();

  // Unknown types are left alone; a missing or mismatched provider is refused.
  db::DbCloudAccount other = account;
  // DeleteFromCloud matches type names exactly: "gcs" selects no store and the call succeeds
  // without one, even with a null provider. GetCloudProvider differs, as it takes the same name
  // for GCS.
  other.Type = "gcs";
  EXPECT_TRUE(DeleteFromCloud(ctx_, &*provider, account.ID, bucketA_, other, id).ok());
  EXPECT_TRUE(DeleteFromCloud(ctx_, nullptr, account.ID, bucketA_, other, id).ok());
  platform::Status none = DeleteFromCloud(ctx_, nullptr, account.ID, bucketA_, account, id);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(codes::ErrInternalError));
  // These spellings do select a store, but an S3 provider has no Azure or GCS part to delete with.
  for (const char* type : {"Azure", "GCS"}) {
    db::DbCloudAccount mismatched = account;
    mismatched.Type = type;
    platform::Status m = DeleteFromCloud(ctx_, &*provider, account.ID, bucketA_, mismatched, id);
    ASSERT_FALSE(m.ok()) << type;
    EXPECT_TRUE(m.error().Is(codes::ErrInternalError)) << type;
  }
}

// The account is fetched from the database by the id in the input, so the cases below vary either
// the input or the stored row it points to.
TEST_F(RegistryTest, ValidateBucketNameAgainstTheStoredAccount) {
  db::DbCloudAccount account = Account("AWSS3");
  ValidateCloudStorageResrcNameInput in{account.Name, "AWSS3", account.ID, bucketA_, s3_->region};
  LogCapture log;
  platform::Status ok = s3::ValidateBucketName(ctx_, in, deps_);
  ASSERT_TRUE(ok.ok()) << ok.error().Error();
  EXPECT_TRUE(log.Has("Valid bucketname " + bucketA_ + "."));

  // Each refused case starts from a copy of the valid input, so the fields it changes are the only
  // possible cause.
  ValidateCloudStorageResrcNameInput absent = in;
  absent.CloudStorageResrcName = UniqueName("none");
  platform::Status notFound = s3::ValidateBucketName(ctx_, absent, deps_);
  ASSERT_FALSE(notFound.ok());
  EXPECT_EQ(notFound.error().Message(), "Bucket is not found");

  ValidateCloudStorageResrcNameInput noAccount = in;
  // An id far past the one just issued, so the lookup finds no row.
  noAccount.ClAcID = account.ID + 1000;
  platform::Status unknown = s3::ValidateBucketName(ctx_, noAccount, deps_);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(codes::ErrInvalidCloudStorageResrcName));
  EXPECT_EQ(unknown.error().Message(), "Error validating Bucket information with cloud account.");
  // The outer error has a general message; the lookup failure itself is kept as its one original
  // error.
  EXPECT_EQ(unknown.error().OrigErrs().size(), 1u);
  EXPECT_TRUE(log.Has("Failed to fetch Cloud Account information. Err:"));

  db::DbCloudAccount sealedBadly = Account("AWSS3", std::nullopt, "garbage");
  ValidateCloudStorageResrcNameInput badSecret = in;
  badSecret.ClAcID = sealedBadly.ID;
  platform::Status secret = s3::ValidateBucketName(ctx_, badSecret, deps_);
  ASSERT_FALSE(secret.ok());
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(secret.error().OrigErrs().size(), 1u);
  EXPECT_EQ(secret.error().OrigErrs()[0].Message(), "Failed to decrypt the cred");
  EXPECT_TRUE(log.Has("Failed to Decrypt SecKey information. Err:"));

  // A bucket in another region than the input's: refused without causes.
  TcpProxy proxy("127.0.0.1", 0);
  // The answers are played in order and must match the order of the requests: first the bucket
  // listing, which has to contain bucketA_, then the bucket's location.
  proxy.Script(
      {TcpProxy::Canned(HttpAnswer(200, {},
                                   "<ListAllMyBucketsResult><Buckets><Bucket><Name>" + bucketA_ +
                                       "</Name></Bucket></Buckets></ListAllMyBucketsResult>")),
       TcpProxy::Canned(
           HttpAnswer(200, {}, "<LocationConstraint>eu-west-1</LocationConstraint>"))});
  db::DbCloudAccount remote = Account("AWSS3", proxy.Url());
  ValidateCloudStorageResrcNameInput elsewhere = in;
  elsewhere.ClAcID = remote.ID;
  // The bucket is found, but the scripted location eu-west-1 does not match this region.
  elsewhere.Region = "us-west-2";
  platform::Status region = s3::ValidateBucketName(ctx_, elsewhere, deps_);
  ASSERT_FALSE(region.ok());
  EXPECT_TRUE(region.error().Is(codes::ErrInvalidCloudStorageResrcName));
  // Both store calls succeeded, so there is no underlying error to attach.
  EXPECT_TRUE(region.error().OrigErrs().empty());
}

}  // namespace
}  // namespace tessaline::providers
