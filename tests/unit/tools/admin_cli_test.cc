// tessaline-admin's command line without a configuration store: the exit
// status of each way a command line can end, and the claims `token mint`
// signs, minted with a key of the test's own instead of the master key.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/admin/access_token.h"
#include "tools/admin/commands.h"
#include "tools/admin/tool_support.h"

namespace tessaline::tools {
namespace {

struct Ended {
  int status = 0;
  std::string out, err;
  std::optional<TokenClaims> minted;  // what reached the signing, if anything
};

// Parses `args` on an application set up as tessaline-admin's main sets up
// its own (one subcommand required, --version), with the token family;
// `failMint` makes the signing fail as it does without a master key.
Ended Parse(std::vector<std::string> args, bool failMint = false) {
  Ended r;
  CLI::App app{"test", "tessaline-admin"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "tessaline-admin 0", "Print the version");
  RegisterTokenCommands(app, [&r, failMint](const TokenClaims& c) {
    if (failMint) Fail("no master key is held");
    r.minted = c;
    return std::string("token");
  });
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  std::ostringstream out, err;
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    r.status = ExitStatus(app, e, out, err);
  }
  r.out = out.str();
  r.err = err.str();
  return r;
}

const std::vector<std::string> kMint = {"token", "mint", "--sub", "alice", "--role", "admin"};

std::vector<std::string> Mint(std::vector<std::string> more) {
  std::vector<std::string> args = kMint;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(AdminExitStatus, UsageErrorsExit2WhateverCLI11Numbers) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"no command", {}},
      {"unknown option", {"--bogus"}},
      {"unknown command", {"nosuch"}},
      {"family without its command", {"token"}},
      {"required option missing", {"token", "mint", "--role", "admin"}},
      {"value not in the set", Mint({"--type", "root"})},
      {"not a number", Mint({"--expires-in", "soon"})},
      {"negative", Mint({"--expires-in", "-5"})},
      {"option without value", Mint({"--expires-in"})},
      {"extra argument", Mint({"surplus"})},
      {"zero expiry without --no-expiry", Mint({"--expires-in", "0"})},
      {"--no-expiry with an expiry", Mint({"--no-expiry", "--expires-in", "60"})},
  };
  for (const Case& c : cases) {
    Ended r = Parse(c.args);
    EXPECT_EQ(r.status, kStatusUsage) << c.what << "; " << r.err;
    EXPECT_FALSE(r.err.empty()) << c.what << ": nothing said on standard error";
    EXPECT_FALSE(r.minted.has_value()) << c.what << ": a token was minted";
  }
}

TEST(AdminExitStatus, HelpVersionDoneAndFailed) {
  Ended help = Parse({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
  EXPECT_EQ(Parse({"--version"}).status, 0);
  EXPECT_EQ(Parse(kMint).status, 0);
  // A command that ran and failed is not a usage error.
  Ended failed = Parse(kMint, /*failMint=*/true);
  EXPECT_EQ(failed.status, kStatusFailed);
  EXPECT_FALSE(failed.minted.has_value());
}

TEST(TokenMint, ExpiryComesFromTheCommandLine) {
  struct Case {
    const char* what;
    std::vector<std::string> more;
    long long expiresIn;
  } cases[] = {
      {"default", {}, 3600},
      {"given", {"--expires-in", "600"}, 600},
      {"none, asked for by name", {"--no-expiry"}, 0},
  };
  for (const Case& c : cases) {
    Ended r = Parse(Mint(c.more));
    ASSERT_EQ(r.status, 0) << c.what << "; " << r.err;
    ASSERT_TRUE(r.minted.has_value()) << c.what;
    EXPECT_EQ(r.minted->expiresIn, c.expiresIn) << c.what;
    EXPECT_EQ(r.minted->subject, "alice");
    EXPECT_EQ(r.minted->role, "admin");
  }
}

// The claims part of a token, decoded.
nlohmann::json Claims(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  std::string part = token.substr(first + 1, second - first - 1);
  for (char& ch : part) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  std::size_t pad = 0;
  while (part.size() % 4 != 0) {
    part += '=';
    ++pad;
  }
  std::string raw(part.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(part.data()),
                                static_cast<int>(part.size()));
  raw.resize(static_cast<std::size_t>(n) - pad);
  return nlohmann::json::parse(raw);
}

TEST(TokenMint, ExpClaimOnlyWhenTheTokenExpires) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  TokenClaims expiring{"alice", "sauth", "admin", 600};
  nlohmann::json claims = Claims(MintToken(expiring, "k"));
  ASSERT_TRUE(claims.contains("exp")) << claims.dump();
  EXPECT_NEAR(claims["exp"].get<double>(), static_cast<double>(now + 600), 60.0);

  TokenClaims forever = expiring;
  forever.expiresIn = 0;
  claims = Claims(MintToken(forever, "k"));
  EXPECT_FALSE(claims.contains("exp")) << claims.dump();
  EXPECT_EQ(claims["sub"], "alice");
}

}  // namespace
}  // namespace tessaline::tools
