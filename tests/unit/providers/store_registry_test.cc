#include "src/providers/store_registry.h"

#include <gtest/gtest.h>

#include <string>

#include "src/providers/registry.h"

namespace tessaline::providers {
namespace {

using platform::ErrorT;
using platform::Result;

// Every stored type and the store it is built as; types are compared
// exactly, and a type no store lists is served by the store for the others.
TEST(StoreRegistryTest, AccountTypesChooseTheirStore) {
  struct Case {
    std::string_view type;
    bool listed;
    ProviderKind kind;
  };
  const Case cases[] = {
      {"AWSS3", true, ProviderKind::kS3},        {"S3OTH", true, ProviderKind::kS3},
      {"Azure", true, ProviderKind::kAzureBlob}, {"GCS", true, ProviderKind::kGCS},
      {"azure", false, ProviderKind::kGCS},      {"awss3", false, ProviderKind::kGCS},
      {"", false, ProviderKind::kGCS},           {"S3", false, ProviderKind::kGCS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    const StoreDescriptor* listed = FindStoreForType(c.type);
    EXPECT_EQ(listed != nullptr, c.listed);
    if (listed != nullptr) {
      EXPECT_EQ(listed->kind, c.kind);
    }
    const StoreDescriptor* chosen = StoreForAccountType(c.type);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->kind, c.kind);
    EXPECT_EQ(KindOfAccountType(c.type), c.kind);
  }
}

TEST(StoreRegistryTest, KindsFindTheirDescriptorAndUnknownKindsNone) {
  struct Case {
    ProviderKind kind;
    std::string_view logName;
    std::string_view logTag;
    SealedField sealed;
  };
  const Case cases[] = {
      {ProviderKind::kS3, "AmazonS3", "S3OPERATION", SealedField::kSecKey},
      {ProviderKind::kAzureBlob, "Microsoft Azure", "AZUREOPERATION", SealedField::kSecKey},
      {ProviderKind::kGCS, "Google Cloud Platform", "GCSOPERATION",
       SealedField::kServiceAccountInfo},
  };
  for (const Case& c : cases) {
    const StoreDescriptor* d = FindStore(c.kind);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->logName, c.logName);
    EXPECT_EQ(ProviderLogName(c.kind), c.logName);
    EXPECT_EQ(d->logTag, c.logTag);
    EXPECT_EQ(d->sealedSecret, c.sealed);
    EXPECT_TRUE(d->open && d->addTierConnector && d->validateName && d->readEndpoints);
  }
  EXPECT_EQ(FindStore(static_cast<ProviderKind>(2)), nullptr);
  EXPECT_EQ(ProviderLogName(static_cast<ProviderKind>(2)), "unknown");
}

TEST(StoreRegistryTest, ContainerListingRulesPerStore) {
  EXPECT_EQ(FindStore(ProviderKind::kS3)->listing.timeOut, std::chrono::seconds(15));
  EXPECT_EQ(FindStore(ProviderKind::kAzureBlob)->listing.timeOut, std::chrono::seconds(15));
  EXPECT_EQ(FindStore(ProviderKind::kGCS)->listing.timeOut, std::chrono::seconds(180));
  EXPECT_TRUE(FindStore(ProviderKind::kAzureBlob)->listing.checksAccountName);
  EXPECT_FALSE(FindStore(ProviderKind::kS3)->listing.checksAccountName);
}

// Opens the sealed text unchanged, so that a store sees what was stored.
class PassThroughCrypt : public security::CryptOps {
 public:
  Result<std::string> DecryptWithORVEncKeyStr(std::string_view text) const override {
    return std::string(text);
  }
};

constexpr auto kFourthKind = static_cast<ProviderKind>(16);

// A fourth store, registered as a store folder would register itself: its
// `open` refuses with the settings it was given, so that a test sees which
// store was chosen and what it was handed.
StoreDescriptor FourthStore() {
  StoreDescriptor d;
  d.kind = kFourthKind;
  d.accountTypes = {"MEM"};
  d.logName = "Memory";
  d.logTag = "MEMOPERATION";
  d.sealedSecret = SealedField::kServiceAccountInfo;
  d.open = [](const StoreSettings& s, const ProviderDeps&) -> Result<std::shared_ptr<ObjectStore>> {
    return ErrorT::Plain("memory store opened with [" + s.ServiceAccountInfo + "] [" +
                         s.credentials.SecretKey + "]");
  };
  d.addTierConnector = [](ObjectStore&, const db::DbCloudAccount&, const db::DbTier&,
                          const StoreSettings&, const ProviderDeps&) {};
  d.validateName = [](const platform::Context&, const ValidateCloudStorageResrcNameInput& in,
                      const ProviderDeps&) -> platform::Status {
    return ErrorT::Plain("memory store validates " + in.CloudStorageResrcName);
  };
  return d;
}

class FourthStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(RegisterStore(FourthStore()).ok()); }
};

