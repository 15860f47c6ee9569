#pragma once
// POST /api/v1/data/get_container_list: the containers (buckets) a stored
// cloud account can see, so that an administrator can pick one for a tier.
// An external route (token with at least "readadmin").
//
// The body is one JSON value {"id": <account>, "storageAccountName": ...,
// "type": ...}; the last two must equal the stored account's for Azure
// accounts and are not looked at otherwise. The answer is the JSON array of
// {"storageresourcename": <name>} in the store's order and a newline, or
// null and a newline when the account has no container. The store client
// lives for the request only; the listing is bounded by 15 seconds (S3,
// Azure) or 180 seconds (GCS).

#include <chrono>
#include <string>
#include <vector>

#include "src/providers/deps.h"
#include "src/rest/http.h"

namespace tessaline::rest {

struct GetContainerListRequestT {
  std::uint32_t CloudAccId = 0;  // "id"
  std::string CloudAccName;      // "storageAccountName"
  std::string CloudAccType;      // "type"
};

struct GetContainerListResponseT {
  std::string ContainerName;  // "storageresourcename"
};

// The most of the body that is read.
inline constexpr std::size_t kMaxContainerListBodyBytes = 64 << 10;

// The answer's body for `names`, newline included.
std::string ContainerListBody(const std::vector<std::string>& names);

// The handler, on the database, the secret opener and the store endpoints of
// `deps`.
void GetContainerList(ResponseWriter& w, Request& r, const providers::ProviderDeps& deps);

}  // namespace tessaline::rest
