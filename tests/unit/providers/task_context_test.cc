// The per-task values of the cloud layer and their getters.

#include "src/providers/task_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "src/platform/log.h"
#include "src/providers/s3/s3_object.h"

namespace tessaline::providers {
namespace {

namespace clog = platform::clog;
using platform::Context;

class TaskContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clog::ResetForTesting();
    clog::SetSinkForTesting([this](std::string_view line) { lines_ += line; });
    const Credentials creds{"AKIA", "secret", ""};
    auto object = s3::S3Object::Initialize("http://127.0.0.1:1", "us-east-1", &creds, {});
    ASSERT_TRUE(object.ok());
    s3_ = *object;
  }
  void TearDown() override { clog::ResetForTesting(); }

  std::string lines_;
  std::shared_ptr<s3::S3Object> s3_;
};

TEST_F(TaskContextTest, UploadValuesAreReadBack) {
  const CloudProvider provider(s3_);
  const Context ctx = Context()
                          .WithValue(TaskKey::kCloudObject, provider)
                          .WithValue(TaskKey::kCloudStorageResrc, std::string("bucket-1"))
                          .WithValue(TaskKey::kTierID, std::uint32_t{17})
                          .WithValue(TaskKey::kCloudAccountID, std::uint32_t{4})
                          .WithValue(TaskKey::kEncrypt, true)
                          .WithValue(TaskKey::kRunID, std::uint64_t{99});
  auto object = GetS3ObjectFromContext(ctx);
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object->get(), s3_.get());
  EXPECT_EQ(*GetCloudStorageResrcFromContext(ctx), "bucket-1");
  EXPECT_EQ(*GetUInt32FromContext(ctx, TaskKey::kTierID), 17u);
  EXPECT_EQ(*GetUInt32FromContext(ctx, TaskKey::kCloudAccountID), 4u);
  EXPECT_TRUE(*GetEncryptFromContext(ctx));
  EXPECT_NE(lines_.find("getS3OpsFromContexts3Ops=0x"), std::string::npos) << lines_;
  EXPECT_NE(lines_.find("GetUInt32FromContext: Key 4 = 17\\n"), std::string::npos) << lines_;
  EXPECT_NE(lines_.find("module=\"CAL\""), std::string::npos) << lines_;
}

TEST_F(TaskContextTest, MissingOrMistypedValuesFailWithTheirMessages) {
  const Context empty;
  // Values of another type under the right keys.
  const Context wrong = Context()
                            .WithValue(TaskKey::kCloudObject, s3_)  // not a CloudProvider
                            .WithValue(TaskKey::kCloudStorageResrc, "literal")
                            .WithValue(TaskKey::kTierID, 17)  // an int
                            .WithValue(TaskKey::kEncrypt, std::uint8_t{1});
  // The same numbers under keys of another type do not count.
  const Context otherKeys =
      Context().WithValue(1, CloudProvider(s3_)).WithValue(4, std::uint32_t{17});
  for (const Context* ctx : {&empty, &wrong, &otherKeys}) {
    EXPECT_EQ(GetS3ObjectFromContext(*ctx).error().Error(), "getS3OpsFromContext: s3Ops not found");
    EXPECT_EQ(GetAzblobFromContext(*ctx).error().Error(),
              "getAzureOpsFromContext: azureOps not found");
    EXPECT_EQ(GetGCSObjectFromContext(*ctx).error().Error(), "getGCSFromContext: gcsOps not found");
    EXPECT_EQ(GetCloudStorageResrcFromContext(*ctx).error().Error(),
              "getCloudStorageResrcFromContext: CloudStorage Resrc not found");
    EXPECT_EQ(GetUInt32FromContext(*ctx, TaskKey::kTierID).error().Error(),
              "GetUInt32FromContext: key not found");
    EXPECT_EQ(GetEncryptFromContext(*ctx).error().Error(), "getIntFromContext: key not found");
  }
  // The run ID has no getter; its key holds a 64-bit value.
  const Context run = Context().WithValue(TaskKey::kRunID, std::uint64_t{5});
  EXPECT_FALSE(GetUInt32FromContext(run, TaskKey::kRunID).ok());
}

// An S3 provider under key 1 is not an Azure or GCS one.
TEST_F(TaskContextTest, ProviderOfAnotherKindIsNotFound) {
  const Context ctx = Context().WithValue(TaskKey::kCloudObject, CloudProvider(s3_));
  EXPECT_TRUE(GetS3ObjectFromContext(ctx).ok());
  EXPECT_FALSE(GetAzblobFromContext(ctx).ok());
  EXPECT_FALSE(GetGCSObjectFromContext(ctx).ok());
}

}  // namespace
}  // namespace tessaline::providers
