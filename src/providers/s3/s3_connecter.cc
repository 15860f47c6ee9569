/*
 * Builds credential-checked S3 clients and runs one connector's bucket and object operations
 * through them. Bucket-level calls pass the client and time-out on to the shared ops functions,
 * while object calls derive a deadline context here and call S3Client directly. The target bucket
 * comes from the argument of each call, and bucketName_ is not consulted. Downloads pair a
 * checking sink, which sees the answer while it arrives, with a finishing step that judges the
 * outcome afterwards. Listing instead loops over pages under the caller's own context.
 */
#include "src/providers/s3/s3_connecter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "src/platform/log.h"
#include "src/platform/tls/tls_settings.h"
#include "src/providers/http/store_answer.h"
#include "src/providers/s3/account_ops.h"
#include "src/providers/s3/errors.h"
#include "src/providers/s3/store.h"

namespace tessaline::providers::s3 {

namespace clog = platform::clog;
using platform::Context;
using platform::ErrorT;
using platform::PooledBuffer;
using platform::Result;
using platform::Status;

namespace {

// The default argument is evaluated where S3Log is called, so the log entry carries the caller's
// source position. Wrapping this in another helper without passing `where` along would make each
// entry point at that helper.
clog::LogFields S3Log(std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, kLogTag, where);
}

// A GET answer into a pool buffer, its MD5 taken as it arrives. The checks
// that need only the answer head run before the first body byte, so a
// refused object's body is never read.
CheckedChunkSink DownloadSink(const std::string& key, const std::string& chunkID,
                              std::uint64_t expectedSize, BodyDigests digests) {
  // The refusal text is passed as an argument to "{}" and not as the format string, so braces
  // inside an object key or chunk id are printed as they are.
  return CheckedChunkSink(
      "x-amz-meta-md5chksum", key, chunkID, expectedSize,
      [](const std::string& refusal) { S3Log().Errorf("{}", refusal); }, digests);
}

}  // namespace

Result<std::shared_ptr<S3Client>> NewS3Session(const std::string& endpoint,
                                               const std::string& region,
                                               const Credentials* credentials,
                                               const StoreEndpoints& endpoints) {
  // The null test must come first, since the other two dereference the pointer. Only the key id
  // and the secret are required here; no other credential field is checked.
  if (credentials == nullptr || credentials->AccessKeyId.empty() ||
      credentials->SecretKey.empty()) {
    return ErrorT::Plain(std::string(kInvalidCredentialsMessage));
  }
  S3Log().Debugf("Initializing S3 session for {} @ region {}. ", endpoint, region);
  S3ClientConfig config;
  config.endpoint = endpoint;
  config.region = region;
  // The credentials are copied into the config, so the caller's object need only live until this
  // call returns.
  config.credentials = *credentials;
  config.extraCaFile = endpoints.s3ExtraCaFile;
  config.proxy = endpoints.proxy;
  config.tls = platform::tls::readTLSConfig("server");
  Result<std::shared_ptr<S3Client>> client = S3Client::New(std::move(config));
  // Success means that the client could be built, not that the store answers: a wrong endpoint or
  // a rejected secret shows up with the first request.
  if (!client.ok()) return client;
  S3Log().Debugf("S3 session initialized. ");
  return client;
}

Result<std::shared_ptr<S3Connecter>> S3Connecter::InitializeS3Connector(
    const std::string& endpoint, const std::string& region, const std::string& bucket,
    const Credentials* credentials, const StoreEndpoints& endpoints) {
  Result<std::shared_ptr<S3Client>> client = NewS3Session(endpoint, region, credentials, endpoints);
  // The error is moved into a new Result because the two Result types hold different values; the
  // refusal of NewS3Session thus reaches the caller unchanged.
  if (!client.ok()) return std::move(client).error();
  // The constructor is private, which rules out std::make_shared; `new` inside this static member
  // has access to it.
  return std::shared_ptr<S3Connecter>(new S3Connecter(bucket, std::move(*client)));
}

