#pragma once
// The account-level requests that the account object (AzureBlob) and the
// container connector (AzblobConnecter) both offer, each on its own client:
// the container listing, the ping and the container validation.

#include <string>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/azure/blob_client.h"
#include "src/providers/provider.h"

namespace tessaline::providers::azure::ops {

// The account's container names in the order listed, page after page, under
// a deadline of now + `timeOut`. A failure is logged with the client's error
// ("Error while fetching container list, %v") and answered ErrInternalError
// "Error while fetching container list".
platform::Result<std::vector<std::string>> ListContainers(const BlobClient& client,
                                                          const platform::Context& ctx,
                                                          TimeOut timeOut);

// The container listing with 180 seconds: true, or ErrInternalError "Error
// while fetching container list".
platform::Result<bool> Ping(const BlobClient& client, const platform::Context& ctx);

// True when `container` is listed (exact name) within 180 seconds; every
// other outcome is an error: ErrInvalidCloudStorageResrcName "Container
// Validation failed" (no listing), ErrInternalError "Cloud server returned
// empty container list", ErrInvalidCloudStorageResrcName "Container is not
// found".
platform::Result<bool> ValidateContainer(const BlobClient& client, const platform::Context& ctx,
                                         const std::string& container);

}  // namespace tessaline::providers::azure::ops
