#include "src/providers/azure/azure_blob.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/providers/azure/account_ops.h"
#include "src/providers/azure/store.h"

namespace tessaline::providers::azure {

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

clog::LogFields AzureLog(std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, kLogTag, where);
}

// Stands in for a missing secret opener: opens nothing.
class NoCrypt : public CryptOps {
 public:
  Result<std::string> DecryptWithORVEncKeyStr(std::string_view) const override {
    return ErrorT::Plain("no secret opener");
  }
};

}  // namespace

Result<std::shared_ptr<AzureBlob>> AzureBlob::Initialize(const std::string& storageAccountName,
                                                         const Credentials* credentials,
                                                         ProviderDeps deps, ClientOptions options) {
  if (!options.endpointTemplate && !deps.endpoints.azureBlobEndpoint.empty()) {
    options.endpointTemplate = deps.endpoints.azureBlobEndpoint;
  }
  options.proxy = deps.endpoints.proxy;
  Result<Session> session = OpenSession(storageAccountName, credentials, options);
  if (!session.ok()) return std::move(session).error();
  return std::shared_ptr<AzureBlob>(
      new AzureBlob(storageAccountName, std::move(*session), std::move(deps), std::move(options)));
}

Result<bool> AzureBlob::Ping(const Context& ctx) const {
  return PingWithTimeOut(ctx, kDefaultTimeOut);
}
Result<bool> AzureBlob::PingWithTimeOut(const Context& ctx, TimeOut /*timeOut*/) const {
  return ops::Ping(*session_.client, ctx);
}
Result<std::vector<std::string>> AzureBlob::ListContainers(const Context& ctx) const {
  return ListContainersWithTimeOut(ctx, kDefaultTimeOut);
}
Result<std::vector<std::string>> AzureBlob::ListContainersWithTimeOut(const Context& ctx,
                                                                      TimeOut timeOut) const {
  return ops::ListContainers(*session_.client, ctx, timeOut);
}
Result<bool> AzureBlob::ValidateContainer(const Context& ctx, const std::string& container) const {
  return ops::ValidateContainer(*session_.client, ctx, container);
}

Result<bool> AzureBlob::ValidateContainer(const Context& ctx, const std::string& container,
                                          const std::string&) const {
  return ValidateContainer(ctx, container);
}

Status AzureBlob::CreateContainer(const Context& ctx, const std::string& container,
                                  const std::string&) const {
  return session_.client->CreateContainer(ctx.WithTimeout(kDefaultTimeOut), container);
}

Status AzureBlob::DeleteContainer(const Context& ctx, const std::string& container) const {
  return session_.client->DeleteContainer(ctx.WithTimeout(kDefaultTimeOut), container);
}

void AzureBlob::AddConnector(const std::string& container,
                             std::shared_ptr<AzblobConnecter> connector) {
  map_.Add(container, std::move(connector));
}

std::optional<std::vector<std::string>> AzureBlob::ContainerMapKeys() const { return map_.Keys(); }

std::shared_ptr<AzblobConnecter> AzureBlob::BuildConnector(CloudAccountIDT cloudAccountID,
                                                           const std::string& container) const {
  const SqlDbOps db(deps_.db);
  Result<std::vector<db::DbTier>> tiers = db.FindByCloudIDInTiersJournal(cloudAccountID);
  if (!tiers.ok()) return nullptr;
  std::shared_ptr<AzblobConnecter> built;
  for (const db::DbTier& tier : *tiers) {
    if (tier.CloudStorageResrcName != container) continue;
    Result<db::DbCloudAccount> account = db.FindByIDInCloudAccountJournal(cloudAccountID);
    if (!account.ok() || deps_.crypt == nullptr) continue;
    Result<std::string> key = deps_.crypt->DecryptWithORVEncKeyStr(account->SecKey);
    if (!key.ok()) continue;
    const Credentials credentials{"", std::move(*key), ""};
    Result<std::shared_ptr<AzblobConnecter>> connector = AzblobConnecter::InitializeAzblobConnector(
        account->StorageAccountName, container, &credentials, options_);
    if (connector.ok()) built = std::move(*connector);
  }
  return built;
}