Result<bool> S3Connecter::PingWithTimeOut(const Context& ctx, TimeOut timeOut) const {
  return ops::Ping(*s3_, ctx, timeOut);
}
Result<std::vector<std::string>> S3Connecter::ListBuckets(const Context& ctx) const {
  return ListBucketsWithTimeOut(ctx, kDefaultTimeOut);
}
Result<std::vector<std::string>> S3Connecter::ListBucketsWithTimeOut(const Context& ctx,
                                                                     TimeOut timeOut) const {
  return ops::ListBuckets(*s3_, ctx, timeOut);
}
Status S3Connecter::CreateBucket(const Context& ctx, const std::string& bucket,
                                 const std::string& region) const {
  return CreateBucketWithTimeOut(ctx, kDefaultTimeOut, bucket, region);
}
Status S3Connecter::CreateBucketWithTimeOut(const Context& ctx, TimeOut timeOut,
                                            const std::string& bucket,
                                            const std::string& region) const {
  return ops::CreateBucket(*s3_, ctx, timeOut, bucket, region);
}
Status S3Connecter::DeleteBuckets(const Context& ctx, const std::string& bucket) const {
  return DeleteBucketsWithTimeOut(ctx, kDefaultTimeOut, bucket);
}
Status S3Connecter::DeleteBucketsWithTimeOut(const Context& ctx, TimeOut timeOut,
                                             const std::string& bucket) const {
  return ops::DeleteBuckets(*s3_, ctx, timeOut, bucket);
}

bool S3Connecter::ValidateBucket(const Context& ctx, const std::string& bucket,
                                 const std::string& region) const {
  return ValidateBucketWithTimeOut(ctx, kDefaultTimeOut, bucket, region);
}

// Each step other than kDone collapses into false, so a caller cannot tell an unreachable store
// from a missing bucket or another region. S3Object's method of the same name turns those steps
// into distinct errors.
bool S3Connecter::ValidateBucketWithTimeOut(const Context& ctx, TimeOut timeOut,
                                            const std::string& bucket,
                                            const std::string& region) const {
  ops::Validation v = ops::ValidateBucket(*s3_, ctx, timeOut, bucket);
  if (v.step != ops::Validation::Step::kDone) return false;
  S3Log().Debugf("Location received, {}", v.location);
  // An empty location is accepted for whatever region was asked. With region "eu-west-1", the
  // locations "" and "eu-west-1" give true and "us-west-2" gives false. The comparison is exact,
  // letter case included.
  return v.location.empty() || v.location == region;
}

Status S3Connecter::UploadObjectWithTimeOut(const Context& ctx, TimeOut timeOut,
                                            const std::string& bucket, const std::string& key,
                                            std::span<const std::uint8_t> data,
                                            std::string_view md5Base64) const {
  // The clock starts before the MD5 is computed, so hashing a large buffer uses up part of the
  // time-out.
  const Context op = ctx.WithTimeout(timeOut);
  // A digest given by the caller is passed on without being compared with `data`; only an empty
  // one causes the whole buffer to be hashed here.
  const std::string md5 = md5Base64.empty() ? Md5Base64(data) : std::string(md5Base64);
  Status s = s3_->PutObject(op, bucket, key, data, md5, "UploadObject");
  // Plain errors are returned without this log line; for the others the store's error code is
  // logged, and the caller gets the full error either way.
  if (!s.ok() && !s.error().IsPlain()) {
    S3Log().Errorf("S3 error while upload, {}", StoreErrorCode(s.error()));
  }
  return s;
}

// The size rules of a download, in order:
// 1. the request fails: its error;
// 2. the store announces fewer bytes than expected: "Size of Object in cloud
//    store does not match ..." (more bytes than expected are fine);
// 3. no md5chksum metadata: "Error fetching the object with key [ k ] from
//    cloud store", and the body is not read;
// 4. the body is read into a pool buffer until it ends or the buffer is full;
//    the bytes read must equal the announced length, else "Size does not
//    match for chunkid ..." (a body longer than the buffer, a short body);
// 5. when the count matches but reading failed otherwise: "Error fetching the
//    object ... Read response from cloud store failed."
Result<Download> S3Connecter::DownloadObjectWithTimeOut(
    const Context& ctx, TimeOut timeOut, const std::string& bucket, const std::string& key,
    const std::string& chunkID, std::uint64_t expectedSize, BodyDigests digests) const {
  const Context op = ctx.WithTimeout(timeOut);
  // The sink is handed over by reference and read again after the request, so it has to stay in
  // this scope until FinishCheckedDownload has run.
  CheckedChunkSink sink = DownloadSink(key, chunkID, expectedSize, digests);
  Result<GetResult> got = s3_->GetObject(op, bucket, key, sink, "DownloadObject");
  // This branch covers only requests that got no 2xx answer head. A body that broke off, or that
  // the sink refused, still arrives as an ok result with the reason in bodyFailure.
  if (!got.ok()) {
    if (!got.error().IsPlain()) {
      S3Log().Errorf("DownloadObject request's failed, {}", StoreErrorCode(got.error()));
    }
    return std::move(got).error();
  }
  // Both halves of the outcome are needed here: the sink knows what was received and checked, and
  // bodyFailure tells how reading ended. An ok `got` alone must not be taken as a complete object.
  return FinishCheckedDownload(sink, got->object.head, got->bodyFailure, key, chunkID, expectedSize,
                               kLogTag);
}

