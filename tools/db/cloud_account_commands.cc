// cloudaccount add | list | remove. Secrets (the secret or shared key from
// standard input, the service-account file of a GCS account) are sealed with
// the master key, as the product stores them; they never go on the command
// line and are never printed.

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "src/providers/store_registry.h"
#include "src/security/keys.h"
#include "src/security/secrets.h"
#include "tools/admin/tool_support.h"
#include "tools/db/commands.h"
#include "tools/db/service_client.h"

namespace tessaline::tools {
namespace {

// One instance serves add, remove and validate: the parser writes option values into it and the
// callbacks read it afterwards. Add and validate bind the same request fields, which cannot mix
// because the family accepts exactly one subcommand per run.
struct AccountArgs {
  db::AddCloudAccountRequest req;
  std::string serviceUrl;
  // Holds only the wish to read a secret. The secret itself stays out of this struct: add seals it
  // into a copy of the request, and validate puts it into its JSON argument.
  bool secretFromStdin = false;
  std::string serviceAccountFile;
  std::uint32_t id = 0;
  std::string name;
};

// Seals one secret with the master key this host obtains at start-up.
std::string Seal(const std::string& secret) {
  // The keys must be set up before SealWithMasterKey can use them. Both checks count on Fail not
  // returning, since the sealed value is dereferenced right after them.
  if (auto s = security::InitORVKeys(); !s.ok()) Fail(s.error());
  auto sealed = security::SealWithMasterKey(secret);
  if (!sealed.ok()) Fail(sealed.error());
  return *sealed;
}

// The account types the registered stores serve.
std::set<std::string> AccountTypeSet() {
  std::set<std::string> types;
  for (std::string_view type : providers::AccountTypes()) types.emplace(type);
  return types;
}

// "A, B, C or D", in the order the stores were registered.
std::string AccountTypeList() {
  const std::vector<std::string_view> types = providers::AccountTypes();
  std::string text;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i > 0) text += i + 1 == types.size() ? " or " : ", ";
    text += types[i];
  }
  return text;
}

}  // namespace

void RegisterCloudAccountCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options) {
  CLI::App* family = app.add_subcommand("cloudaccount", "Cloud storage accounts");
  family->require_subcommand(1);
  auto args = std::make_shared<AccountArgs>();

  CLI::App* add = family->add_subcommand("add", "Add a cloud account");
  add->add_option("--name", args->req.Name, "Account name, unique")->required();
  add->add_option("--type", args->req.Type, "Store type")
      ->required()
      ->check(CLI::IsMember(AccountTypeSet()));
  add->add_option("--uri", args->req.URI, "Store endpoint (S3 kinds)");
  add->add_option("--region", args->req.Region, "Region (S3 kinds)");
  add->add_option("--storage-account", args->req.StorageAccountName,
                  "Storage-account name (Azure)");
  add->add_option("--key-id", args->req.SecKeyID, "Access key ID (S3 kinds)");
  add->add_option("--project", args->req.ProjectID, "Project ID (GCS)");
  add->add_flag("--secret-stdin", args->secretFromStdin,
                "Read the secret key (S3) or shared key (Azure) from standard input");
  add->add_option("--key-file,--service-account-file", args->serviceAccountFile,
                  "Service-account key file (GCS)")
      ->check(CLI::ExistingFile);
  add->callback([args, options] {
    db::AddCloudAccountRequest req = args->req;
    if (args->secretFromStdin) {
      std::string secret = ReadSecretFromStdin();
      if (secret.empty()) Fail("no secret on standard input");
      req.SecKey = Seal(secret);
    }
    if (!args->serviceAccountFile.empty()) {
      auto file = ReadFileBytes(args->serviceAccountFile);
      if (!file.ok()) Fail(file.error());
      req.ServiceAccountInfo = Seal(*file);
    }
    auto added = OpenDatabase(*options).AddToCloudAccount(req);
    if (!added.ok()) Fail(added.error());
    std::printf("added cloud account \"%s\" with id %u\n", req.Name.c_str(), added->ID);
  });

  CLI::App* list = family->add_subcommand("list", "List the cloud accounts, newest first");
  list->callback([options] {
    auto accounts = OpenDatabase(*options).GetAllInCloudAccountJournal();
    if (!accounts.ok()) Fail(accounts.error());
    std::printf("%-6s %-24s %-6s %-32s %-16s %-16s %s\n", "ID", "NAME", "TYPE", "URI", "REGION",
                "STORAGE ACCOUNT", "KEY ID");
    for (const auto& a : *accounts) {
      std::printf("%-6u %-24s %-6s %-32s %-16s %-16s %s\n", a.ID, a.Name.c_str(), a.Type.c_str(),
                  a.URI.c_str(), a.Region.c_str(), a.StorageAccountName.c_str(),
                  a.SecKeyID.c_str());
    }
  });

  CLI::App* remove = family->add_subcommand("remove", "Remove a cloud account no tier uses");
  auto* byId = remove->add_option("--id", args->id, "Account ID");
  auto* byName = remove->add_option("--name", args->name, "Account name");
  byId->excludes(byName);
  remove->callback([args, options, byId] {
    db::SqlDB& handle = OpenDatabase(*options);
    db::CloudAccountIDT id = args->id;
    if (byId->count() == 0) {
      if (args->name.empty()) Fail("give --id or --name");
      auto found = handle.FindByNameInCloudAccountJournal(args->name);
      if (!found.ok()) Fail(found.error());
      id = found->ID;
    }
    if (auto s = handle.DeleteFromCloudAccountJournal(id); !s.ok()) Fail(s.error());
    std::printf("removed cloud account %u\n", id);
  });

  // The service checks the account exactly as it would for the management
  // service; the secret travels in the request to the service only.
  CLI::App* validate = family->add_subcommand(
      "validate", "Ask the running service whether an account's store answers its credentials");
  validate->add_option("--name", args->req.Name, "Account name");
  validate->add_option("--type", args->req.Type, "Store type: " + AccountTypeList())->required();
  validate->add_option("--uri", args->req.URI, "Store endpoint (S3 kinds)");
  validate->add_option("--region", args->req.Region, "Region (S3 kinds)");
  validate->add_option("--storage-account", args->req.StorageAccountName,
                       "Storage-account name (Azure)");
  validate->add_option("--key-id", args->req.SecKeyID, "Access key ID (S3 kinds)");
  validate->add_option("--project", args->req.ProjectID, "Project ID (GCS)");
  validate->add_flag("--secret-stdin", args->secretFromStdin,
                     "Read the secret key (S3) or shared key (Azure) from standard input");
  validate
      ->add_option("--key-file,--service-account-file", args->serviceAccountFile,
                   "Service-account key file (GCS)")
      ->check(CLI::ExistingFile);
  validate->add_option("--url", args->serviceUrl,
                       "The service's base URL (default: DATA_URL, or port DATA_SERVER_PORT "
                       "on 127.0.0.1)");
  validate->callback([args] {
    const db::AddCloudAccountRequest& r = args->req;
    nlohmann::json arg = {{"name", r.Name},
                          {"type", r.Type},
                          {"uri", r.URI},
                          {"region", r.Region},
                          {"storageAccountName", r.StorageAccountName},
                          {"secKeyId", r.SecKeyID},
                          {"projectId", r.ProjectID}};
    if (args->secretFromStdin) arg["secKey"] = ReadSecretFromStdin();
    if (!args->serviceAccountFile.empty()) {
      auto file = ReadFileBytes(args->serviceAccountFile);
      if (!file.ok()) Fail(file.error());
      arg["serviceAccountInfo"] = *file;
    }
    // The ping may take the service up to 180 seconds.
    RequireSuccess(PostToService(ServiceUrl(args->serviceUrl),
                                 "/api/v1/data/cloudaccounts/validate", {"HLX-Arg: " + arg.dump()},
                                 "", std::chrono::seconds(240)));
    std::printf("the %s store answers the account's credentials\n", r.Type.c_str());
  });
}

}  // namespace tessaline::tools
