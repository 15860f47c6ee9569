#pragma once
// S3Object: the provider object of one S3 (or S3-compatible) cloud account.
// It holds a client for the account (its endpoint and region) and BucketMap,
// the connectors of the buckets its tiers use, each with its own client for
// the tier's region. Object operations go through the bucket's connector with
// a 180-second deadline; a bucket without a connector is looked up in the
// account's tiers again on every use (InitializeAndGetS3Connector).
//
// Shared by every upload, download and delete task of the account. BucketMap
// is the only state the operations change; its lock is held for the map
// reads and inserts only, never across a database read or a request.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/connector_map.h"
#include "src/providers/deps.h"
#include "src/providers/provider.h"
#include "src/providers/s3/s3_client.h"
#include "src/providers/s3/s3_connecter.h"

namespace tessaline::providers::s3 {

class S3Object : public ObjectStore {
 public:
  // Refuses missing credentials (see kInvalidCredentialsMessage). The new
  // object has no BucketMap yet.
  static platform::Result<std::shared_ptr<S3Object>> Initialize(const std::string& endpoint,
                                                                const std::string& region,
                                                                const Credentials* credentials,
                                                                ProviderDeps deps);

  const S3Client& S3() const { return *s3_; }

  platform::Result<bool> Ping(const platform::Context& ctx) const;
  platform::Result<bool> PingWithTimeOut(const platform::Context& ctx,
                                         TimeOut timeOut) const override;
  platform::Result<std::vector<std::string>> ListBuckets(const platform::Context& ctx) const;
  platform::Result<std::vector<std::string>> ListBucketsWithTimeOut(const platform::Context& ctx,
                                                                    TimeOut timeOut) const;
  // True when `bucket` is listed (exact name) and lies in `region` or in the
  // store's default region; false without an error when it lies elsewhere;
  // an error (ErrCloudServerNotReachable, ErrInternalError,
  // ErrInvalidCloudStorageResrcName) when the check could not be made.
  platform::Result<bool> ValidateBucket(const platform::Context& ctx, const std::string& bucket,
                                        const std::string& region) const;
  platform::Result<bool> ValidateBucketWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                                   const std::string& bucket,
                                                   const std::string& region) const;
  platform::Status CreateBucket(const platform::Context& ctx, const std::string& bucket,
                                const std::string& region) const;
  platform::Status CreateBucketWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                           const std::string& bucket,
                                           const std::string& region) const;
  platform::Status DeleteBuckets(const platform::Context& ctx, const std::string& bucket) const;
  platform::Status DeleteBucketsWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                            const std::string& bucket) const;

  // The bucket's connector, building it from the account's tiers when the
  // map has none. The flag says whether one was found or built.
  std::pair<std::shared_ptr<S3Connecter>, bool> InitializeAndGetS3Connector(
      CloudAccountIDT cloudAccountID, const std::string& bucket);
  // Creates BucketMap if it is absent and stores `connector` under `bucket`,
  // replacing an earlier one (the registry fills the map this way).
  void AddConnector(const std::string& bucket, std::shared_ptr<S3Connecter> connector);
  // The buckets in BucketMap, or nullopt while it is absent.
  std::optional<std::vector<std::string>> BucketMapKeys() const;

  // ProviderInterf.
  platform::Result<DownloadObjectOutput> GetObject(
      const platform::Context& ctx, CloudAccountIDT cloudAccountID, const std::string& bucket,
      std::uint64_t expectedSize, const std::string& key, const std::string& chunkID,
      BodyDigests digests) override;
  using ProviderInterf::GetObject;
  using ProviderInterf::PutObject;
  platform::Status PutObject(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                             const std::string& bucket, const std::string& key,
                             std::span<const std::uint8_t> data,
                             std::string_view md5Base64) override;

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
  platform::Status DeleteObject(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                                const std::string& bucket, const std::string& key) override;
  platform::Status DeleteObjects(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                                 const std::string& bucket,
                                 const std::vector<std::string>& keys) override;
  platform::Status ListObjects(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                               const std::string& bucket, ObjectQueue& queue) override;
  ExistsResult IsObjectExists(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                              const std::string& bucket, const std::string& key) override;

 private:
  S3Object(std::shared_ptr<S3Client> s3, ProviderDeps deps)
      : s3_(std::move(s3)), deps_(std::move(deps)) {}

  // The connector of `bucket`, or the ErrorT every object operation fails
  // with when there is none.
  platform::Result<std::shared_ptr<S3Connecter>> ConnectorFor(CloudAccountIDT cloudAccountID,
                                                              const std::string& bucket);
  // Builds the connectors of the tiers that use `bucket`; the last one built
  // wins. Null when none could be built.
  std::shared_ptr<S3Connecter> BuildConnector(CloudAccountIDT cloudAccountID,
                                              const std::string& bucket) const;

  std::shared_ptr<S3Client> s3_;
  ProviderDeps deps_;
  ConnectorMap<S3Connecter> map_;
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