Status S3Connecter::DeleteObjectWithTimeOut(const Context& ctx, TimeOut timeOut,
                                            const std::string& bucket,
                                            const std::string& key) const {
  const Context op = ctx.WithTimeout(timeOut);
  Status s = s3_->DeleteObject(op, bucket, key, "DeleteObject");
  if (!s.ok()) ops::LogIfCanceled(s.error(), "DeleteObject");
  return s;
}

Status S3Connecter::DeleteObjectsWithTimeOut(const Context& ctx, TimeOut timeOut,
                                             const std::string& bucket,
                                             const std::vector<std::string>& keys) const {
  // Returns before a context or a request is made, so an empty list succeeds even when the
  // caller's context has already ended.
  if (keys.empty()) return platform::Ok();
  const Context op = ctx.WithTimeout(timeOut);
  Status s = s3_->DeleteObjects(op, bucket, keys, "DeleteObjects");
  if (!s.ok()) ops::LogIfCanceled(s.error(), "DeleteObjects");
  return s;
}

Status S3Connecter::ListObjectsWithTimeOut(const Context& ctx, TimeOut /*timeOut*/,
                                           const std::string& bucket, ObjectQueue& queue) const {
  // The caller's `ctx` is used directly, so its cancellation or deadline is the only time limit on
  // the listing. The empty token asks for the first page.
  Result<ListPage> page = s3_->ListObjectsV2(ctx, bucket, "", "ListObjects");
  if (!page.ok()) {
    ops::LogIfCanceled(page.error(), "ListObjects");
    return std::move(page).error();
  }
  if (page->objects.empty()) return platform::Ok();
  long count = 0;
  // The counter lives outside the page loop, so numbering carries on across pages. It is logged
  // before being raised, which makes the first number 0.
  auto each = [&count](const ObjectInfo&) {
    S3Log().Debugf("nubmer of objects found {}", count);
    ++count;
  };
  // With 1005 objects in pages of 1000 and 5, the first pass sends 1000, sees `truncated` and
  // fetches with the token; the second sends 5 and returns. When a later page fails, the entries
  // already sent stay with the receiver, so an error can follow a partial listing.
  for (;;) {
    std::optional<http::Failure> stopped;
    // A false return ends the listing in one of two ways: with `stopped` set it becomes a
    // cancellation error, and with it unset the call reports success although objects may remain
    // unsent.
    if (!SendAll(ctx, page->objects, queue, stopped, each)) {
      return stopped ? CanceledError(*stopped) : platform::Ok();
    }
    if (!page->truncated) return platform::Ok();
    // The token is copied out first because the next statement replaces the page that owns it.
    const std::string token = page->nextContinuationToken;
    page = s3_->ListObjectsV2(ctx, bucket, token, "ListObjects");
    if (!page.ok()) return std::move(page).error();
  }
}

// A missing object is reported as a failure, not as an ok status with a negative answer. Callers
// tell it from other failures by the code string or the error; "Found" is paired only with an ok
// status.
ExistsResult S3Connecter::IsObjectExistsWithTimeOut(const Context& ctx, TimeOut timeOut,
                                                    const std::string& bucket,
                                                    const std::string& key) const {
  const Context op = ctx.WithTimeout(timeOut);
  Result<ObjectHead> head = s3_->HeadObject(op, bucket, key, "IsObjectExists");
  if (head.ok()) return {"Found", platform::Ok()};
  ops::LogIfCanceled(head.error(), "IsObjectExists");
  const std::string code = StoreErrorCode(head.error());
  // Only the not-found case is logged as an error here, with the error attached to the entry's
  // fields.
  if (http::IsNotFound(head.error())) {
    clog::LogFields(clog::mod::kData, kLogTag, head.error())
        .Errorf("IsObjectExists: object not found , {}", head.error());
  }
  return {code, head.error()};
}

}  // namespace tessaline::providers::s3
