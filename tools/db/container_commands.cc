// container create | remove: the container a tier stores its chunks in, made
// or removed on the store of a cloud account with the account's own stored
// credentials (its secret opened with the master key, never printed). A local
// stack needs a bucket per instance before its tiers can be used.
// container validate | list: asked of the running service, so that an
// operator sees exactly what the management service and the console would.

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "src/platform/context.h"
#include "src/providers/registry.h"
#include "src/security/keys.h"
#include "tools/admin/access_token.h"
#include "tools/admin/tool_support.h"
#include "tools/db/commands.h"
#include "tools/db/service_client.h"

namespace tessaline::tools {
namespace {

using namespace std::chrono_literals;

// Shared by the four container commands, each binding the options it needs. The zero ID and the
// empty strings mean "not given", and the callbacks test for exactly those values.
struct ContainerArgs {
  db::CloudAccountIDT accountId = 0;
  std::string accountName;
  std::string bucket;
  std::string region;
  std::string serviceUrl;
};

// The stored account named by --account-id or --account-name.
db::DbCloudAccount FindAccount(const ContainerArgs& a, const DBToolOptions& options) {
  db::SqlDB& handle = OpenDatabase(options);
  // A non-empty name decides the lookup, otherwise the ID does. The parser refuses both together,
  // and needAccount has refused neither before a callback gets here.
  auto found = a.accountName.empty() ? handle.FindByIDInCloudAccountJournal(a.accountId)
                                     : handle.FindByNameInCloudAccountJournal(a.accountName);
  if (!found.ok()) Fail(found.error());
  return *found;
}

// The account's store as the service would reach it: built from the stored
// account (its secret opened with the master key), whatever its kind.
providers::CloudProvider OpenStore(const ContainerArgs& a, const DBToolOptions& options,
                                   std::string* region) {
  // The account comes first because both the region and the store are derived from it. With an
  // account in eu-west-1, an empty --region yields eu-west-1, while --region us-west-2 yields
  // us-west-2.
  const db::DbCloudAccount found = FindAccount(a, options);
  // Has to come before GetCloudProvider, which needs the master key to open the account's secret.
  if (auto s = security::InitORVKeys(); !s.ok()) Fail(s.error());
  *region = a.region.empty() ? found.Region : a.region;
  // This limit covers building the provider only; create and remove start a new 60 seconds for
  // their own call to the store.
  auto store = providers::GetCloudProvider(
      platform::Context().WithTimeout(60s), found,
      providers::ProviderDeps::Default(providers::StoreEndpoints::FromEnvironment()));
  if (!store.ok()) Fail(store.error());
  return *store;
}

}  // namespace

// Registers options and callbacks only. The lambdas below capture shared pointers by value because
// they run during parsing, after this function has returned.
void RegisterContainerCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options) {
  CLI::App* family =
      app.add_subcommand("container", "Containers (buckets) on a cloud account's store");
  family->require_subcommand(1);
  auto args = std::make_shared<ContainerArgs>();

  // Adds a separate pair of options to each command, all bound to the same fields. The exclusion
  // is set per pair, as options belong to their command. List uses this form alone because it
  // takes no bucket.
  auto addAccountOnly = [args](CLI::App* cmd) {
    auto* byId = cmd->add_option("--account-id", args->accountId, "Cloud account ID");
    auto* byName = cmd->add_option("--account-name", args->accountName, "Cloud account name");
    byId->excludes(byName);
  };
  auto addAccountOptions = [args, addAccountOnly](CLI::App* cmd) {
    addAccountOnly(cmd);
    cmd->add_option("--bucket", args->bucket, "Container (bucket) name")->required();
  };
  auto addServiceUrl = [args](CLI::App* cmd) {
    cmd->add_option("--url", args->serviceUrl,
                    "The service's base URL (default: DATA_URL, or port DATA_SERVER_PORT on "
                    "127.0.0.1)");
  };
  // Catches the case the parser lets through, neither option given. It tests values, so
  // --account-id 0 counts as not given; callbacks call it first, before the database is opened.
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
    // Uses the region OpenStore settled on, so a bucket made without --region lands in the
    // account's region.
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
    // Filled because OpenStore requires the parameter; deleting a bucket does not use it.
    std::string region;
    auto store = OpenStore(*args, *options, &region);
    platform::Context ctx;
    if (auto s = store.Store().DeleteContainer(ctx.WithTimeout(60s), args->bucket); !s.ok()) {
      Fail(s.error());
    }
    std::printf("removed bucket %s\n", args->bucket.c_str());
  });

  CLI::App* validate = family->add_subcommand(
      "validate", "Ask the running service whether a tier may use a container of an account");
  addAccountOptions(validate);
  validate->add_option("--region", args->region,
                       "Region the tier expects (default: the account's)");
  addServiceUrl(validate);
  validate->callback([args, options, needAccount] {
    needAccount();
    // The database supplies the name, type and ID the service expects, whichever option named the
    // account. No store is opened and no secret is read out here.
    const db::DbCloudAccount account = FindAccount(*args, *options);
    const nlohmann::json arg = {{"cloudAccountName", account.Name},
                                {"cloudAccountType", account.Type},
                                {"cloudAccountId", account.ID},
                                {"cloudstorageresrcName", args->bucket},
                                {"region", args->region.empty() ? account.Region : args->region}};
    // The whole argument travels in the HLX-Arg header and the body is empty; list below sends a
    // JSON body and a bearer token instead.
    RequireSuccess(PostToService(ServiceUrl(args->serviceUrl),
                                 "/api/v2/data/cloudaccounts/validate_cloudstorage_resrc_name",
                                 {"HLX-Arg: " + arg.dump()}, "", 240s));
    std::printf("container %s is valid for cloud account %u\n", args->bucket.c_str(), account.ID);
  });

  CLI::App* list =
      family->add_subcommand("list", "List an account's containers, as the service sees them");
  addAccountOnly(list);
  addServiceUrl(list);
  list->callback([args, options, needAccount] {
    needAccount();
    const db::DbCloudAccount account = FindAccount(*args, *options);
    const nlohmann::json body = {{"id", account.ID},
                                 {"storageAccountName", account.StorageAccountName},
                                 {"type", account.Type}};
    // A short-lived token of the lowest role the listing takes.
    const std::string token = MintWithMasterKey({"tessaline-admin", "uauth", "readadmin", 300});
    ServiceAnswer answer =
        PostToService(ServiceUrl(args->serviceUrl), "/api/v1/data/get_container_list",
                      {"Authorization: Bearer " + token}, body.dump(), 240s);
    // Checked before parsing, so that an error answer is not read as a list.
    RequireSuccess(answer);
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line turns into a plain error message.
    auto names = nlohmann::json::parse(answer.body, nullptr, false);
    if (names.is_discarded()) Fail("the service answered with no list: " + answer.body);
    // Valid JSON that is not an array, such as null, prints nothing and the command still ends
    // normally.
    if (names.is_array()) {
      for (const auto& entry : names) {
        // An entry without this key prints as an empty line, because value() then returns the
        // given default.
        std::printf("%s\n", entry.value("storageresourcename", "").c_str());
      }
    }
  });
}

}  // namespace tessaline::tools
