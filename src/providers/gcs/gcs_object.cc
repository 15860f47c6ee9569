#include "src/providers/gcs/gcs_object.h"

#include <fmt/format.h>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/providers/gcs/account_ops.h"
#include "src/providers/gcs/store.h"
#include "src/providers/name_check.h"

namespace tessaline::providers::gcs {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;

Result<std::shared_ptr<GcsObject>> GcsObject::Initialize(std::string_view keyFile,
                                                         ProviderDeps deps,
                                                         SessionOptions options) {
  // The endpoints from deps are merged into the options before the session is opened, and deps is
  // moved away only in the last statement. The merged options are also what the new object stores,
  // so connectors built later use the same endpoints as this client.
  Result<SessionOptions> withEndpoints = WithEndpoints(std::move(options), deps.endpoints);
  if (!withEndpoints.ok()) return std::move(withEndpoints).error();
  // Building a client makes no request (the first token is asked for by the
  // first store request), so it needs no deadline of its own.
  Result<Session> session = OpenSession(keyFile, *withEndpoints);
  if (!session.ok()) return std::move(session).error();
  // The constructor is private, so std::make_shared could not reach it; the object is created with
  // new inside this member and handed to the shared_ptr at once.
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

// InsertBucket is given no time-out argument, so the deadline is put on the context itself.
// DeleteContainer does the same, while ListBucketsWithTimeOut passes its time-out on as a separate
// argument.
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
  auto refuse = [](platform::ErrorT cause) {
    return ErrorT(codes::ErrInvalidCloudStorageResrcName, std::string(kContainerInfoMessage),
                  {std::move(cause)});
  };
  if (deps.db == nullptr) return refuse(ErrorT(codes::ErrDBAccessFailed, "no database handle"));
  if (deps.crypt == nullptr) return refuse(ErrorT::Plain("no secret opener"));
  const NameCheckTexts texts{kLogTag, kContainerInfoMessage, "Valid containername {}.",
                             SealedField::kServiceAccountInfo, false};
  return CheckNameAgainstAccount<GcsObject>(
      texts, input, [&](CloudAccountIDT id) { return deps.db->FindByIDInCloudAccountJournal(id); },
      [&](std::string_view sealed) { return deps.crypt->DecryptWithORVEncKeyStr(sealed); },
      [&](const db::DbCloudAccount&, std::string keyFile) {
        return GcsObject::Initialize(keyFile, deps, options);
      },
      [&](GcsObject& object) { return object.ValidateBucket(ctx, input.CloudStorageResrcName); });
}

}  // namespace tessaline::providers::gcs
