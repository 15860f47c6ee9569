#include "src/providers/gcs/gcs_object.h"

#include <fmt/format.h>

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

Result<bool> GcsObject::PingWithTimeOut(const Context& ctx, TimeOut /*timeOut*/) const {
  return ops::Ping(*client_, projectId_, ctx);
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

std::shared_ptr<GcsConnecter> GcsObject::BuildTierConnector(const db::DbCloudAccount&,
                                                            const db::DbTier&,
                                                            const std::string& container,
                                                            std::string keyFile) const {
  Result<std::shared_ptr<GcsConnecter>> connector =
      GcsConnecter::InitializeGCSConnector(keyFile, container, options_);
  return connector.ok() ? std::move(*connector) : nullptr;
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
