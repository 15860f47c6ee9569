/*
 * Turns a numeric provider code into the object through which a task reaches its store. The code
 * is first looked up among the registered stores, whose descriptor also supplies the log line, and
 * then the matching object is taken from the context; a failure in either step is returned as an
 * error.
 */
#include "src/cal/provider_choice.h"

#include <fmt/format.h>

#include "src/platform/log.h"
#include "src/providers/registry.h"
#include "src/providers/task_context.h"

namespace tessaline::cal::detail {

namespace clog = platform::clog;
using platform::ErrorT;
using platform::Result;

Result<std::shared_ptr<providers::ProviderInterf>> ProviderFromContext(const platform::Context& ctx,
                                                                       int provider,
                                                                       std::string_view caller,
                                                                       std::string_view operation) {
  clog::LogFields log(clog::mod::kDcal, operation);
  // The cast accepts any integer, so the null check after the lookup is what rejects unknown
  // codes.
  const auto kind = static_cast<providers::ProviderKind>(provider);
  const providers::StoreDescriptor* store = providers::FindStore(kind);
  // The layer only makes the codes of registered stores.
  if (store == nullptr) return ErrorT::Plain(fmt::format("unknown provider code {}", provider));
  log.Debugf(fmt::runtime(store->branchLine), caller);
  Result<std::shared_ptr<providers::ObjectStore>> object =
      providers::GetStoreFromContext(ctx, kind);
  if (!object.ok()) return std::move(object).error();
  return std::shared_ptr<providers::ProviderInterf>(std::move(*object));
}

}  // namespace tessaline::cal::detail
