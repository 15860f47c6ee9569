#pragma once
// S3Object: the provider object of one S3 (or S3-compatible) cloud account.
// It holds a client for the account (its endpoint and region); its BucketMap
// (the connectors of the buckets its tiers use, each with its own client for
// the tier's region) and its object operations are the shared account
// object's (account_store.h), in S3's words (S3Traits).

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/account_store.h"
#include "src/providers/deps.h"
#include "src/providers/provider.h"
#include "src/providers/s3/s3_client.h"
#include "src/providers/s3/s3_connecter.h"
#include "src/providers/s3/store.h"

namespace tessaline::providers::s3 {

// What the account object says in S3's words.
struct S3Traits {
  using Connecter = S3Connecter;
  static constexpr std::string_view kLogTag = s3::kLogTag;
  static constexpr std::string_view kMissLine =
      "BucketName {} not found in BucketMap. Re-creating the Map now.";
  static constexpr SealedField kSealed = SealedField::kSecKey;
  static constexpr bool kAccountReadEndsLookup = false;
  static constexpr std::string_view kAccountReadFailure = "";
  static constexpr std::array<OpTexts, kStoreOps> kOps = {{
      {"{0} Bucket={2}\n", "{0} Key={1}\n", kBucketInfoMessage},
      {"{0} Bucket= {2}\n", "{0} ObjectID= {1}\n", kBucketInfoMessage},
      {"{0} Bucket= {2}\n", "{0} ObjectID= {1}\n", kBucketInfoMessage},
      {"{0} Bucket= {2}\n", "{0} ObjectsID= [{1}]\n", kBucketInfoMessage},
      {"{0} Bucket= {2}\n", "", kBucketInfoMessage},
      {"{0} Bucket= {2}\n", "", kBucketInfoMessage},
  }};
  static const std::string& ContainerOf(const S3Connecter& c) { return c.BucketName(); }
};

class S3Object : public AccountStore<S3Traits> {
 public:
  // Refuses missing credentials (see kInvalidCredentialsMessage). The new
  // object has no BucketMap yet.
  static platform::Result<std::shared_ptr<S3Object>> Initialize(const std::string& endpoint,
                                                                const std::string& region,
                                                                const Credentials* credentials,
                                                                ProviderDeps deps);

  const S3Client& S3() const { return *s3_; }

  platform::Result<bool> Ping(const platform::Context& ctx) const {
    return PingWithTimeOut(ctx, kDefaultTimeOut);
  }
  platform::Result<bool> PingWithTimeOut(const platform::Context& ctx,
                                         TimeOut timeOut) const override;
  platform::Result<std::vector<std::string>> ListBuckets(const platform::Context& ctx) const {
    return ListBucketsWithTimeOut(ctx, kDefaultTimeOut);
  }
  platform::Result<std::vector<std::string>> ListBucketsWithTimeOut(const platform::Context& ctx,
                                                                    TimeOut timeOut) const;
  // True when `bucket` is listed (exact name) and lies in `region` or in the
  // store's default region; false without an error when it lies elsewhere;
  // an error (ErrCloudServerNotReachable, ErrInternalError,
  // ErrInvalidCloudStorageResrcName) when the check could not be made.
  platform::Result<bool> ValidateBucket(const platform::Context& ctx, const std::string& bucket,
                                        const std::string& region) const {
    return ValidateBucketWithTimeOut(ctx, kDefaultTimeOut, bucket, region);
  }
  platform::Result<bool> ValidateBucketWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                                   const std::string& bucket,
                                                   const std::string& region) const;
  platform::Status CreateBucket(const platform::Context& ctx, const std::string& bucket,
                                const std::string& region) const {
    return CreateBucketWithTimeOut(ctx, kDefaultTimeOut, bucket, region);
  }
  platform::Status CreateBucketWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                           const std::string& bucket,
                                           const std::string& region) const;
  platform::Status DeleteBuckets(const platform::Context& ctx, const std::string& bucket) const {
    return DeleteBucketsWithTimeOut(ctx, kDefaultTimeOut, bucket);
  }
  platform::Status DeleteBucketsWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                            const std::string& bucket) const;

  // The buckets in BucketMap, or nullopt while it is absent.
  std::optional<std::vector<std::string>> BucketMapKeys() const { return ConnectorKeys(); }

  // ObjectStore.
  ProviderKind Kind() const override { return ProviderKind::kS3; }
  platform::Result<std::vector<std::string>> ListContainersWithTimeOut(
      const platform::Context& ctx, TimeOut timeOut) const override {
    return ListBucketsWithTimeOut(ctx, timeOut);
  }
  platform::Result<bool> ValidateContainer(const platform::Context& ctx, const std::string& bucket,
                                           const std::string& region) const override {
    return ValidateBucket(ctx, bucket, region);
  }
  platform::Status CreateContainer(const platform::Context& ctx, const std::string& bucket,
                                   const std::string& region) const override {
    return CreateBucket(ctx, bucket, region);
  }
  platform::Status DeleteContainer(const platform::Context& ctx,
                                   const std::string& bucket) const override {
    return DeleteBuckets(ctx, bucket);
  }

 private:
  S3Object(std::shared_ptr<S3Client> s3, ProviderDeps deps)
      : AccountStore(std::move(deps)), s3_(std::move(s3)) {}

  std::shared_ptr<S3Connecter> BuildTierConnector(const db::DbCloudAccount& account,
                                                  const db::DbTier& tier, const std::string& bucket,
                                                  std::string secret) const override;

  std::shared_ptr<S3Client> s3_;
};

// Checks a tier's bucket against the stored cloud account `input.ClAcID`:
// reads the account, opens its secret, builds a client and validates the
// bucket in `input.Region` under 180 seconds. Fails with
// ErrInvalidCloudStorageResrcName "Error validating Bucket information with
// cloud account." when the account, its secret or the client cannot be had,
// or the bucket lies in another region; passes the validation's own errors on.
platform::Status ValidateBucketName(const platform::Context& ctx,
                                    const ValidateCloudStorageResrcNameInput& input,
                                    const ProviderDeps& deps);

}  // namespace tessaline::providers::s3
