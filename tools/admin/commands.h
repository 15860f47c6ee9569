#pragma once
// The command families of tessaline-admin. Each file under tools/admin/
// registers its own subcommands on the application.

#include <CLI/CLI.hpp>
#include <functional>
#include <string>

#include "tools/admin/access_token.h"

namespace tessaline::tools {

// keys generate | keys wrap-master
void RegisterKeysCommands(CLI::App& app);
// params get | params set | params seal
void RegisterParamsCommands(CLI::App& app);
// token mint; `mint` makes the token of the claims the command line gives
// (the tool's signs with the master key this host holds).
void RegisterTokenCommands(CLI::App& app);
void RegisterTokenCommands(CLI::App& app, std::function<std::string(const TokenClaims&)> mint);
// topics create
void RegisterTopicsCommands(CLI::App& app);

}  // namespace tessaline::tools
