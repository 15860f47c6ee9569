#include "src/providers/azure/azblob_connecter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "src/platform/log.h"
#include "src/providers/azure/account_ops.h"
#include "src/providers/azure/errors.h"
#include "src/providers/azure/store.h"
#include "src/security/digest.h"

namespace tessaline::providers::azure {

namespace clog = platform::clog;
using platform::Context;
using platform::ErrorT;
using platform::PooledBuffer;
using platform::Result;
using platform::Status;

namespace {

clog::LogFields AzureLog(std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, kLogTag, where);
}

clog::LogFields AzureLog(const ErrorT& err,
                         std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, kLogTag, err, where);
}

// A Get Blob answer into a pool buffer, its MD5 taken as it arrives. The
// checks that need only the answer head run before the first body byte, so a
// refused blob's body is never read; the metadata comes back as the client
// library hands it, under "Md5chksum".
CheckedChunkSink DownloadSink(const std::string& key, const std::string& chunkID,
                              std::uint64_t expectedSize, BodyDigests digests) {
  return CheckedChunkSink(
      "x-ms-meta-md5chksum", key, chunkID, expectedSize,
      [](const std::string& refusal) { AzureLog().Errorf("{}", refusal); }, digests);
}

}  // namespace

Result<Session> OpenSession(const std::string& storageAccountName, const Credentials* credentials,
                            const ClientOptions& options) {
  AzureLog().Debugf("Initializing Azure session for {}. ", storageAccountName);
  if (credentials == nullptr || credentials->SecretKey.empty()) {
    return ErrorT::Plain(std::string(kInvalidCredentialsMessage));
  }
  Result<std::shared_ptr<BlobClient>> client =
      BlobClient::New(storageAccountName, credentials->SecretKey, options);
  if (!client.ok()) return std::move(client).error();
  Result<std::shared_ptr<BlobClient>> storageClient =
      BlobClient::New(storageAccountName, credentials->SecretKey, options);
  if (!storageClient.ok()) return std::move(storageClient).error();
  AzureLog().Debugf("Azure session initialized. ");
  return Session{std::move(*client), std::move(*storageClient)};
}

Result<std::shared_ptr<AzblobConnecter>> AzblobConnecter::InitializeAzblobConnector(
    const std::string& storageAccountName, const std::string& container,
    const Credentials* credentials, const ClientOptions& options) {
  Result<Session> session = OpenSession(storageAccountName, credentials, options);
  if (!session.ok()) return std::move(session).error();
  return std::shared_ptr<AzblobConnecter>(new AzblobConnecter(container, std::move(*session)));
}

Result<bool> AzblobConnecter::PingWithTimeOut(const Context& ctx, TimeOut /*timeOut*/) const {
  return ops::Ping(*session_.client, ctx);
}
Result<std::vector<std::string>> AzblobConnecter::ListContainers(const Context& ctx) const {
  return ListContainersWithTimeOut(ctx, kDefaultTimeOut);
}
Result<std::vector<std::string>> AzblobConnecter::ListContainersWithTimeOut(const Context& ctx,
                                                                            TimeOut timeOut) const {
  return ops::ListContainers(*session_.client, ctx, timeOut);
}
Result<bool> AzblobConnecter::ValidateContainer(const Context& ctx,
                                                const std::string& container) const {
  return ops::ValidateContainer(*session_.client, ctx, container);
}

Status AzblobConnecter::UploadObjectWithTimeOut(const Context& ctx, TimeOut timeOut,
                                                const std::string& container,
                                                const std::string& key,
                                                std::span<const std::uint8_t> data,
                                                std::string_view md5Base64) const {
  const Context op = ctx.WithTimeout(timeOut);
  const std::string md5 = md5Base64.empty() ? security::Md5Base64(data) : std::string(md5Base64);
  // One Put Blob carries the bytes and the metadata; Content-MD5 makes the
  // service refuse bytes damaged on the way (Md5Mismatch).
  Status s = session_.client->PutBlob(op, container, key, data, md5);
  if (!s.ok()) AzureLog(s.error()).Errorf("Azure blob error while upload, {}", s.error());
  return s;
}

// The rules of a download, in order:
// 1. the request fails: "DownloadObject request's failed, <err>" and its error;
// 2. the service announces fewer bytes than expected: "Size of Object in
//    cloud store does not match ..." (more bytes than expected are fine);
// 3. no md5chksum metadata: "Error fetching the object with key [ k ] from
//    cloud store", and the body is not read;
// 4. the body is read into a pool buffer until it ends or the buffer is full;
//    the bytes read must equal the announced length, else "Size does not
//    match for chunkid ..." (a body longer than the buffer, a short body);
// 5. when the count matches but reading failed otherwise: "Error fetching the
//    object ... Read response from cloud store failed."
Result<Download> AzblobConnecter::DownloadObjectWithTimeOut(
    const Context& ctx, TimeOut timeOut, const std::string& container, const std::string& key,
    const std::string& chunkID, std::uint64_t expectedSize, BodyDigests digests) const {
  const Context op = ctx.WithTimeout(timeOut);
  CheckedChunkSink sink = DownloadSink(key, chunkID, expectedSize, digests);
  Result<GetResult> got = session_.client->GetBlob(op, container, key, sink);
  if (!got.ok()) {
    AzureLog(got.error()).Errorf("DownloadObject request's failed, {}", got.error());
    return std::move(got).error();
  }
  return FinishCheckedDownload(sink, got->blob.head, got->bodyFailure, key, chunkID, expectedSize,
                               kLogTag);
}

Status AzblobConnecter::DeleteObjectWithTimeOut(const Context& ctx, TimeOut timeOut,
                                                const std::string& container,
                                                const std::string& key) const {
  const Context op = ctx.WithTimeout(timeOut);
  Status s = session_.client->DeleteBlob(op, container, key);
  if (!s.ok()) AzureLog(s.error()).Errorf("Azure blob error while delete, {}", s.error());
  return s;
}

Status AzblobConnecter::DeleteObjectsWithTimeOut(const Context& ctx, TimeOut timeOut,
                                                 const std::string& container,
                                                 const std::vector<std::string>& keys) const {
  return DeleteEach(
      keys,
      [&](const std::string& key) { return DeleteObjectWithTimeOut(ctx, timeOut, container, key); },
      kLogTag, "Azure blob error while delete, {}");
}

Status AzblobConnecter::ListObjectsWithTimeOut(const Context& ctx, TimeOut /*timeOut*/,
                                               const std::string& container,
                                               ObjectQueue& queue) const {
  std::string marker;
  for (;;) {
    Result<BlobPage> page = session_.client->ListBlobs(ctx, container, marker);
    if (!page.ok()) {
      AzureLog(page.error()).Errorf("Error while listing the blob {}", page.error());
      return std::move(page).error();
    }
    std::optional<http::Failure> stopped;
    if (!SendAll(ctx, page->blobs, queue, stopped)) {
      return stopped ? ContextError(*stopped) : platform::Ok();
    }
    if (page->nextMarker.empty()) return platform::Ok();
    marker = std::move(page->nextMarker);
  }
}

ExistsResult AzblobConnecter::IsObjectExistsWithTimeOut(const Context& ctx, TimeOut timeOut,
                                                        const std::string& container,
                                                        const std::string& key) const {
  Result<bool> found = session_.storageClient->BlobExists(ctx.WithTimeout(timeOut), container, key);
  if (!found.ok()) return {"", found.error()};
  if (*found) return {"Found", platform::Ok()};
  return {"NotFound", ErrorT::Plain(std::string(kErrBlobNotFound))};
}

}  // namespace tessaline::providers::azure
