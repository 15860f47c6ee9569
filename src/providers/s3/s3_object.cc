/*
 * Serves one cloud account: bucket operations run over the account's own client, and a separate
 * connector can be built for each tier. Bucket calls go through the same ops functions as
 * S3Connecter, but validation here turns each failed step into a coded error. ValidateBucketName
 * ties these together, since it opens a stored account, builds a temporary S3Object from it and
 * runs that validation.
 */
#include "src/providers/s3/s3_object.h"

#include <fmt/format.h>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/providers/name_check.h"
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

// The default argument takes the position of the calling line, so entries name the method that
// logs and not this helper.
clog::LogFields S3Log(std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, kLogTag, where);
}

}  // namespace

Result<std::shared_ptr<S3Object>> S3Object::Initialize(const std::string& endpoint,
                                                       const std::string& region,
                                                       const Credentials* credentials,
                                                       ProviderDeps deps) {
  // `deps.endpoints` is read here, before `deps` is moved into the object below; swapping the two
  // steps would read a moved-from value.
  Result<std::shared_ptr<S3Client>> client =
      NewS3Session(endpoint, region, credentials, deps.endpoints);
  if (!client.ok()) return std::move(client).error();
  return std::shared_ptr<S3Object>(new S3Object(std::move(*client), std::move(deps)));
}

Result<bool> S3Object::PingWithTimeOut(const Context& ctx, TimeOut timeOut) const {
  return ops::Ping(*s3_, ctx, timeOut);
}
Result<std::vector<std::string>> S3Object::ListBucketsWithTimeOut(const Context& ctx,
                                                                  TimeOut timeOut) const {
  return ops::ListBuckets(*s3_, ctx, timeOut);
}
Status S3Object::CreateBucketWithTimeOut(const Context& ctx, TimeOut timeOut,
                                         const std::string& bucket,
                                         const std::string& region) const {
  return ops::CreateBucket(*s3_, ctx, timeOut, bucket, region);
}
Status S3Object::DeleteBucketsWithTimeOut(const Context& ctx, TimeOut timeOut,
                                          const std::string& bucket) const {
  return ops::DeleteBuckets(*s3_, ctx, timeOut, bucket);
}

// There are three outcomes: an error when a step failed, true when the region fits, and false when
// the bucket was found but lies elsewhere. Callers must test both ok() and the value.
Result<bool> S3Object::ValidateBucketWithTimeOut(const Context& ctx, TimeOut timeOut,
                                                 const std::string& bucket,
                                                 const std::string& region) const {
  ops::Validation v = ops::ValidateBucket(*s3_, ctx, timeOut, bucket);
  switch (v.step) {
    case ops::Validation::Step::kListFailed:
      // `v.err` is dereferenced only for this step, so ops::ValidateBucket has to set it whenever
      // it reports kListFailed. The other failures carry a fixed text as their cause.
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
  // For region "eu-west-1", a location of "" or "eu-west-1" yields true, and "us-west-2" yields an
  // ok result holding false.
  return v.location.empty() || v.location == region;
}

// Returns null when the connector cannot be built, for example with an empty key id or secret. The
// error itself is dropped, so the caller has to check the pointer and gets no reason. The endpoint
// is the account's, but the region is the tier's.
std::shared_ptr<S3Connecter> S3Object::BuildTierConnector(const db::DbCloudAccount& account,
                                                          const db::DbTier& tier,
                                                          const std::string& bucket,
                                                          std::string secret) const {
  const Credentials credentials{account.SecKeyID, std::move(secret), ""};
  // Passing the address of a local is fine because the client's config takes a copy before this
  // call returns.
  Result<std::shared_ptr<S3Connecter>> connector = S3Connecter::InitializeS3Connector(
      account.URI, tier.Region, bucket, &credentials, Deps().endpoints);
  return connector.ok() ? std::move(*connector) : nullptr;
}

Status ValidateBucketName(const Context& ctx, const ValidateCloudStorageResrcNameInput& input,
                          const ProviderDeps& deps) {
  // Gives these early refusals the same code and message, with the specific reason kept as the
  // nested cause.
  auto refuse = [](platform::ErrorT cause) {
    return ErrorT(codes::ErrInvalidCloudStorageResrcName, std::string(kBucketInfoMessage),
                  {std::move(cause)});
  };
  // Both handles must be checked before the callbacks below are built, since those dereference
  // them without a test of their own.
  if (deps.db == nullptr) return refuse(ErrorT(codes::ErrDBAccessFailed, "no database handle"));
  if (deps.crypt == nullptr) return refuse(ErrorT::Plain("no secret opener"));
  const NameCheckTexts texts{kLogTag, kBucketInfoMessage, "Valid bucketname {}.",
                             SealedField::kSecKey, true};
  // The callbacks find the account, open its sealed secret, build the S3Object and validate the
  // bucket. They capture locals and parameters by reference, so they must not be kept beyond this
  // call.
  return CheckNameAgainstAccount<S3Object>(
      texts, input, [&](CloudAccountIDT id) { return deps.db->FindByIDInCloudAccountJournal(id); },
      [&](std::string_view sealed) { return deps.crypt->DecryptWithORVEncKeyStr(sealed); },
      [&](const db::DbCloudAccount& account, std::string secret) {
        const Credentials credentials{account.SecKeyID, std::move(secret), ""};
        // The client uses the account's region, while the bucket is compared with the region in
        // the input. An account in "us-east-1" can therefore validate a bucket located in
        // "eu-west-1" when the input names "eu-west-1". `deps` is const here, so Initialize
        // receives a copy.
        return S3Object::Initialize(account.URI, account.Region, &credentials, deps);
      },
      [&](S3Object& object) {
        return object.ValidateBucketWithTimeOut(ctx, kDefaultTimeOut, input.CloudStorageResrcName,
                                                input.Region);
      });
}

}  // namespace tessaline::providers::s3
