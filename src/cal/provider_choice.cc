#include "src/cal/provider_choice.h"

#include <fmt/format.h>

#include "src/platform/log.h"
#include "src/providers/registry.h"
#include "src/providers/task_context.h"

namespace tessaline::cal::detail {

namespace clog = platform::clog;
using platform::ErrorT;
using platform::Result;

namespace {

// The common model of the object the getter found; the getter decides
// whether the context holds an object of the expected kind.
template <class T>
Result<std::shared_ptr<providers::ProviderInterf>> AsInterf(const platform::Context& ctx,
                                                            providers::ProviderKind kind,
                                                            Result<std::shared_ptr<T>> p) {
  const auto* provider = ctx.ValueAs<providers::CloudProvider>(providers::TaskKey::kCloudObject);
  // A store a test put in stands for the kind it reports.
  if (provider != nullptr && provider->Kind() == kind) {
    if (auto substitute = provider->Substitute()) {
      return std::shared_ptr<providers::ProviderInterf>(std::move(substitute));
    }
  }
  if (!p.ok()) return std::move(p).error();
  return std::shared_ptr<providers::ProviderInterf>(*p, &provider->Interf());
}

}  // namespace

Result<std::shared_ptr<providers::ProviderInterf>> ProviderFromContext(const platform::Context& ctx,
                                                                       int provider,
                                                                       std::string_view caller,
                                                                       std::string_view operation) {
  clog::LogFields log(clog::mod::kDcal, operation);
  switch (static_cast<providers::ProviderKind>(provider)) {
    case providers::ProviderKind::kS3:
      log.Debugf("{} Provider: AmazonS3\n", caller);
      return AsInterf(ctx, providers::ProviderKind::kS3, providers::GetS3ObjectFromContext(ctx));
    case providers::ProviderKind::kAzureBlob:
      log.Debugf("{} Provider: Microsoft Azure\n", caller);
      return AsInterf(ctx, providers::ProviderKind::kAzureBlob,
                      providers::GetAzblobFromContext(ctx));
    case providers::ProviderKind::kGCS:
      log.Debugf("{} Provider: Google Cloud Platform", caller);
      return AsInterf(ctx, providers::ProviderKind::kGCS, providers::GetGCSObjectFromContext(ctx));
  }
  // The layer only makes the three codes above.
  return ErrorT::Plain(fmt::format("unknown provider code {}", provider));
}

}  // namespace tessaline::cal::detail
