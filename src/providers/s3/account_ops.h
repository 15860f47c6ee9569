#pragma once
// The account-level requests that the account object (S3Object) and the
// bucket connector (S3Connecter) both offer, each on its own client, and the
// cancellation line every operation writes when its deadline passed.

#include <string>
#include <string_view>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/provider.h"
#include "src/providers/s3/s3_client.h"

namespace tessaline::providers::s3::ops {

// When `err` says the request was cancelled ("RequestCanceled"), logs the
// error "<operation> request's context canceled, <err>".
void LogIfCanceled(const platform::ErrorT& err, std::string_view operation);

platform::Result<bool> Ping(const S3Client& client, const platform::Context& ctx, TimeOut timeOut);
platform::Result<std::vector<std::string>> ListBuckets(const S3Client& client,
                                                       const platform::Context& ctx,
                                                       TimeOut timeOut);
platform::Status CreateBucket(const S3Client& client, const platform::Context& ctx, TimeOut timeOut,
                              const std::string& bucket, const std::string& region);
platform::Status DeleteBuckets(const S3Client& client, const platform::Context& ctx,
                               TimeOut timeOut, const std::string& bucket);

// How a bucket validation went, for the two callers that report it
// differently.
struct Validation {
  enum class Step {
    kListFailed,      // the bucket list could not be read (`err` holds why)
    kEmptyList,       // the store lists no bucket
    kNotFound,        // no bucket has exactly this name
    kLocationFailed,  // the location request failed (`err` holds why)
    kDone,            // `location` holds the bucket's location
  };
  Step step = Step::kListFailed;
  std::optional<platform::ErrorT> err;
  std::string location;
};

// Lists the buckets (completion line "ValidateBucket") and reads the named
// bucket's location, both under one deadline of now + `timeOut`.
Validation ValidateBucket(const S3Client& client, const platform::Context& ctx, TimeOut timeOut,
                          const std::string& bucket);

}  // namespace tessaline::providers::s3::ops
