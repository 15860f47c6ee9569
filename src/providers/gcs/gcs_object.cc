#include "src/providers/gcs/gcs_object.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/providers/gcs/account_ops.h"
#include "src/providers/gcs/store.h"

namespace tessaline::providers::gcs {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;

namespace {

constexpr std::string_view kContainerInfoMessage =
    "Error validating Container information with cloud account.";
constexpr std::string_view kBucketInfoMessage =
    "Error validating Bucket information with cloud account.";

clog::LogFields GcsLog(std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, kLogTag, where);
}

}  // namespace

Result<std::shared_ptr<GcsObject>> GcsObject::Initialize(std::string_view keyFile,
                                                         ProviderDeps deps,
                                                         SessionOptions options) {
  Result<SessionOptions> withEndpoints = WithEndpoints(std::move(options), deps.endpoints);
  if (!withEndpoints.ok()) return std::move(withEndpoints).error();
  // Building a client makes no request (the first token is asked for by the
  // first store request), so it needs no deadline of its own.
  Result<Session> session = OpenSession(keyFile, *withEndpoints);
  if (!session.ok()) return std::move(session).error();
  return std::shared_ptr<GcsObject>(
      new GcsObject(std::move(*session), std::move(deps), std::move(*withEndpoints)));
}

Result<bool> GcsObject::Ping(const Context& ctx) const {
  return PingWithTimeOut(ctx, kDefaultTimeOut);
}
Result<bool> GcsObject::PingWithTimeOut(const Context& ctx, TimeOut /*timeOut*/) const {
  return ops::Ping(*client_, projectId_, ctx);
}
Result<std::vector<std::string>> GcsObject::ListBuckets(const Context& ctx) const {
  return ListBucketsWithTimeOut(ctx, kDefaultTimeOut);
}
Result<std::vector<std::string>> GcsObject::ListBucketsWithTimeOut(const Context& ctx,
                                                                   TimeOut timeOut) const {
  return ops::ListBuckets(*client_, projectId_, ctx, timeOut);
}
Result<bool> GcsObject::ValidateBucket(const Context& ctx, const std::string& container) const {
  return ops::ValidateBucket(*client_, projectId_, ctx, container);
}

Result<bool> GcsObject::ValidateContainer(const Context& ctx, const std::string& container,
                                          const std::string&) const {
  return ValidateBucket(ctx, container);
}

Status GcsObject::CreateContainer(const Context& ctx, const std::string& container,
                                  const std::string& region) const {
  return client_->InsertBucket(ctx.WithTimeout(kDefaultTimeOut), projectId_, container, region);
}

Status GcsObject::DeleteContainer(const Context& ctx, const std::string& container) const {
  return client_->DeleteBucket(ctx.WithTimeout(kDefaultTimeOut), container);
}

void GcsObject::AddConnector(const std::string& container,
                             std::shared_ptr<GcsConnecter> connector) {
  map_.Add(container, std::move(connector));
}

std::optional<std::vector<std::string>> GcsObject::ContainerMapKeys() const { return map_.Keys(); }

std::shared_ptr<GcsConnecter> GcsObject::BuildConnector(CloudAccountIDT cloudAccountID,
                                                        const std::string& container) const {
  if (deps_.db == nullptr) return nullptr;
  Result<std::vector<db::DbTier>> tiers = deps_.db->FindByCloudIDInTiersJournal(cloudAccountID);
  if (!tiers.ok()) return nullptr;
  std::shared_ptr<GcsConnecter> built;
  for (const db::DbTier& tier : *tiers) {
    if (tier.CloudStorageResrcName != container) continue;
    Result<db::DbCloudAccount> account = deps_.db->FindByIDInCloudAccountJournal(cloudAccountID);
    if (!account.ok()) {
      clog::LogFields(clog::mod::kData, kLogTag, account.error())
          .Errorf("Failed to connect to Google cloud storage {}", account.error());
      return nullptr;
    }
    if (deps_.crypt == nullptr) continue;
    Result<std::string> keyFile = deps_.crypt->DecryptWithORVEncKeyStr(account->ServiceAccountInfo);
    if (!keyFile.ok()) continue;
    Result<std::shared_ptr<GcsConnecter>> connector =
        GcsConnecter::InitializeGCSConnector(*keyFile, container, options_);
    if (connector.ok()) built = std::move(*connector);
  }
  return built;
}

std::pair<std::shared_ptr<GcsConnecter>, bool> GcsObject::InitializeAndGetGCSConnector(
    CloudAccountIDT cloudAccountID, const std::string& container) {
  auto onMiss = [&] {
    GcsLog().Errorf("ContainerName {} not found in ContainerMap. Re-creating the Map now.",
                    container);
  };
  auto build = [&] { return BuildConnector(cloudAccountID, container); };
  return map_.GetOrBuild(container, onMiss, build);
}

Result<std::shared_ptr<GcsConnecter>> GcsObject::ConnectorFor(CloudAccountIDT cloudAccountID,
                                                              const std::string& container,
                                                              std::string_view message) {
  auto [connector, found] = InitializeAndGetGCSConnector(cloudAccountID, container);
  if (!found) return ErrorT(codes::ErrInvalidCloudStorageResrcName, std::string(message));
  return connector;
}

Status GcsObject::PutObject(const Context& ctx, CloudAccountIDT cloudAccountID,
                            const std::string& container, const std::string& key,
                            std::span<const std::uint8_t> data, std::string_view md5Base64) {
  GcsLog().Debugf("{} Container={}\n", "PutObject", container);
  GcsLog().Debugf("{} Key={}\n", "PutObject", key);
  Result<std::shared_ptr<GcsConnecter>> c =
      ConnectorFor(cloudAccountID, container, kContainerInfoMessage);
  if (!c.ok()) return std::move(c).error();
  return (*c)->UploadObjectWithTimeOut(ctx, kDefaultTimeOut, (*c)->ContainerName(), key, data,
                                       md5Base64);
}