TEST_F(FourthStoreTest, RegisteredStoreIsChosenByItsTypeAndKind) {
  const StoreDescriptor* d = FindStoreForType("MEM");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kind, kFourthKind);
  EXPECT_EQ(FindStore(kFourthKind), d);
  EXPECT_EQ(AccountTypes().back(), "MEM");
  // The built-in stores keep their order in front of it.
  const std::vector<std::string_view> types = AccountTypes();
  ASSERT_EQ(types.size(), 5u);
  EXPECT_EQ(types[0], "AWSS3");
  EXPECT_EQ(types[2], "Azure");
  EXPECT_EQ(types[3], "GCS");

  ProviderDeps deps;
  deps.crypt = std::make_shared<PassThroughCrypt>();
  db::DbCloudAccount account;
  account.Type = "MEM";
  account.SecKey = "not this one";
  account.ServiceAccountInfo = "sealed key file";
  Result<CloudProvider> provider = GetCloudProvider(platform::Context(), account, deps);
  ASSERT_FALSE(provider.ok());
  EXPECT_EQ(provider.error().Error(), "memory store opened with [sealed key file] []");

  StoreSettings settings;
  settings.ServiceAccountInfo = "given";
  EXPECT_EQ(NewObjectStore(kFourthKind, settings, deps).error().Error(),
            "memory store opened with [given] []");
  ValidateCloudStorageResrcNameInput in;
  in.CloudStorageResrcName = "box";
  EXPECT_EQ(ValidateContainerName(platform::Context(), kFourthKind, in, deps).error().Error(),
            "memory store validates box");
}

TEST_F(FourthStoreTest, DeletionAsksOnlyForListedTypes) {
  db::DbCloudAccount account;
  account.Type = "MEM";
  platform::Status s = CanDeleteFromCloud(nullptr, 7, account);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "No Memory provider object for cloud account 7");
  account.Type = "unlisted";
  EXPECT_TRUE(CanDeleteFromCloud(nullptr, 7, account).ok());
}

TEST_F(FourthStoreTest, ConflictingRegistrationsAreRefused) {
  StoreDescriptor sameKind = FourthStore();
  sameKind.accountTypes = {"OTHER"};
  EXPECT_FALSE(RegisterStore(sameKind).ok());

  StoreDescriptor sameType = FourthStore();
  sameType.kind = static_cast<ProviderKind>(32);
  sameType.accountTypes = {"AWSS3"};
  EXPECT_FALSE(RegisterStore(sameType).ok());

  StoreDescriptor secondCatchAll = FourthStore();
  secondCatchAll.kind = static_cast<ProviderKind>(32);
  secondCatchAll.accountTypes = {"OTHER"};
  secondCatchAll.servesOtherTypes = true;
  EXPECT_FALSE(RegisterStore(secondCatchAll).ok());

  // None of the refused ones was added.
  EXPECT_EQ(FindStore(static_cast<ProviderKind>(32)), nullptr);
  EXPECT_EQ(FindStoreForType("OTHER"), nullptr);
  EXPECT_EQ(StoreForAccountType("OTHER")->kind, ProviderKind::kGCS);
}

}  // namespace
}  // namespace tessaline::providers
