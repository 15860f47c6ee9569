#include "src/providers/gcs/gcs_connecter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "src/platform/log.h"
#include "src/providers/gcs/account_ops.h"
#include "src/providers/gcs/errors.h"
#include "src/providers/gcs/requests.h"
#include "src/providers/gcs/store.h"
#include "src/security/digest.h"

namespace tessaline::providers::gcs {

namespace clog = platform::clog;
using platform::Context;
using platform::ErrorT;
using platform::PooledBuffer;
using platform::Result;
using platform::Status;

namespace {

clog::LogFields GcsLog(std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, kLogTag, where);
}

clog::LogFields GcsLog(const ErrorT& err,
                       std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, kLogTag, err, where);
}

}  // namespace

Result<SessionOptions> WithEndpoints(SessionOptions options, const StoreEndpoints& endpoints) {
  if (!options.endpoint && !endpoints.gcsEmulatorHost.empty()) {
    Result<Endpoint> emulator = EmulatorEndpoint(endpoints.gcsEmulatorHost);
    if (!emulator.ok()) return std::move(emulator).error();
    options.endpoint = std::move(*emulator);
  }
  if (options.emulatorHost.empty()) options.emulatorHost = endpoints.gcsEmulatorHost;
  options.proxy = endpoints.proxy;
  return options;
}

Result<Session> OpenSession(std::string_view keyFile, const SessionOptions& options) {
  GcsClientConfig config;
  config.keyFile = std::string(keyFile);
  config.endpoint = options.endpoint;
  config.pageSize = options.pageSize;
  config.retry = options.retry;
  config.proxy = options.proxy;
  config.emulatorHost = options.emulatorHost;
  Result<std::shared_ptr<GcsClient>> client = GcsClient::New(std::move(config));
  if (!client.ok()) {
    GcsLog(client.error()).Errorf("Failed to connect to Google cloud storage {}", client.error());
    return std::move(client).error();
  }
  Session session{std::move(*client), ""};
  Result<ProjectInfo> info = DecodeProjectInfo(keyFile);
  if (!info.ok()) {
    GcsLog(info.error()).Errorf("Failed to unmarshal {}", info.error());
  } else {
    session.projectId = std::move(info->ProjId);
  }
  return session;
}

// The container name is only stored. Building the client makes no request, so success here does
// not show that the bucket exists or that the store accepts the key.
Result<std::shared_ptr<GcsConnecter>> GcsConnecter::InitializeGCSConnector(
    std::string_view keyFile, const std::string& container, const SessionOptions& options) {
  GcsLog().Debugf("Initializing GCS session.");
  Result<Session> session = OpenSession(keyFile, options);
  if (!session.ok()) return std::move(session).error();
  GcsLog().Debugf("GCS session initialized. ");
  // The constructor is private, which std::make_shared could not reach, hence the plain `new`.
  return std::shared_ptr<GcsConnecter>(new GcsConnecter(container, std::move(*session)));
}

Result<bool> GcsConnecter::PingWithTimeOut(const Context& ctx, TimeOut /*timeOut*/) const {
  return ops::Ping(*client_, projectId_, ctx);
}
Result<std::vector<std::string>> GcsConnecter::ListBuckets(const Context& ctx) const {
  return ListBucketsWithTimeOut(ctx, kDefaultTimeOut);
}
Result<std::vector<std::string>> GcsConnecter::ListBucketsWithTimeOut(const Context& ctx,
                                                                      TimeOut timeOut) const {
  return ops::ListBuckets(*client_, projectId_, ctx, timeOut);
}
Result<bool> GcsConnecter::ValidateBucket(const Context& ctx, const std::string& container) const {
  return ops::ValidateBucket(*client_, projectId_, ctx, container);
}

Status GcsConnecter::UploadObjectWithTimeOut(const Context& ctx, TimeOut timeOut,
                                             const std::string& container, const std::string& key,
                                             std::span<const std::uint8_t> data,
                                             std::string_view md5Base64) const {
  // The clock starts before the checksum is computed, so hashing a large chunk uses up part of the
  // time-out.
  const Context op = ctx.WithTimeout(timeOut);
  // A digest given by the caller is used as it is, without being compared with `data` here; only
  // an empty one makes this method hash the bytes.
  const std::string md5 = md5Base64.empty() ? security::Md5Base64(data) : std::string(md5Base64);
  // Names the store cannot take are refused before anything is sent.
  if (Status names = CheckNames(container, key); !names.ok()) {
    GcsLog(names.error()).Errorf("Google cloud storage error while upload, {}", names.error());
    return names;
  }
  // The bytes and the object's attributes go in one request, which also
  // completes the upload.
  Status s = client_->InsertObject(op, container, key, data, md5);
  if (!s.ok()) {
    GcsLog(s.error()).Errorf("Google cloud storage error while upload, writer close with , {}",
                             s.error());
  }
  return s;
}

