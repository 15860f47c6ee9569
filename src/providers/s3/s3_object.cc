#include "src/providers/s3/s3_object.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/providers/s3/account_ops.h"
#include "src/providers/s3/store.h"

namespace tessaline::providers::s3 {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kBucketInfoMessage =
    "Error validating Bucket information with cloud account.";

clog::LogFields S3Log(std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, kLogTag, where);
}

}  // namespace

Result<std::shared_ptr<S3Object>> S3Object::Initialize(const std::string& endpoint,
                                                       const std::string& region,
                                                       const Credentials* credentials,
                                                       ProviderDeps deps) {
  Result<std::shared_ptr<S3Client>> client =
      NewS3Session(endpoint, region, credentials, deps.endpoints);
  if (!client.ok()) return std::move(client).error();
  return std::shared_ptr<S3Object>(new S3Object(std::move(*client), std::move(deps)));
}

Result<bool> S3Object::Ping(const Context& ctx) const {
  return PingWithTimeOut(ctx, kDefaultTimeOut);
}
Result<bool> S3Object::PingWithTimeOut(const Context& ctx, TimeOut timeOut) const {
  return ops::Ping(*s3_, ctx, timeOut);
}
Result<std::vector<std::string>> S3Object::ListBuckets(const Context& ctx) const {
  return ListBucketsWithTimeOut(ctx, kDefaultTimeOut);
}
Result<std::vector<std::string>> S3Object::ListBucketsWithTimeOut(const Context& ctx,
                                                                  TimeOut timeOut) const {
  return ops::ListBuckets(*s3_, ctx, timeOut);
}
Status S3Object::CreateBucket(const Context& ctx, const std::string& bucket,
                              const std::string& region) const {
  return CreateBucketWithTimeOut(ctx, kDefaultTimeOut, bucket, region);
}
Status S3Object::CreateBucketWithTimeOut(const Context& ctx, TimeOut timeOut,
                                         const std::string& bucket,
                                         const std::string& region) const {
  return ops::CreateBucket(*s3_, ctx, timeOut, bucket, region);
}
Status S3Object::DeleteBuckets(const Context& ctx, const std::string& bucket) const {
  return DeleteBucketsWithTimeOut(ctx, kDefaultTimeOut, bucket);
}
Status S3Object::DeleteBucketsWithTimeOut(const Context& ctx, TimeOut timeOut,
                                          const std::string& bucket) const {
  return ops::DeleteBuckets(*s3_, ctx, timeOut, bucket);
}

Result<bool> S3Object::ValidateBucket(const Context& ctx, const std::string& bucket,
                                      const std::string& region) const {
  return ValidateBucketWithTimeOut(ctx, kDefaultTimeOut, bucket, region);
}

Result<bool> S3Object::ValidateBucketWithTimeOut(const Context& ctx, TimeOut timeOut,
                                                 const std::string& bucket,
                                                 const std::string& region) const {
  ops::Validation v = ops::ValidateBucket(*s3_, ctx, timeOut, bucket);
  switch (v.step) {
    case ops::Validation::Step::kListFailed:
      return ErrorT(codes::ErrCloudServerNotReachable,
                    "Unable to contact Cloud server configured with the account", {*v.err});
    case ops::Validation::Step::kEmptyList:
      return ErrorT(codes::ErrInternalError, "Cloud server returned empty bucket list",
                    {ErrorT::Plain("Cloud server returned empty bucket list")});
    case ops::Validation::Step::kNotFound:
      return ErrorT(codes::ErrInvalidCloudStorageResrcName, "Bucket is not found",
                    {ErrorT::Plain("Bucket is not found")});
    case ops::Validation::Step::kLocationFailed:
      return ErrorT(codes::ErrInvalidCloudStorageResrcName, "Bucket Validation failed",
                    {ErrorT::Plain("Bucket Validation failed")});
    case ops::Validation::Step::kDone:
      break;
  }
  S3Log().Debugf("Location, {}", v.location);
  return v.location.empty() || v.location == region;
}

void S3Object::AddConnector(const std::string& bucket, std::shared_ptr<S3Connecter> connector) {
  map_.Add(bucket, std::move(connector));
}

