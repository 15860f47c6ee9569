#pragma once
// The project-level requests that the account object (GcsObject) and the
// container connector (GcsConnecter) both offer, each on its own client:
// the container listing, the ping and the container validation.

#include <string>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/gcs/gcs_client.h"
#include "src/providers/provider.h"

namespace tessaline::providers::gcs::ops {

// The bucket names of `project` in the order listed, page after page, under
// a deadline of now + `timeOut`. A failure is logged with the client's error
// and answered ErrInternalError "Error while fetching container list".
platform::Result<std::vector<std::string>> ListBuckets(const GcsClient& client,
                                                       const std::string& project,
                                                       const platform::Context& ctx,
                                                       TimeOut timeOut);

// The container listing with 180 seconds: true, or ErrInternalError "Error
// while fetching container list".
platform::Result<bool> Ping(const GcsClient& client, const std::string& project,
                            const platform::Context& ctx);

// True when `container` is listed (exact name) within 180 seconds; every
// other outcome is an error: ErrInvalidCloudStorageResrcName "Container
// Validation failed" (no listing), ErrInternalError "Cloud server returned
// empty container list", ErrInvalidCloudStorageResrcName "Container is not
// found".
platform::Result<bool> ValidateBucket(const GcsClient& client, const std::string& project,
                                      const platform::Context& ctx, const std::string& container);

}  // namespace tessaline::providers::gcs::ops