std::pair<std::shared_ptr<AzblobConnecter>, bool> AzureBlob::InitializeAndGetAzblobConnector(
    CloudAccountIDT cloudAccountID, const std::string& container) {
  auto onMiss = [&] {
    AzureLog().Errorf("ContainerName {} not found in ContainerMap. Re-creating the Map now.",
                      container);
  };
  auto build = [&] { return BuildConnector(cloudAccountID, container); };
  return map_.GetOrBuild(container, onMiss, build);
}

Result<std::shared_ptr<AzblobConnecter>> AzureBlob::ConnectorFor(CloudAccountIDT cloudAccountID,
                                                                 const std::string& container,
                                                                 std::string_view message) {
  auto [connector, found] = InitializeAndGetAzblobConnector(cloudAccountID, container);
  if (!found) return ErrorT(codes::ErrInvalidCloudStorageResrcName, std::string(message));
  return connector;
}

Status AzureBlob::PutObject(const Context& ctx, CloudAccountIDT cloudAccountID,
                            const std::string& container, const std::string& key,
                            std::span<const std::uint8_t> data, std::string_view md5Base64) {
  AzureLog().Debugf("{} Container={}\n", "PutObject", container);
  AzureLog().Debugf("{} Key={}\n", "PutObject", key);
  Result<std::shared_ptr<AzblobConnecter>> c =
      ConnectorFor(cloudAccountID, container, kContainerInfoMessage);
  if (!c.ok()) return std::move(c).error();
  return (*c)->UploadObjectWithTimeOut(ctx, kDefaultTimeOut, (*c)->ContainerName(), key, data,
                                       md5Base64);
}

