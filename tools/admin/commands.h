#pragma once
// The command families of tessaline-admin. Each file under tools/admin/
// registers its own subcommands on the application.

#include <CLI/CLI.hpp>

namespace tessaline::tools {

// keys generate | keys wrap-master
void RegisterKeysCommands(CLI::App& app);
// params get | params set | params seal
void RegisterParamsCommands(CLI::App& app);
// token mint
void RegisterTokenCommands(CLI::App& app);
// topics create
void RegisterTopicsCommands(CLI::App& app);

}  // namespace tessaline::tools
