// The memory store's rules where the stores differ (the kind it stands for
// decides), and the fault wrapper's faults. What the memory store shares with
// every store is in the contract suite (tests/integration/providers).

#include "src/providers/memory/memory_store.h"

#include <gtest/gtest.h>

#include <chrono>

#include "src/platform/error_codes.h"
#include "src/security/digest.h"
#include "tests/support/faulty_store.h"

namespace tessaline::providers::memory {
namespace {

namespace codes = platform::codes;
using namespace std::chrono_literals;
using platform::Context;
using tessaline::testing::FaultyStore;
using tessaline::testing::NotFoundError;
using tessaline::testing::TransientError;
using Op = FaultyStore::Op;

constexpr CloudAccountIDT kAccount = 1;
const std::vector<std::uint8_t> kBytes = {1, 2, 3, 4};

// Makes a store that already holds container "c" in eu-west-1. The check is an EXPECT because
// gtest's ASSERT macros return without a value and do not compile in a function that returns one.
std::shared_ptr<MemoryStore> NewStore(ProviderKind kind) {
  auto store = std::make_shared<MemoryStore>(MemoryStoreOptions{.kind = kind});
  EXPECT_TRUE(store->CreateContainer(Context(), "c", "eu-west-1").ok());
  return store;
}

TEST(MemoryStoreTest, FollowsTheKindItStandsForWhereStoresDiffer) {
  struct Case {
    ProviderKind kind;
    bool plainDownloads;        // an object without checksum metadata
    bool absentDeletesSucceed;  // and a batch goes on past an absent key
    const char* missingContainer;
    bool otherRegionValid;
  };
  // GCS alone hands out an object that has no checksum, and S3 alone treats deleting an absent key
  // as success and ties a container to its region.
  const Case cases[] = {
      {ProviderKind::kS3, false, true, "Bucket is not found", false},
      {ProviderKind::kGCS, true, false, "Container is not found", true},
      {ProviderKind::kAzureBlob, false, false, "Container is not found", true},
  };
  const Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    auto store = NewStore(c.kind);
    EXPECT_EQ(store->Kind(), c.kind);

    // PutRaw with no checksum creates the state under test; PutObject would have stored an MD5
    // with the object.
    store->PutRaw("c", "plain", kBytes, std::nullopt);
    auto plain = store->GetObject(ctx, kAccount, "c", 4, "plain", "chunk");
    ASSERT_EQ(plain.ok(), c.plainDownloads);
    if (plain.ok()) {
      // Checksum is what was stored with the object, here nothing, while BodyMD5 is computed from
      // the bytes returned.
      EXPECT_EQ(plain->Checksum, "");
      EXPECT_EQ(plain->BodyMD5, security::Md5Base64(kBytes));
    } else {
      EXPECT_EQ(plain.error().Error(),
                "Error fetching the object with key [ plain ] from cloud store");
    }

    EXPECT_EQ(store->DeleteObject(ctx, kAccount, "c", "never-was").ok(), c.absentDeletesSucceed);
    ASSERT_TRUE(store->PutObject(ctx, kAccount, "c", "a", kBytes).ok());
    ASSERT_TRUE(store->PutObject(ctx, kAccount, "c", "z", kBytes).ok());
    // The absent key sits in the middle on purpose. "a" is deleted for every kind; S3 then goes on
    // and removes "z", while the others stop at "never-was" and leave "z" stored.
    platform::Status batch = store->DeleteObjects(ctx, kAccount, "c", {"a", "never-was", "z"});
    EXPECT_EQ(batch.ok(), c.absentDeletesSucceed);
    if (!batch.ok()) {
      EXPECT_TRUE(batch.error().Is(kErrNotFound));
    }
    EXPECT_FALSE(store->Stored("c", "a"));
    EXPECT_EQ(store->Stored("c", "z").has_value(), !c.absentDeletesSucceed);

    // Container names are case-sensitive: "C" is missing although "c" exists.
    auto missing = store->ValidateContainer(ctx, "C", "eu-west-1");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().Is(codes::ErrInvalidCloudStorageResrcName));
    EXPECT_EQ(missing.error().Message(), c.missingContainer);
    EXPECT_TRUE(*store->ValidateContainer(ctx, "c", "eu-west-1"));
    // A wrong region is not an error: for S3 the call succeeds and the result holds false, unlike
    // the missing container above.
    EXPECT_EQ(*store->ValidateContainer(ctx, "c", "us-east-1"), c.otherRegionValid);
  }
}