std::optional<std::vector<std::string>> S3Object::BucketMapKeys() const { return map_.Keys(); }

std::shared_ptr<S3Connecter> S3Object::BuildConnector(CloudAccountIDT cloudAccountID,
                                                      const std::string& bucket) const {
  if (deps_.db == nullptr) return nullptr;
  Result<std::vector<db::DbTier>> tiers = deps_.db->FindByCloudIDInTiersJournal(cloudAccountID);
  if (!tiers.ok()) return nullptr;
  std::shared_ptr<S3Connecter> built;
  for (const db::DbTier& tier : *tiers) {
    if (tier.CloudStorageResrcName != bucket) continue;
    Result<db::DbCloudAccount> account = deps_.db->FindByIDInCloudAccountJournal(cloudAccountID);
    if (!account.ok() || deps_.crypt == nullptr) continue;
    Result<std::string> secret = deps_.crypt->DecryptWithORVEncKeyStr(account->SecKey);
    if (!secret.ok()) continue;
    const Credentials credentials{account->SecKeyID, *secret, ""};
    Result<std::shared_ptr<S3Connecter>> connector = S3Connecter::InitializeS3Connector(
        account->URI, tier.Region, bucket, &credentials, deps_.endpoints);
    if (connector.ok()) built = std::move(*connector);
  }
  return built;
}

std::pair<std::shared_ptr<S3Connecter>, bool> S3Object::InitializeAndGetS3Connector(
    CloudAccountIDT cloudAccountID, const std::string& bucket) {
  auto onMiss = [&] {
    S3Log().Errorf("BucketName {} not found in BucketMap. Re-creating the Map now.", bucket);
  };
  auto build = [&] { return BuildConnector(cloudAccountID, bucket); };
  return map_.GetOrBuild(bucket, onMiss, build);
}

Result<std::shared_ptr<S3Connecter>> S3Object::ConnectorFor(CloudAccountIDT cloudAccountID,
                                                            const std::string& bucket) {
  auto [connector, found] = InitializeAndGetS3Connector(cloudAccountID, bucket);
  if (!found)
    return ErrorT(codes::ErrInvalidCloudStorageResrcName, std::string(kBucketInfoMessage));
  return connector;
}

Status S3Object::PutObject(const Context& ctx, CloudAccountIDT cloudAccountID,
                           const std::string& bucket, const std::string& key,
                           std::span<const std::uint8_t> data, std::string_view md5Base64) {
  S3Log().Debugf("{} Bucket={}\n", "PutObject", bucket);
  S3Log().Debugf("{} Key={}\n", "PutObject", key);
  Result<std::shared_ptr<S3Connecter>> c = ConnectorFor(cloudAccountID, bucket);
  if (!c.ok()) return std::move(c).error();
  return (*c)->UploadObjectWithTimeOut(ctx, kDefaultTimeOut, (*c)->BucketName(), key, data,
                                       md5Base64);
}

Result<DownloadObjectOutput> S3Object::GetObject(const Context& ctx, CloudAccountIDT cloudAccountID,
                                                 const std::string& bucket,
                                                 std::uint64_t expectedSize, const std::string& key,
                                                 const std::string& chunkID, BodyDigests digests) {
  S3Log().Debugf("{} Bucket= {}\n", "GetObject", bucket);
  S3Log().Debugf("{} ObjectID= {}\n", "GetObject", key);
  Result<std::shared_ptr<S3Connecter>> c = ConnectorFor(cloudAccountID, bucket);
  if (!c.ok()) return std::move(c).error();
  Result<Download> d = (*c)->DownloadObjectWithTimeOut(ctx, kDefaultTimeOut, (*c)->BucketName(),
                                                       key, chunkID, expectedSize, digests);
  if (!d.ok()) return std::move(d).error();
  DownloadObjectOutput out;
  out.Checksum = std::move(d->checksum);
  out.BufPtr = std::move(d->buffer);
  out.BodyMD5 = std::move(d->bytesMd5);
  out.BodySHA256 = std::move(d->bytesSha256);
  return out;
}

