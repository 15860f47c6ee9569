// The Azure provider's connector lookup against the real database (accounts
// and tiers in MariaDB) and the real store (Azurite): an account object
// built while the store did not answer gets its connectors on first use.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/platform/error_codes.h"
#include "src/providers/azure/azure_blob.h"
#include "src/security/digest.h"
#include "tests/integration/db/mariadb_env.h"
#include "tests/integration/providers/azure_env.h"
#include "tests/integration/providers/s3_env.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::providers::azure {
namespace {

namespace codes = platform::codes;
using namespace std::chrono_literals;
using platform::Context;
using providers::testing::AzuritePeer;
using providers::testing::LogCapture;
using providers::testing::Pattern;
using providers::testing::PrefixCrypt;
using providers::testing::UniqueName;
using tessaline::testing::TcpProxy;

class AzureConnectorTest : public db::testing::MariaDBTest {
 protected:
  void SetUp() override {
    peer_ = AzuritePeer::Load();
    if (!peer_) GTEST_SKIP() << "Azurite not running (tests/peers/azurite.sh start)";
    MariaDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Exec("INSERT INTO policy_agents (id, name, host, fdn) VALUES ('agent-1', 'fs1', 'h1', 'f1')");
    Exec("INSERT INTO policy_policies (name, version, rules) VALUES ('p', 1, '{}')");
    container_ = UniqueName("tc");
    ASSERT_TRUE(peer_->CreateContainer(container_));
  }

  void TearDown() override {
    if (peer_ && !container_.empty()) (void)peer_->DeleteContainer(container_);
    MariaDBTest::TearDown();
  }

  // An Azure account whose key is sealed for PrefixCrypt; its URI and region
  // name nothing usable, since only the storage-account name counts.
  db::DbCloudAccount Account() {
    db::AddCloudAccountRequest req;
    req.Name = UniqueName("acct");
    req.Type = "Azure";
    req.URI = "https://not-used.example.com";
    req.Region = "nowhere";
    req.StorageAccountName = peer_->account;
    req.SecKey = "sealed:" + peer_->key;
    auto added = db_.AddToCloudAccount(req);
    EXPECT_TRUE(added.ok()) << added.error().Error();
    auto found = db_.FindByIDInCloudAccountJournal(added->ID);
    EXPECT_TRUE(found.ok());
    return *found;
  }

  void Tier(db::CloudAccountIDT account, const std::string& container) {
    Exec(
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
        "bucketname, region, policyid, nextrun) VALUES ('agent-1', ?, 'sec', ?, ?, 'nowhere', 1, "
        "'2024-03-01 10:00:00')",
        {"v" + std::to_string(++volumes_), static_cast<std::int64_t>(account), container});
  }

  Context ctx_;
  std::optional<AzuritePeer> peer_;
  std::string container_;
  int volumes_ = 0;
};

// The ping of a new account object fails (the store cuts every connection);
// the first PutObject on a container of one of its tiers then builds the
// connector from the account's decrypted key and stores the blob. A
// container no tier uses gets no connector.
TEST_F(AzureConnectorTest, PutObjectBuildsItsConnectorAfterAFailedPing) {
  db::DbCloudAccount account = Account();
  Tier(account.ID, container_);
  TcpProxy proxy("127.0.0.1", peer_->port);
  proxy.Script({TcpProxy::CloseAtOnce(), TcpProxy::CloseAtOnce(), TcpProxy::CloseAtOnce(),
                TcpProxy::CloseAtOnce()});
  ClientOptions options;
  options.endpointTemplate = peer_->EndpointTemplateVia(proxy.Port());
  options.retry = {4, std::make_shared<http::JitteredExponentialBackoff>(10ms, 20ms, 100ms)};
  // The object is built as the registry builds it: from the decrypted key.
  const Credentials opened{"", peer_->key, ""};
  auto object =
      AzureBlob::Initialize(account.StorageAccountName, &opened,
                            ProviderDeps{&db_, std::make_shared<PrefixCrypt>(), {}}, options);
  ASSERT_TRUE(object.ok()) << object.error().Error();
  auto ping = (*object)->PingWithTimeOut(ctx_, 180s);
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(proxy.Accepts(), 4);
  EXPECT_FALSE((*object)->ContainerMapKeys().has_value());

  LogCapture log;
  const auto data = Pattern(4096, 3);
  const std::string key = db::UUID::Random().String();
  platform::Status put = (*object)->PutObject(ctx_, account.ID, container_, key, data);
  ASSERT_TRUE(put.ok()) << put.error().Error();
  EXPECT_TRUE(log.Has("ContainerName " + container_ +
                      " not found in ContainerMap. Re-creating the Map now."));
  EXPECT_EQ((*object)->ContainerMapKeys(), std::vector<std::string>{container_});
  auto got = (*object)->GetObject(ctx_, account.ID, container_, data.size(), key, "c");
  ASSERT_TRUE(got.ok()) << got.error().Error();
  EXPECT_EQ(got->Checksum, security::Md5Base64(data));

  platform::Status elsewhere =
      (*object)->PutObject(ctx_, account.ID, "no-tier-uses-this", key, data);
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_TRUE(elsewhere.error().Is(codes::ErrInvalidCloudStorageResrcName));
  EXPECT_EQ(elsewhere.error().Message(),
            "Error validating Container information with cloud account.");
  EXPECT_EQ((*object)->ContainerMapKeys(), std::vector<std::string>{container_});
}

// The container-name check with the service's collaborators: the stored
// account read from the database, its key opened, the real constructor.
TEST_F(AzureConnectorTest, ValidateContainerNameWithTheServicesCollaborators) {
  db::DbCloudAccount account = Account();
  ValidateCloudStorageResrcNameInput input;
  input.ClAcID = account.ID;
  input.ClAcType = "Azure";
  input.CloudStorageResrcName = container_;
  input.Region = "eu-west-1";
  ProviderDeps deps{&db_, std::make_shared<PrefixCrypt>(), {}};
  deps.endpoints.azureBlobEndpoint = peer_->EndpointTemplate();
  EXPECT_TRUE(ValidateContainerName(ctx_, input, deps).ok());
  input.ClAcID = account.ID + 1000;
  platform::Status unknown = ValidateContainerName(ctx_, input, deps);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(codes::ErrInvalidCloudStorageResrcName));
  EXPECT_EQ(unknown.error().OrigErrs().size(), 1u);
}

}  // namespace
}  // namespace tessaline::providers::azure