TEST(MemoryStoreTest, DigestsAndContainerErrors) {
  auto store = NewStore(ProviderKind::kS3);
  const Context ctx;
  ASSERT_TRUE(store->PutObject(ctx, kAccount, "c", "k", kBytes).ok());
  auto got = store->GetObject(ctx, kAccount, "c", 4, "k", "chunk", BodyDigests::kMd5AndSha256);
  ASSERT_TRUE(got.ok()) << got.error().Error();
  EXPECT_EQ(got->BodySHA256, security::Sha256Hex(kBytes));
  // No digest was passed to PutObject, so the store worked out this checksum from the bytes.
  EXPECT_EQ(store->Stored("c", "k")->checksum, security::Md5Base64(kBytes));

  EXPECT_TRUE(store->PutObject(ctx, kAccount, "nope", "k", kBytes).error().Is(kErrNotFound));
  EXPECT_TRUE(store->CreateContainer(ctx, "c", "").error().Is(kErrContainerExists));
  // The container still holds "k" at this point; this store deletes it without asking for it to be
  // empty first.
  EXPECT_TRUE(store->DeleteContainer(ctx, "c").ok());
  EXPECT_TRUE(store->DeleteContainer(ctx, "c").error().Is(kErrNotFound));
}

// ---- The fault wrapper -----------------------------------------------------

class FaultyStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before store_, which is initialised from it. Tests also use it to look
  // behind the wrapper at what was really stored.
  std::shared_ptr<MemoryStore> memory_ = NewStore(ProviderKind::kS3);
  FaultyStore store_{memory_};
  Context ctx_;

  platform::Status Put(const std::string& key, const Context& ctx) {
    return store_.PutObject(ctx, kAccount, "c", key, kBytes);
  }
};

TEST_F(FaultyStoreTest, FailsTheNextCallsOfOneOperationOnly) {
  store_.Fail(Op::kPut, 2, TransientError());
  EXPECT_EQ(Put("a", ctx_).error().Error(), TransientError().Error());
  // A get between the two failing puts neither fails by injection nor uses up their count. Its
  // error is the store's own, as the key was never written.
  EXPECT_TRUE(store_.GetObject(ctx_, kAccount, "c", 0, "never", "x").error().Is(kErrNotFound));
  EXPECT_FALSE(Put("a", ctx_).ok());
  EXPECT_FALSE(memory_->Stored("c", "a"));
  EXPECT_TRUE(Put("a", ctx_).ok());
  EXPECT_TRUE(memory_->Stored("c", "a"));
  // Calls that were made to fail are counted too: two failed puts and one that went through make
  // 3.
  EXPECT_EQ(store_.Calls(Op::kPut), 3);
  EXPECT_EQ(store_.Calls(Op::kGet), 1);

  store_.Fail(Op::kExists, 1, NotFoundError());
  ExistsResult r = store_.IsObjectExists(ctx_, kAccount, "c", "a");
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.status.error().Is(kErrNotFound));
  store_.Fail(Op::kDelete, 5, TransientError());
  // Clear drops the five pending delete failures, so the next delete reaches the store.
  store_.Clear();
  EXPECT_TRUE(store_.DeleteObject(ctx_, kAccount, "c", "a").ok());
}

TEST_F(FaultyStoreTest, StoresThenFailsTheAnswer) {
  store_.StoreThenFail(Op::kPut, 1, TransientError());
  EXPECT_FALSE(Put("a", ctx_).ok());
  EXPECT_TRUE(memory_->Stored("c", "a"));
  // A call the store refused keeps its own error.
  store_.StoreThenFail(Op::kPut, 1, TransientError());
  // The digest of "other" does not match kBytes, so the store itself refuses the put, and that
  // error must win over the injected one.
  platform::Status refused =
      store_.PutObject(ctx_, kAccount, "c", "b", kBytes, security::Md5Base64("other"));
  EXPECT_TRUE(refused.error().Is(kErrBadDigest));
}

TEST_F(FaultyStoreTest, DelaysBeforeOrAfterTheStoreWithinTheContext) {
  store_.Delay(Op::kPut, 1, 50ms);
  // The same start serves both bounds: at least 50ms after the first put, and under 5s at the end.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Put("slow", ctx_).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // Cut short by the context: before the store nothing is stored, after it
  // the object stays although the call failed.
  store_.Delay(Op::kPut, 1, 10s);
  // The 20ms timeout ends the 10s wait that comes ahead of the store call, so the put never gets
  // there.
  platform::Status before = Put("early", Context().WithTimeout(20ms));
  EXPECT_EQ(before.error().Error(),
            "RequestCanceled: request context canceled, context deadline exceeded");
  EXPECT_FALSE(memory_->Stored("c", "early"));
  // Here the wait comes after the store call, so the same timeout loses the answer but not the
  // object.
  store_.DelayAnswer(Op::kPut, 1, 10s);
  EXPECT_FALSE(Put("late", Context().WithTimeout(20ms)).ok());
  EXPECT_TRUE(memory_->Stored("c", "late"));
  // Two delays of 10s were set, so finishing within 5s shows that the context really interrupted
  // both.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace tessaline::providers::memory
