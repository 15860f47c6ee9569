#include "src/providers/azure/azure_blob.h"

#include <fmt/format.h>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/providers/azure/account_ops.h"
#include "src/providers/azure/store.h"
#include "src/providers/name_check.h"

namespace tessaline::providers::azure {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;

namespace {

// Stands in for a missing secret opener: opens nothing.
class NoCrypt : public CryptOps {
 public:
  // Returns an error and not an empty string, so that the validator stops at the decryption step
  // and no store is opened with a blank key.
  Result<std::string> DecryptWithORVEncKeyStr(std::string_view) const override {
    return ErrorT::Plain("no secret opener");
  }
};

}  // namespace

Result<std::shared_ptr<AzureBlob>> AzureBlob::Initialize(const std::string& storageAccountName,
                                                         const Credentials* credentials,
                                                         ProviderDeps deps, ClientOptions options) {
  // An explicit template in `options` wins over the configured endpoint. An empty configured
  // endpoint is not copied, because a set but empty template would keep BlobClient::New from
  // falling back to the public one.
  if (!options.endpointTemplate && !deps.endpoints.azureBlobEndpoint.empty()) {
    options.endpointTemplate = deps.endpoints.azureBlobEndpoint;
  }
  // The proxy, unlike the template, is taken from `deps` in every case. Both must be set before
  // OpenSession, and they also reach the connectors, since these options are stored in the object.
  options.proxy = deps.endpoints.proxy;
  Result<Session> session = OpenSession(storageAccountName, credentials, options);
  if (!session.ok()) return std::move(session).error();
  // The constructor is private, so std::make_shared cannot call it. `deps` and `options` are moved
  // only here, after their last use above.
  return std::shared_ptr<AzureBlob>(
      new AzureBlob(storageAccountName, std::move(*session), std::move(deps), std::move(options)));
}

Result<bool> AzureBlob::PingWithTimeOut(const Context& ctx, TimeOut /*timeOut*/) const {
  return ops::Ping(*session_.client, ctx);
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
  // BlobClient passes the context on as it gets it, so the deadline has to be set here. One
  // context serves the whole call, retries included.
  return session_.client->CreateContainer(ctx.WithTimeout(kDefaultTimeOut), container);
}

Status AzureBlob::DeleteContainer(const Context& ctx, const std::string& container) const {
  return session_.client->DeleteContainer(ctx.WithTimeout(kDefaultTimeOut), container);
}

std::shared_ptr<AzblobConnecter> AzureBlob::BuildTierConnector(const db::DbCloudAccount& account,
                                                               const db::DbTier&,
                                                               const std::string& container,
                                                               std::string key) const {
  const Credentials credentials{"", std::move(key), ""};
  Result<std::shared_ptr<AzblobConnecter>> connector = AzblobConnecter::InitializeAzblobConnector(
      account.StorageAccountName, container, &credentials, options_);
  return connector.ok() ? std::move(*connector) : nullptr;
}

Result<bool> AzureBlob::ValidateObject(const Context& ctx, CloudAccountIDT cloudAccountID,
                                       const std::string& container, const std::string& key) {
  Result<std::shared_ptr<AzblobConnecter>> c =
      ConnectorFor(cloudAccountID, container, StoreOp::kExists);
  if (!c.ok()) return std::move(c).error();
  return (*c)->StorageClient().BlobExists(ctx, (*c)->ContainerName(), key);
}

Result<std::shared_ptr<AzblobStore>> ReceiverWrapper::Initialize(
    const std::string& storageAccountName, const Credentials* credentials) const {
  // Only the endpoints are filled in. That is enough for listing and validating containers, which
  // use the session's client and touch neither the database nor the secret opener.
  ProviderDeps deps;
  deps.endpoints = endpoints_;
  Result<std::shared_ptr<AzureBlob>> blob =
      AzureBlob::Initialize(storageAccountName, credentials, std::move(deps));
  if (!blob.ok()) return std::move(blob).error();
  return std::shared_ptr<AzblobStore>(std::move(*blob));
}

Status AzblobValidator::ValidateContainerName(
    const Context& ctx, const ValidateCloudStorageResrcNameInput& input) const {
  const NameCheckTexts texts{kLogTag, kContainerInfoMessage, "Valid containername {}.",
                             SealedField::kSecKey, false};
  return CheckNameAgainstAccount<AzblobStore>(
      texts, input, [&](CloudAccountIDT id) { return db_.FindByIDInCloudAccountJournal(id); },
      [&](std::string_view sealed) { return crypt_.DecryptWithORVEncKeyStr(sealed); },
      [&](const db::DbCloudAccount& account, std::string key) {
        const Credentials credentials{"", std::move(key), ""};
        return wrapper_.Initialize(account.StorageAccountName, &credentials);
      },
      [&](AzblobStore& store) {
        return store.ValidateContainer(ctx, input.CloudStorageResrcName);
      });
}

Status ValidateContainerName(const Context& ctx, const ValidateCloudStorageResrcNameInput& input,
                             const ProviderDeps& deps) {
  const SqlDbOps db(deps.db);
  // AzblobValidator keeps references, so these locals must outlive it; the temporary in the return
  // statement is gone before they are. Without a configured opener the account is still read
  // first, so an unknown account is reported ahead of the missing opener.
  const NoCrypt noCrypt;
  const ReceiverWrapper wrapper(deps.endpoints);
  const CryptOps& crypt = deps.crypt != nullptr ? *deps.crypt : noCrypt;
  return AzblobValidator(db, crypt, wrapper).ValidateContainerName(ctx, input);
}

}  // namespace tessaline::providers::azure