// The rules of a download, in order:
// 1. the object's attributes cannot be read (a missing object among
//    others): "DownloadObject request's failed, <err>" and the error;
// 2. the object is shorter than expected: "Size of Object in cloud store
//    does not match ..." (a longer object is fine);
// 3. the checksum is the md5chksum metadata, empty when there is none;
// 4. the bytes of the generation just read are read into a pool buffer
//    until they end or the buffer is full; a read that cannot start fails
//    as in 1;
// 5. the count must equal the object's size, else "Size does not match for
//    chunkid ..." (an object longer than the buffer, a cut body);
// 6. when the count matches but reading failed otherwise: "Error fetching the
//    object ... Read response from cloud store failed."
// Reading the bytes of the generation whose attributes were read keeps the
// size and checksum those of the bytes returned, even when the object is
// replaced meanwhile (the read then finds it gone, as in 4).
Result<Download> GcsConnecter::DownloadObjectWithTimeOut(
    const Context& ctx, TimeOut timeOut, const std::string& container, const std::string& key,
    const std::string& chunkID, std::uint64_t expectedSize, BodyDigests digests) const {
  const Context op = ctx.WithTimeout(timeOut);
  Result<ObjectAttrs> attrs = client_->GetObject(op, container, key);
  if (!attrs.ok()) {
    GcsLog(attrs.error()).Errorf("DownloadObject request's failed, {}", attrs.error());
    return std::move(attrs).error();
  }
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(attrs->size, 0));
  if (expectedSize > size) {
    ErrorT err = ErrorT::Plain(fmt::format(
        "Size of Object in cloud store does not match for chunkid {}, key {} with requested {} "
        "and received {}",
        chunkID, key, expectedSize, size));
    GcsLog().Errorf("{}", err.Message());
    return err;
  }
  const std::string checksum = attrs->md5chksum.value_or("");

  ChunkSink sink(digests);
  Result<ReadResult> read = client_->ReadObject(op, container, key, attrs->generation, sink);
  if (!read.ok()) {
    GcsLog(read.error()).Errorf("DownloadObject request's failed, {}", read.error());
    return std::move(read).error();
  }
  const std::size_t count = sink.count();
  if (count != size) {
    ErrorT err = ErrorT::Plain(
        fmt::format("Size does not match for chunkid {} with requested {} and received {}", chunkID,
                    expectedSize, count));
    GcsLog().Errorf("{}", err.Message());
    return err;  // the sink gives its buffer back to the pool
  }
  if (read->bodyFailure != http::Failure::kNone) {
    ErrorT err = ErrorT::Plain(fmt::format(
        "Error fetching the object with key [ {} ] from cloud store. Read response from cloud "
        "store failed.",
        key));
    GcsLog().Errorf("{}", err.Message());
    return err;
  }
  GcsLog().Debugf("Chunk downloaded with count {} and hash {} and key {} and chunk id {}\n", count,
                  checksum, key, chunkID);
  return sink.Take(checksum);
}

// Needs two requests under one deadline. A missing object already fails at the attribute read, so
// deleting something absent is an error and not a quiet success.
Status GcsConnecter::DeleteObjectWithTimeOut(const Context& ctx, TimeOut timeOut,
                                             const std::string& container,
                                             const std::string& key) const {
  const Context op = ctx.WithTimeout(timeOut);
  Result<ObjectAttrs> attrs = client_->GetObject(op, container, key);
  if (!attrs.ok()) {
    GcsLog(attrs.error()).Errorf("Google cloud storage error while delete, {}", attrs.error());
    return std::move(attrs).error();
  }
  // Must stay between the two requests: a test can replace the object here and see that the delete
  // still names the old generation. The check is needed because calling an empty std::function
  // throws.
  if (beforeDelete_) beforeDelete_(key);
  Status s = client_->DeleteObject(op, container, key, attrs->generation);
  if (!s.ok()) {
    GcsLog(s.error()).Errorf("Google cloud storage error while delete, {}", s.error());
  }
  return s;
}

Status GcsConnecter::DeleteObjectsWithTimeOut(const Context& ctx, TimeOut timeOut,
                                              const std::string& container,
                                              const std::vector<std::string>& keys) const {
  return DeleteEach(
      keys,
      [&](const std::string& key) { return DeleteObjectWithTimeOut(ctx, timeOut, container, key); },
      kLogTag, "Google cloud storage error while delete, {}");
}

Status GcsConnecter::ListObjectsWithTimeOut(const Context& ctx, TimeOut /*timeOut*/,
                                            const std::string& container,
                                            ObjectQueue& queue) const {
  std::string token;
  for (;;) {
    Result<ObjectPage> page = client_->ListObjects(ctx, container, token);
    if (!page.ok()) {
      return ErrorT::Plain(
          fmt::format("Bucket({}).Objects: {}", clog::Quoted(container), page.error()));
    }
    std::vector<ObjectInfo> infos;
    infos.reserve(page->objects.size());
    for (ObjectAttrs& o : page->objects) infos.push_back({std::move(o.name), o.updated, o.size});
    auto each = [](const ObjectInfo& o) {
      GcsLog().Errorf("Object {} found on the GCP Cloud", o.Key);
    };
    std::optional<http::Failure> stopped;
    if (!SendAll(ctx, infos, queue, stopped, each)) {
      return stopped ? ContextError(*stopped) : platform::Ok();
    }
    if (page->nextPageToken.empty()) return platform::Ok();
    token = std::move(page->nextPageToken);
  }
}

// Gives one of three answers: "Found" with an OK status, "NotFound" with the store's error, or an
// empty string with the error when the question could not be settled. Since "NotFound" also
// carries an error, callers must look at the string before treating the status as a failure.
ExistsResult GcsConnecter::IsObjectExistsWithTimeOut(const Context& ctx, TimeOut timeOut,
                                                     const std::string& container,
                                                     const std::string& key) const {
  const Context op = ctx.WithTimeout(timeOut);
  Result<ObjectAttrs> attrs = client_->GetObject(op, container, key);
  if (attrs.ok()) return {"Found", platform::Ok()};
  if (IsObjectNotExist(attrs.error())) {
    GcsLog(attrs.error()).Errorf("Google cloud storage error object not found, {}", attrs.error());
    return {"NotFound", attrs.error()};
  }
  return {"", attrs.error()};
}

}  // namespace tessaline::providers::gcs
