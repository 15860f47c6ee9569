// Validation of a cloud account before it is stored, and of a container name
// before a tier is made on it. Both run as tasks on "validation", a pool of
// their own: a validation waits on a store the caller names (for up to the
// ping's time-out when it never answers), and on "data" it would hold the
// workers uploads and deletions need. They change nothing in the database or
// the account store. The request's context bounds each of them as well.

#include <fmt/format.h>

#include <memory>
#include <string_view>

#include "src/cal/cal.h"
#include "src/cal/tasks.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/providers/registry.h"

namespace tessaline::cal {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::Context;
using platform::Result;
using platform::Status;
using providers::ProviderKind;

// The two field sets differ only in module: the tasks' start and end lines go out under kMcal,
// while entry points, provider names and refusals go out under kDcal.
clog::LogFields Dcal() { return {clog::mod::kDcal, clog::op::kRead}; }
clog::LogFields Mcal() { return {clog::mod::kMcal, clog::op::kRead}; }

// The store settings of an account to check, taken from the input alone.
providers::StoreSettings SettingsOf(const ValidateCloudAccountInput& in) {
  providers::StoreSettings settings;
  settings.URI = in.URI;
  settings.Region = in.Region;
  settings.StorageAccountName = in.StorageAccountName;
  // Only the key id and the secret come from the input; the third credential stays empty.
  settings.credentials = providers::Credentials{in.SecKeyID, in.SecKey, ""};
  settings.ServiceAccountInfo = in.ServiceAccountInfo;
  return settings;
}

class ValidateCloudAccountTask
    : public detail::CloudTask<const ValidateCloudAccountInput, ValidateCloudAccountOutput> {
 public:
  ValidateCloudAccountTask(Context ctx, int provider, const ValidateCloudAccountInput* arg,
                           providers::ProviderDeps deps)
      : CloudTask(std::move(ctx), provider, arg), deps_(std::move(deps)) {}

  // Send runs on both outcomes, so the waiting side gets an answer either way: Err is empty when
  // the store answered and holds the refusal otherwise.
  void Execute() override {
    constexpr std::string_view kTag = "ValidateCloudAccountTask.Execute()";
    Mcal().Debugf("{} - start", kTag);
    ValidateCloudAccountOutput out;
    out.Err = Check();
    Mcal().Debugf("{} - End", kTag);
    Send(std::move(out));
  }

 private:
  // Builds a store from the input alone, pings it, and drops it.
  std::optional<platform::ErrorT> Check() const {
    const auto kind = static_cast<ProviderKind>(provider);
    const providers::StoreDescriptor* texts = providers::FindStore(kind);
    if (texts == nullptr) {
      return platform::New(codes::ErrUnknownClAccount,
                           "Cloud Account target or credentials are incorrect");
    }
    Dcal().Debugf("{} Provider: {}", "ValidateCloudAccountTask", texts->accountCheckName);
    const std::string_view failure = texts->accountCheckFailure;
    auto refused = [&](const platform::ErrorT& cause) {
      Dcal().Errorf("{} {}", failure, cause.Error());
      return platform::New(codes::ErrUnknownClAccount, std::string(failure), cause);
    };
    Result<std::shared_ptr<providers::ObjectStore>> store =
        providers::NewObjectStore(kind, SettingsOf(*arg), deps_);
    if (!store.ok()) return refused(store.error());
    Result<bool> reachable = (*store)->PingWithTimeOut(ctx, kValidationPingTimeOut);
    if (!reachable.ok()) return refused(reachable.error());
    if (!*reachable) {
      Dcal().Errorf("{}", failure);
      return platform::New(codes::ErrUnknownClAccount, std::string(failure));
    }
    return std::nullopt;
  }

  providers::ProviderDeps deps_;
};

std::shared_ptr<ValidateCloudAccountTask> NewValidateCloudAccountTask(
    Context ctx, int provider, const ValidateCloudAccountInput* arg, providers::ProviderDeps deps) {
  return std::make_shared<ValidateCloudAccountTask>(std::move(ctx), provider, arg, std::move(deps));
}

class ValidateCloudStorageResrcNameTask
    : public detail::CloudTask<const ValidateCloudStorageResrcNameInput,
                               ValidateCloudStorageResrcNameOutput> {
 public:
  ValidateCloudStorageResrcNameTask(Context ctx, int provider,
                                    const ValidateCloudStorageResrcNameInput* arg,
                                    providers::ProviderDeps deps)
      : CloudTask(std::move(ctx), provider, arg), deps_(std::move(deps)) {}

  void Execute() override {
    Mcal().Debugf("{} - start", "ValidateCloudStorageResrcNameTask.Execute()");
    const auto kind = static_cast<ProviderKind>(provider);
    Dcal().Debugf("{} Provider: {}", "ValidateCloudStorageResrcNameTask",
                  providers::ProviderLogName(kind));
    ValidateCloudStorageResrcNameOutput out;
    // Unlike the account task, this one puts no text of its own over the failure: the provider
    // layer's error goes into the output as it came.
    if (Status s = providers::ValidateContainerName(ctx, kind, *arg, deps_); !s.ok()) {
      out.Err = s.error();
    }
    Send(std::move(out));
  }

 private:
  providers::ProviderDeps deps_;
};

std::shared_ptr<ValidateCloudStorageResrcNameTask> NewValidateCloudStorageResrcNameTask(
    Context ctx, int provider, const ValidateCloudStorageResrcNameInput* arg,
    providers::ProviderDeps deps) {
  return std::make_shared<ValidateCloudStorageResrcNameTask>(std::move(ctx), provider, arg,
                                                             std::move(deps));
}

}  // namespace

ValidateCloudAccountOutput CAL::ProcessValidateCloudAccount(const Context& ctx,
                                                            const ValidateCloudAccountInput& in) {
  Dcal().Debugf("CAL: ProcessValidateCloudAccount");
  // The account types an account validation accepts, compared exactly.
  const providers::StoreDescriptor* store = providers::FindStoreForType(in.Type);
  if (store == nullptr) {
    Dcal().Debugf("{} Invalid cloud account type: \"{}\"", "ProcessValidateCloudAccount", in.Type);
    ValidateCloudAccountOutput out;
    out.Err = platform::New(codes::ErrUnknownClAccount,
                            "Cloud Account target or credentials are incorrect");
    return out;
  }
  auto task = NewValidateCloudAccountTask(ctx, static_cast<int>(store->kind), &in, Deps());
  return detail::SubmitAndWait<ValidateCloudAccountOutput>(*ValidationWorkers, std::move(task));
}

ValidateCloudStorageResrcNameOutput CAL::ProcessValidateCloudStorageResrcName(
    const Context& ctx, const ValidateCloudStorageResrcNameInput& in) {
  Dcal().Debugf("CAL: ProcessValidateCloudStorageResrcName");
  Dcal().Debugf("{} Cloud type {}", "ProcessValidateCloudStorageResrcName", in.ClAcType);
  auto task = NewValidateCloudStorageResrcNameTask(ctx, ProviderCode(in.ClAcType), &in, Deps());
  return detail::SubmitAndWait<ValidateCloudStorageResrcNameOutput>(*ValidationWorkers,
                                                                    std::move(task));
}

}  // namespace tessaline::cal
