#pragma once
// AzblobConnecter: the connector of one container, with clients of its own
// built from the account name and key. The account object (AzureBlob) hands
// every object operation on a container to that container's connector.
//
// Every object operation runs under a deadline of now + its time-out (the
// plain variants use 180 seconds), inside whatever the caller's context
// allows; the object listing alone runs without a deadline. The deadline
// bounds the whole operation, its requests and their retries together.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/buffer_pool.h"
#include "src/platform/channel.h"
#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/azure/blob_client.h"
#include "src/providers/chunk_download.h"
#include "src/providers/connecter_forms.h"
#include "src/providers/provider.h"

namespace tessaline::providers::azure {

inline constexpr std::string_view kInvalidCredentialsMessage =
    "Invalid Cloud Account credentials.  Access Key ID can't be NIL or Empty";

// The two clients of a storage account: `client` for every Blob request,
// `storageClient` for the existence test of ValidateObject.
struct Session {
  std::shared_ptr<BlobClient> client;
  std::shared_ptr<BlobClient> storageClient;
};

// The constructors' common steps: debug "Initializing Azure session for %s. ",
// refuse missing credentials or an empty SecretKey (kInvalidCredentialsMessage;
// AccessKeyId is not looked at), build both clients (a key that is not
// Base64 fails with the client's error, returned unchanged), debug "Azure
// session initialized. ".
platform::Result<Session> OpenSession(const std::string& storageAccountName,
                                      const Credentials* credentials, const ClientOptions& options);

using Download = providers::Download;

class AzblobConnecter : public ConnecterForms<AzblobConnecter> {
 public:
  static platform::Result<std::shared_ptr<AzblobConnecter>> InitializeAzblobConnector(
      const std::string& storageAccountName, const std::string& container,
      const Credentials* credentials, const ClientOptions& options = {});

  const std::string& ContainerName() const { return containerName_; }
  const BlobClient& Client() const { return *session_.client; }
  const BlobClient& StorageClient() const { return *session_.storageClient; }

  // The time-out is not used: the listing always has 180 seconds.
  platform::Result<bool> PingWithTimeOut(const platform::Context& ctx, TimeOut timeOut) const;
  platform::Result<std::vector<std::string>> ListContainers(const platform::Context& ctx) const;
  platform::Result<std::vector<std::string>> ListContainersWithTimeOut(const platform::Context& ctx,
                                                                       TimeOut timeOut) const;
  platform::Result<bool> ValidateContainer(const platform::Context& ctx,
                                           const std::string& container) const;

  // Stores `data` (read in place) as a block blob with its md5chksum metadata.
  // `md5Base64`: the Base64 MD5 of `data` when the caller has it, else empty.
  platform::Status UploadObjectWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                           const std::string& container, const std::string& key,
                                           std::span<const std::uint8_t> data,
                                           std::string_view md5Base64 = {}) const;
  // Reads the blob into a pool buffer; see the size rules in the source.
  platform::Result<Download> DownloadObjectWithTimeOut(
      const platform::Context& ctx, TimeOut timeOut, const std::string& container,
      const std::string& key, const std::string& chunkID, std::uint64_t expectedSize,
      BodyDigests digests = BodyDigests::kMd5) const;
  // Deletes the blob; a missing blob is the service's BlobNotFound error.
  platform::Status DeleteObjectWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                           const std::string& container,
                                           const std::string& key) const;
  // One delete per key, in order, each with the full time-out; stops at the
  // first failure. An empty list succeeds without a request.
  platform::Status DeleteObjectsWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                            const std::string& container,
                                            const std::vector<std::string>& keys) const;
  // Sends every blob, snapshot and version of the container on `queue`, page
  // after page; each send waits until the receiver takes the entry. The
  // queue is not closed. The time-out is not applied.
  platform::Status ListObjectsWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                          const std::string& container, ObjectQueue& queue) const;
  // "Found", or "NotFound" with the BlobNotFound error, as the other stores
  // answer; asked through the second client.
  ExistsResult IsObjectExistsWithTimeOut(const platform::Context& ctx, TimeOut timeOut,
                                         const std::string& container,
                                         const std::string& key) const;

 private:
  AzblobConnecter(std::string container, Session session)
      : containerName_(std::move(container)), session_(std::move(session)) {}

  std::string containerName_;
  Session session_;
};

}  // namespace tessaline::providers::azure