Result<DownloadObjectOutput> AzureBlob::GetObject(const Context& ctx,
                                                  CloudAccountIDT cloudAccountID,
                                                  const std::string& container,
                                                  std::uint64_t expectedSize,
                                                  const std::string& key,
                                                  const std::string& chunkID, BodyDigests digests) {
  AzureLog().Debugf("{} Container= {}\n", "GetObject", container);
  AzureLog().Debugf("{} ObjectID= {}\n", "GetObject", key);
  Result<std::shared_ptr<AzblobConnecter>> c =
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

Status AzureBlob::DeleteObject(const Context& ctx, CloudAccountIDT cloudAccountID,
                               const std::string& container, const std::string& key) {
  AzureLog().Debugf("{} Container= {}\n", "DeleteObject", container);
  AzureLog().Debugf("{} ObjectID= {}\n", "DeleteObject", key);
  Result<std::shared_ptr<AzblobConnecter>> c =
      ConnectorFor(cloudAccountID, container, kContainerInfoMessage);
  if (!c.ok()) return std::move(c).error();
  return (*c)->DeleteObjectWithTimeOut(ctx, kDefaultTimeOut, (*c)->ContainerName(), key);
}

Status AzureBlob::DeleteObjects(const Context& ctx, CloudAccountIDT cloudAccountID,
                                const std::string& container,
                                const std::vector<std::string>& keys) {
  AzureLog().Debugf("{} Container= {}\n", "DeleteObjects", container);
  AzureLog().Debugf("{} ObjectsID= [{}]\n", "DeleteObjects", fmt::join(keys, " "));
  Result<std::shared_ptr<AzblobConnecter>> c =
      ConnectorFor(cloudAccountID, container, kBucketInfoMessage);
  if (!c.ok()) return std::move(c).error();
  return (*c)->DeleteObjectsWithTimeOut(ctx, kDefaultTimeOut, (*c)->ContainerName(), keys);
}

Status AzureBlob::ListObjects(const Context& ctx, CloudAccountIDT cloudAccountID,
                              const std::string& container, ObjectQueue& queue) {
  AzureLog().Debugf("{} AccountID - {} Container - {}, \n", "ListObjects", cloudAccountID,
                    container);
  Result<std::shared_ptr<AzblobConnecter>> c =
      ConnectorFor(cloudAccountID, container, kContainerInfoMessage);
  if (!c.ok()) return std::move(c).error();
  return (*c)->ListObjectsWithTimeOut(ctx, kDefaultTimeOut, (*c)->ContainerName(), queue);
}

Result<bool> AzureBlob::ValidateObject(const Context& ctx, CloudAccountIDT cloudAccountID,
                                       const std::string& container, const std::string& key) {
  Result<std::shared_ptr<AzblobConnecter>> c =
      ConnectorFor(cloudAccountID, container, kContainerInfoMessage);
  if (!c.ok()) return std::move(c).error();
  return (*c)->StorageClient().BlobExists(ctx, (*c)->ContainerName(), key);
}

ExistsResult AzureBlob::IsObjectExists(const Context& ctx, CloudAccountIDT cloudAccountID,
                                       const std::string& container, const std::string& key) {
  Result<bool> found =
      ValidateObject(ctx.WithTimeout(kDefaultTimeOut), cloudAccountID, container, key);
  if (!found.ok()) return {"", found.error()};
  if (*found) return {"Found", platform::Ok()};
  return {"NotFound", ErrorT::Plain("BlobNotFound")};
}

Result<std::shared_ptr<AzblobStore>> ReceiverWrapper::Initialize(
    const std::string& storageAccountName, const Credentials* credentials) const {
  ProviderDeps deps;
  deps.endpoints = endpoints_;
  Result<std::shared_ptr<AzureBlob>> blob =
      AzureBlob::Initialize(storageAccountName, credentials, std::move(deps));
  if (!blob.ok()) return std::move(blob).error();
  return std::shared_ptr<AzblobStore>(std::move(*blob));
}

Status AzblobValidator::ValidateContainerName(
    const Context& ctx, const ValidateCloudStorageResrcNameInput& input) const {
  auto refuse = [](std::vector<ErrorT> causes) {
    return ErrorT(codes::ErrInvalidCloudStorageResrcName, std::string(kContainerInfoMessage),
                  std::move(causes));
  };
  Result<db::DbCloudAccount> account = db_.FindByIDInCloudAccountJournal(input.ClAcID);
  if (!account.ok()) {
    AzureLog().Errorf("Failed to fetch Cloud Account information. Err:{}", account.error());
    return refuse({account.error()});
  }
  Result<std::string> key = crypt_.DecryptWithORVEncKeyStr(account->SecKey);
  if (!key.ok()) {
    AzureLog().Errorf("Failed to Decrypt SecKey information. Err:{}", key.error());
    return refuse({key.error()});
  }
  const Credentials credentials{"", std::move(*key), ""};
  Result<std::shared_ptr<AzblobStore>> store =
      wrapper_.Initialize(account->StorageAccountName, &credentials);
  if (!store.ok()) {
    AzureLog().Errorf("Failed to Initialize Cloud Account Session. Err:{}", store.error());
    return refuse({});
  }
  Result<bool> valid = (*store)->ValidateContainer(ctx, input.CloudStorageResrcName);
  if (!valid.ok()) return std::move(valid).error();
  AzureLog().Debugf("Valid containername {}.", input.CloudStorageResrcName);
  return platform::Ok();
}

Status ValidateContainerName(const Context& ctx, const ValidateCloudStorageResrcNameInput& input,
                             const ProviderDeps& deps) {
  const SqlDbOps db(deps.db);
  const NoCrypt noCrypt;
  const ReceiverWrapper wrapper(deps.endpoints);
  const CryptOps& crypt = deps.crypt != nullptr ? *deps.crypt : noCrypt;
  return AzblobValidator(db, crypt, wrapper).ValidateContainerName(ctx, input);
}

}  // namespace tessaline::providers::azure
