// token mint: an access token for the service's external routes.

#include <cstdio>
#include <memory>

#include "tools/admin/access_token.h"
#include "tools/admin/commands.h"
#include "tools/admin/tool_support.h"

namespace tessaline::tools {

void RegisterTokenCommands(CLI::App& app) {
  CLI::App* token = app.add_subcommand("token", "Access tokens");
  token->require_subcommand(1);
  // The defaults of TokenClaims hold for options left out, so --sub and --role alone give a
  // "uauth" token for 3600 seconds.
  auto args = std::make_shared<TokenClaims>();
  CLI::App* mint =
      token->add_subcommand("mint", "Print a token signed with the master key (HS256)");
  mint->add_option("--sub", args->subject, "Subject (user or service name)")->required();
  mint->add_option("--type", args->type, "uauth (user) or sauth (service)")
      ->check(CLI::IsMember({"uauth", "sauth"}));
  mint->add_option("--role", args->role, "Role name")->required();
  mint->add_option("--expires-in", args->expiresIn, "Seconds until expiry; 0 for none")
      ->check(CLI::NonNegativeNumber);
  // The callback shares ownership of the claims, since it runs during parsing, after this function
  // has returned. It prints just the token and a line end, so a script can capture it.
  mint->callback([args] { std::printf("%s\n", MintWithMasterKey(*args).c_str()); });
}

}  // namespace tessaline::tools
