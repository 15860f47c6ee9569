// token mint: an access token for the service's external routes.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "tools/admin/access_token.h"
#include "tools/admin/commands.h"
#include "tools/admin/tool_support.h"

namespace tessaline::tools {

void RegisterTokenCommands(CLI::App& app) { RegisterTokenCommands(app, MintWithMasterKey); }

void RegisterTokenCommands(CLI::App& app,
                           std::function<std::string(const TokenClaims&)> mintToken) {
  CLI::App* token = app.add_subcommand("token", "Access tokens");
  token->require_subcommand(1);
  auto args = std::make_shared<TokenClaims>();
  auto noExpiry = std::make_shared<bool>(false);
  CLI::App* mint =
      token->add_subcommand("mint", "Print a token signed with the master key (HS256)");
  mint->add_option("--sub", args->subject, "Subject (user or service name)")->required();
  mint->add_option("--type", args->type, "uauth (user) or sauth (service)")
      ->check(CLI::IsMember({"uauth", "sauth"}));
  mint->add_option("--role", args->role, "Role name")->required();
  CLI::Option* expiresIn =
      mint->add_option("--expires-in", args->expiresIn, "Seconds until expiry, above 0")
          ->check(CLI::NonNegativeNumber)
          ->capture_default_str();
  mint->add_flag("--no-expiry", *noExpiry, "A token that never expires (no exp claim)")
      ->excludes(expiresIn);
  mint->callback([args, noExpiry, mintToken] {
    // A token without expiry stays good until the master key changes; it is
    // asked for by name, never by a 0 that may be a slip.
    if (*noExpiry) {
      args->expiresIn = 0;
    } else if (args->expiresIn == 0) {
      throw CLI::ValidationError("--expires-in",
                                 "0 would mint a token that never expires; give --no-expiry "
                                 "for one");
    }
    std::printf("%s\n", mintToken(*args).c_str());
  });
}

}  // namespace tessaline::tools
