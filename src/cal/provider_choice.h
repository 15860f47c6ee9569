#pragma once
// The provider object a task uses, chosen from its context by the task's
// provider code, as the common model of the stores.

#include <memory>
#include <string_view>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/provider.h"

namespace tessaline::cal::detail {

// Logs which provider the task uses ("<caller> Provider: AmazonS3", ...)
// under `operation`, and fails when the context holds no provider object of
// that kind.
platform::Result<std::shared_ptr<providers::ProviderInterf>> ProviderFromContext(
    const platform::Context& ctx, int provider, std::string_view caller,
    std::string_view operation);

}  // namespace tessaline::cal::detail
