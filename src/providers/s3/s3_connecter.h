#pragma once
// S3Connecter: the connector of one bucket, with a client of its own built
// for the bucket's tier (its region). The account object (S3Object) hands
// every object operation on a bucket to that bucket's connector.
//
// Every operation that talks to the store runs under a deadline of now +
// its time-out (the plain variants use 180 seconds), inside whatever the
// caller's context allows; the object listing alone runs without a deadline.
// The deadline bounds the whole request, retries included.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "src/platform/buffer_pool.h"
#include "src/platform/channel.h"
#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/chunk_download.h"
#include "src/providers/connecter_forms.h"
#include "src/providers/deps.h"
#include "src/providers/provider.h"
#include "src/providers/s3/s3_client.h"

namespace tessaline::providers::s3 {

// The refusal of both constructors when a credential is missing.
inline constexpr std::string_view kInvalidCredentialsMessage =
    "Invalid Cloud Account credentials. Neither Access Key ID or Secret Key can't be NIL or Empty";

// Builds an S3 client with the constructors' checks and log lines, trusting
// `endpoints`' extra authorities and going through its proxies. Null or
// incomplete credentials are refused before anything is built.
platform::Result<std::shared_ptr<S3Client>> NewS3Session(const std::string& endpoint,
                                                         const std::string& region,
                                                         const Credentials* credentials,
                                                         const StoreEndpoints& endpoints);

using Download = providers::Download;

class S3Connecter : public ConnecterForms<S3Connecter> {
 public:
  static platform::Result<std::shared_ptr<S3Connecter>> InitializeS3Connector(
      const std::string& endpoint, const std::string& region, const std::string& bucket,
      const Credentials* credentials, const StoreEndpoints& endpoints);

  const std::string& BucketName() const { return bucketName_; }
  const S3Client& S3() const { return *s3_; }

  platform::Result<bool> PingWithTimeOut(const platform::Context& ctx, TimeOut timeOut) const;
  platform::Result<std::vector<std::string>> ListBuckets(const platform::Context& ctx) const;
  platform::Result<std::vector<std::string>> ListBucketsWithTimeOut(const platform::Context& ctx,
                                                                    TimeOut timeOut) const;
  platform::Status CreateBucket(const platform::Context& ctx, const std::string& bucket,
                                const std::string& region) const;
  platform::Status CreateBucketWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                           const std::string& bucket,
                                           const std::string& region) const;
  platform::Status DeleteBuckets(const platform::Context& ctx, const std::string& bucket) const;
  platform::Status DeleteBucketsWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                            const std::string& bucket) const;
  // True when the bucket is listed and lies in `region` (or in the store's
  // default region); false on every failure.
  bool ValidateBucket(const platform::Context& ctx, const std::string& bucket,
                      const std::string& region) const;
  bool ValidateBucketWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                 const std::string& bucket, const std::string& region) const;

  // Stores `data` (read in place) with its md5chksum metadata and Content-MD5.
  // `md5Base64`: the Base64 MD5 of `data` when the caller has it, else empty.
  platform::Status UploadObjectWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                           const std::string& bucket, const std::string& key,
                                           std::span<const std::uint8_t> data,
                                           std::string_view md5Base64 = {}) const;
  // Reads the object into a pool buffer; see the size rules in the source.
  platform::Result<Download> DownloadObjectWithTimeOut(
      const platform::Context& ctx, TimeOut timeOut, const std::string& bucket,
      const std::string& key, const std::string& chunkID, std::uint64_t expectedSize,
      BodyDigests digests = BodyDigests::kMd5) const;
  platform::Status DeleteObjectWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                           const std::string& bucket, const std::string& key) const;
  // All keys in one request (the store takes at most 1000); an empty list
  // succeeds at once without a request.
  platform::Status DeleteObjectsWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                            const std::string& bucket,
                                            const std::vector<std::string>& keys) const;
  // Sends every object of the bucket on `queue`, page after page; each send
  // waits until the receiver takes the entry. The queue is not closed. The
  // time-out is not applied: a listing may take as long as its receiver.
  platform::Status ListObjectsWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                          const std::string& bucket, ObjectQueue& queue) const;
  ExistsResult IsObjectExistsWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                         const std::string& bucket, const std::string& key) const;

 private:
  S3Connecter(std::string bucket, std::shared_ptr<S3Client> s3)
      : bucketName_(std::move(bucket)), s3_(std::move(s3)) {}

  std::string bucketName_;
  std::shared_ptr<S3Client> s3_;
};

}  // namespace tessaline::providers::s3