Result<DownloadObjectOutput> GcsObject::GetObject(const Context& ctx,
                                                  CloudAccountIDT cloudAccountID,
                                                  const std::string& container,
                                                  std::uint64_t expectedSize,
                                                  const std::string& key,
                                                  const std::string& chunkID, BodyDigests digests) {
  GcsLog().Debugf("{} Container={}\n", "GetObject", container);
  GcsLog().Debugf("{} Key={}\n", "GetObject", key);
  Result<std::shared_ptr<GcsConnecter>> c =
      ConnectorFor(cloudAccountID, container, kContainerInfoMessage);
  if (!c.ok()) return std::move(c).error();
  Result<Download> d = (*c)->DownloadObjectWithTimeOut(ctx, kDefaultTimeOut, (*c)->ContainerName(),
                                                       key, chunkID, expectedSize, digests);
  if (!d.ok()) return std::move(d).error();
  DownloadObjectOutput out;
  out.Checksum = std::move(d->checksum);
  out.BufPtr = std::move(d->buffer);
  out.BodyMD5 = std::move(d->bytesMd5);
  out.BodySHA256 = std::move(d->bytesSha256);
  return out;
}

Status GcsObject::DeleteObject(const Context& ctx, CloudAccountIDT cloudAccountID,
                               const std::string& container, const std::string& key) {
  GcsLog().Debugf("{} Container= {}\n", "DeleteObject", container);
  GcsLog().Debugf("{} ObjectID= {}\n", "DeleteObject", key);
  Result<std::shared_ptr<GcsConnecter>> c =
      ConnectorFor(cloudAccountID, container, kContainerInfoMessage);
  if (!c.ok()) return std::move(c).error();
  return (*c)->DeleteObjectWithTimeOut(ctx, kDefaultTimeOut, (*c)->ContainerName(), key);
}

Status GcsObject::DeleteObjects(const Context& ctx, CloudAccountIDT cloudAccountID,
                                const std::string& container,
                                const std::vector<std::string>& keys) {
  GcsLog().Debugf("{} Container= {}\n", "DeleteObjects", container);
  GcsLog().Debugf("{} ObjectsID= [{}]\n", "DeleteObjects", fmt::join(keys, " "));
  Result<std::shared_ptr<GcsConnecter>> c =
      ConnectorFor(cloudAccountID, container, kBucketInfoMessage);
  if (!c.ok()) return std::move(c).error();
  return (*c)->DeleteObjectsWithTimeOut(ctx, kDefaultTimeOut, (*c)->ContainerName(), keys);
}

Status GcsObject::ListObjects(const Context& ctx, CloudAccountIDT cloudAccountID,
                              const std::string& container, ObjectQueue& queue) {
  GcsLog().Debugf("{} AccountId {}, Container {}", "ListObjects", cloudAccountID, container);
  Result<std::shared_ptr<GcsConnecter>> c =
      ConnectorFor(cloudAccountID, container, kContainerInfoMessage);
  if (!c.ok()) return std::move(c).error();
  return (*c)->ListObjectsWithTimeOut(ctx, kDefaultTimeOut, (*c)->ContainerName(), queue);
}

ExistsResult GcsObject::IsObjectExists(const Context& ctx, CloudAccountIDT cloudAccountID,
                                       const std::string& container, const std::string& key) {
  GcsLog().Debugf("{} Bucket= {}\n", "IsObjectExists", container);
  Result<std::shared_ptr<GcsConnecter>> c =
      ConnectorFor(cloudAccountID, container, kBucketInfoMessage);
  if (!c.ok()) return {"", std::move(c).error()};
  return (*c)->IsObjectExistsWithTimeOut(ctx, kDefaultTimeOut, (*c)->ContainerName(), key);
}

Status ValidateContainerName(const Context& ctx, const ValidateCloudStorageResrcNameInput& input,
                             const ProviderDeps& deps, const SessionOptions& options) {
  auto refuse = [](std::vector<ErrorT> causes) {
    return ErrorT(codes::ErrInvalidCloudStorageResrcName, std::string(kContainerInfoMessage),
                  std::move(causes));
  };
  if (deps.db == nullptr) {
    return refuse({ErrorT(codes::ErrDBAccessFailed, "no database handle")});
  }
  Result<db::DbCloudAccount> account = deps.db->FindByIDInCloudAccountJournal(input.ClAcID);
  if (!account.ok()) {
    GcsLog().Errorf("Failed to fetch Cloud Account information. Err:{}", account.error());
    return refuse({account.error()});
  }
  if (deps.crypt == nullptr) return refuse({ErrorT::Plain("no secret opener")});
  Result<std::string> keyFile = deps.crypt->DecryptWithORVEncKeyStr(account->ServiceAccountInfo);
  if (!keyFile.ok()) {
    GcsLog().Errorf("Failed to Decrypt SecKey information. Err:{}", keyFile.error());
    return refuse({keyFile.error()});
  }
  Result<std::shared_ptr<GcsObject>> object = GcsObject::Initialize(*keyFile, deps, options);
  if (!object.ok()) {
    GcsLog().Errorf("Failed to Initialize Cloud Account Session. Err:{}", object.error());
    return refuse({});
  }
  Result<bool> valid = (*object)->ValidateBucket(ctx, input.CloudStorageResrcName);
  if (!valid.ok()) return std::move(valid).error();
  GcsLog().Debugf("Valid containername {}.", input.CloudStorageResrcName);
  return platform::Ok();
}

}  // namespace tessaline::providers::gcs
