// container create | remove: the container a tier stores its chunks in, made
// or removed on the store of a cloud account (S3, GCS) with the account's own
// stored credentials (its secret opened with the master key, never printed).
// A local stack needs a bucket per instance before its tiers can be used.

#include <chrono>
#include <cstdio>

#include "src/platform/context.h"
#include "src/providers/registry.h"
#include "src/security/keys.h"
#include "tools/admin/tool_support.h"
#include "tools/db/commands.h"

namespace tessaline::tools {
namespace {

using namespace std::chrono_literals;

struct ContainerArgs {
  db::CloudAccountIDT accountId = 0;
  std::string accountName;
  std::string bucket;
  std::string region;
};

// The account's store as the service would reach it: built from the stored
// account (its secret opened with the master key), whatever its kind.
providers::CloudProvider OpenStore(const ContainerArgs& a, const DBToolOptions& options,
                                   std::string* region) {
  db::SqlDB& handle = OpenDatabase(options);
  auto found = a.accountName.empty() ? handle.FindByIDInCloudAccountJournal(a.accountId)
                                     : handle.FindByNameInCloudAccountJournal(a.accountName);
  if (!found.ok()) Fail(found.error());
  if (auto s = security::InitORVKeys(); !s.ok()) Fail(s.error());
  *region = a.region.empty() ? found->Region : a.region;
  auto store = providers::GetCloudProvider(platform::Context().WithTimeout(60s), *found);
  if (!store.ok()) Fail(store.error());
  return *store;
}

}  // namespace

void RegisterContainerCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options) {
  CLI::App* family =
      app.add_subcommand("container", "Containers (buckets) on a cloud account's store");
  family->require_subcommand(1);
  auto args = std::make_shared<ContainerArgs>();

  auto addAccountOptions = [args](CLI::App* cmd) {
    auto* byId = cmd->add_option("--account-id", args->accountId, "Cloud account ID");
    auto* byName = cmd->add_option("--account-name", args->accountName, "Cloud account name");
    byId->excludes(byName);
    cmd->add_option("--bucket", args->bucket, "Container (bucket) name")->required();
  };
  auto needAccount = [args] {
    if (args->accountId == 0 && args->accountName.empty()) {
      Fail("give --account-id or --account-name");
    }
  };

  CLI::App* create = family->add_subcommand("create", "Create a bucket");
  addAccountOptions(create);
  create->add_option("--region", args->region, "Bucket region (default: the account's)");
  create->callback([args, options, needAccount] {
    needAccount();
    std::string region;
    auto store = OpenStore(*args, *options, &region);
    platform::Context ctx;
    if (auto s = store.Store().CreateContainer(ctx.WithTimeout(60s), args->bucket, region);
        !s.ok()) {
      Fail(s.error());
    }
    std::printf("created bucket %s\n", args->bucket.c_str());
  });

  CLI::App* remove = family->add_subcommand("remove", "Remove an empty bucket");
  addAccountOptions(remove);
  remove->callback([args, options, needAccount] {
    needAccount();
    std::string region;
    auto store = OpenStore(*args, *options, &region);
    platform::Context ctx;
    if (auto s = store.Store().DeleteContainer(ctx.WithTimeout(60s), args->bucket); !s.ok()) {
      Fail(s.error());
    }
    std::printf("removed bucket %s\n", args->bucket.c_str());
  });
}

}  // namespace tessaline::tools