Status S3Object::DeleteObject(const Context& ctx, CloudAccountIDT cloudAccountID,
                              const std::string& bucket, const std::string& key) {
  S3Log().Debugf("{} Bucket= {}\n", "DeleteObject", bucket);
  S3Log().Debugf("{} ObjectID= {}\n", "DeleteObject", key);
  Result<std::shared_ptr<S3Connecter>> c = ConnectorFor(cloudAccountID, bucket);
  if (!c.ok()) return std::move(c).error();
  return (*c)->DeleteObjectWithTimeOut(ctx, kDefaultTimeOut, (*c)->BucketName(), key);
}

Status S3Object::DeleteObjects(const Context& ctx, CloudAccountIDT cloudAccountID,
                               const std::string& bucket, const std::vector<std::string>& keys) {
  S3Log().Debugf("{} Bucket= {}\n", "DeleteObjects", bucket);
  S3Log().Debugf("{} ObjectsID= [{}]\n", "DeleteObjects", fmt::join(keys, " "));
  Result<std::shared_ptr<S3Connecter>> c = ConnectorFor(cloudAccountID, bucket);
  if (!c.ok()) return std::move(c).error();
  return (*c)->DeleteObjectsWithTimeOut(ctx, kDefaultTimeOut, (*c)->BucketName(), keys);
}

Status S3Object::ListObjects(const Context& ctx, CloudAccountIDT cloudAccountID,
                             const std::string& bucket, ObjectQueue& queue) {
  S3Log().Debugf("{} Bucket= {}\n", "ListObjects", bucket);
  Result<std::shared_ptr<S3Connecter>> c = ConnectorFor(cloudAccountID, bucket);
  if (!c.ok()) return std::move(c).error();
  return (*c)->ListObjectsWithTimeOut(ctx, kDefaultTimeOut, (*c)->BucketName(), queue);
}

ExistsResult S3Object::IsObjectExists(const Context& ctx, CloudAccountIDT cloudAccountID,
                                      const std::string& bucket, const std::string& key) {
  S3Log().Debugf("{} Bucket= {}\n", "IsObjectExists", bucket);
  Result<std::shared_ptr<S3Connecter>> c = ConnectorFor(cloudAccountID, bucket);
  if (!c.ok()) return {"", std::move(c).error()};
  return (*c)->IsObjectExistsWithTimeOut(ctx, kDefaultTimeOut, (*c)->BucketName(), key);
}

Status ValidateBucketName(const Context& ctx, const ValidateCloudStorageResrcNameInput& input,
                          const ProviderDeps& deps) {
  auto refuse = [](std::vector<ErrorT> causes) {
    return ErrorT(codes::ErrInvalidCloudStorageResrcName, std::string(kBucketInfoMessage),
                  std::move(causes));
  };
  if (deps.db == nullptr) {
    return refuse({ErrorT(codes::ErrDBAccessFailed, "no database handle")});
  }
  Result<db::DbCloudAccount> account = deps.db->FindByIDInCloudAccountJournal(input.ClAcID);
  if (!account.ok()) {
    S3Log().Errorf("Failed to fetch Cloud Account information. Err:{}", account.error());
    return refuse({account.error()});
  }
  if (deps.crypt == nullptr) return refuse({ErrorT::Plain("no secret opener")});
  Result<std::string> secret = deps.crypt->DecryptWithORVEncKeyStr(account->SecKey);
  if (!secret.ok()) {
    S3Log().Errorf("Failed to Decrypt SecKey information. Err:{}", secret.error());
    return refuse({secret.error()});
  }
  const Credentials credentials{account->SecKeyID, *secret, ""};
  Result<std::shared_ptr<S3Object>> object =
      S3Object::Initialize(account->URI, account->Region, &credentials, deps);
  if (!object.ok()) {
    S3Log().Errorf("Failed to Initialize Cloud Account Session. Err:{}", object.error());
    return refuse({});
  }
  Result<bool> valid = (*object)->ValidateBucketWithTimeOut(
      ctx, kDefaultTimeOut, input.CloudStorageResrcName, input.Region);
  if (!valid.ok()) return std::move(valid).error();
  if (!*valid) return refuse({});
  S3Log().Debugf("Valid bucketname {}.", input.CloudStorageResrcName);
  return platform::Ok();
}

}  // namespace tessaline::providers::s3
