#include "src/providers/s3/account_ops.h"

#include "src/platform/log.h"
#include "src/providers/s3/errors.h"
#include "src/providers/s3/store.h"

namespace tessaline::providers::s3::ops {

namespace clog = platform::clog;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using platform::Status;

void LogIfCanceled(const ErrorT& err, std::string_view operation) {
  if (StoreErrorCode(err) != kErrRequestCanceled) return;
  clog::LogFields(clog::mod::kData, kLogTag, err)
      .Errorf("{} request's context canceled, {}", operation, err);
}

Result<bool> Ping(const S3Client& client, const Context& ctx, TimeOut timeOut) {
  const Context op = ctx.WithTimeout(timeOut);
  Result<std::vector<BucketEntry>> list = client.ListBuckets(op, "Ping");
  // Reaching the store and being allowed to list is the whole test: an account with no buckets
  // still answers true.
  if (!list.ok()) {
    LogIfCanceled(list.error(), "Ping");
    return std::move(list).error();
  }
  return true;
}

Result<std::vector<std::string>> ListBuckets(const S3Client& client, const Context& ctx,
                                             TimeOut timeOut) {
  const Context op = ctx.WithTimeout(timeOut);
  Result<std::vector<BucketEntry>> list = client.ListBuckets(op, "ListBuckets");
  if (!list.ok()) {
    LogIfCanceled(list.error(), "ListBuckets");
    return std::move(list).error();
  }
  std::vector<std::string> names;
  names.reserve(list->size());
  // The names are moved out, which leaves the entries hollow; that is fine only because the list
  // is local and not read again.
  for (BucketEntry& b : *list) names.push_back(std::move(b.name));
  return names;
}

Status CreateBucket(const S3Client& client, const Context& ctx, TimeOut timeOut,
                    const std::string& bucket, const std::string& region) {
  const Context op = ctx.WithTimeout(timeOut);
  Status s = client.CreateBucket(op, bucket, region, "CreateBuckets");
  if (!s.ok()) LogIfCanceled(s.error(), "CreateBuckets");
  return s;
}

Status DeleteBuckets(const S3Client& client, const Context& ctx, TimeOut timeOut,
                     const std::string& bucket) {
  const Context op = ctx.WithTimeout(timeOut);
  Status s = client.DeleteBucket(op, bucket, "DeleteBuckets");
  if (!s.ok()) LogIfCanceled(s.error(), "DeleteBuckets");
  return s;
}

Validation ValidateBucket(const S3Client& client, const Context& ctx, TimeOut timeOut,
                          const std::string& bucket) {
  Validation v;
  const Context op = ctx.WithTimeout(timeOut);
  Result<std::vector<BucketEntry>> list = client.ListBuckets(op, "ValidateBucket");
  if (!list.ok()) {
    LogIfCanceled(list.error(), "ValidateBucket");
    v.step = Validation::Step::kListFailed;
    v.err = list.error();
    return v;
  }
  if (list->empty()) {
    v.step = Validation::Step::kEmptyList;
    return v;
  }
  bool found = false;
  for (const BucketEntry& b : *list) found = found || b.name == bucket;
  if (!found) {
    v.step = Validation::Step::kNotFound;
    return v;
  }
  // The location request has no completion line.
  Result<std::string> location = client.GetBucketLocation(op, bucket, "");
  if (!location.ok()) {
    LogIfCanceled(location.error(), "ValidateBucket");
    clog::LogFields(clog::mod::kData, kLogTag, location.error())
        .Errorf("ValidateBucket request failed, {}", location.error());
    v.step = Validation::Step::kLocationFailed;
    v.err = location.error();
    return v;
  }
  v.step = Validation::Step::kDone;
  v.location = std::move(*location);
  return v;
}

}  // namespace tessaline::providers::s3::ops
