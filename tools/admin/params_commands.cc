// params get NAME / params set NAME VALUE: configuration parameters.
// params seal NAME: seals a secret read from standard input under the master
// key (as this host obtains it at start-up) and stores it in the parameter,
// e.g. the database password in `db_cred`. Secrets never go on the command
// line, where other users of the host could read them.

#include <cstdio>
#include <memory>

#include "src/platform/zk/czk.h"
#include "src/security/keys.h"
#include "src/security/secrets.h"
#include "tools/admin/commands.h"
#include "tools/admin/tool_support.h"

namespace tessaline::tools {
namespace {

namespace czk = platform::czk;

struct Args {
  std::string name;
  std::string value;
};

}  // namespace

void RegisterParamsCommands(CLI::App& app) {
  CLI::App* params = app.add_subcommand("params", "Configuration parameters");
  params->require_subcommand(1);
  auto args = std::make_shared<Args>();

  CLI::App* get = params->add_subcommand("get", "Print a parameter's value");
  get->add_option("name", args->name, "Parameter name")->required();
  get->callback([args] {
    auto value = czk::GetConfigParam(args->name);
    if (!value.ok()) Fail(value.error());
    std::fwrite(value->data(), 1, value->size(), stdout);
    std::printf("\n");
  });

  CLI::App* set = params->add_subcommand("set", "Set a parameter's value");
  set->add_option("name", args->name, "Parameter name")->required();
  set->add_option("value", args->value, "New value")->required();
  set->callback([args] {
    if (auto s = czk::SetConfigParam(args->name, args->value); !s.ok()) Fail(s.error());
  });

  CLI::App* seal = params->add_subcommand(
      "seal", "Seal the secret on standard input under the master key into a parameter");
  seal->add_option("name", args->name, "Parameter name, e.g. db_cred")->required();
  seal->callback([args] {
    std::string secret = ReadSecretFromStdin();
    if (secret.empty()) Fail("no secret on standard input");
    if (auto s = security::InitORVKeys(); !s.ok()) Fail(s.error());
    auto sealed = security::SealWithMasterKey(secret);
    if (!sealed.ok()) Fail(sealed.error());
    if (auto s = czk::SetConfigParam(args->name, *sealed); !s.ok()) Fail(s.error());
    std::printf("sealed %zu bytes into %s\n", secret.size(), args->name.c_str());
  });
}

}  // namespace tessaline::tools
