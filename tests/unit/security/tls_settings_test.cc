/*
 * Checks how a text file of TLS versions and curves becomes a TLSSettings value, and how that
 * value is set on an OpenSSL context. Fixture tests write the file into a directory of their own
 * and read it by path or, for the server role, through TESSALINE_TLS_CONFIG. Lines that are not
 * recognised are skipped without an error, so a mistyped setting shows up as a default.
 */
#include "src/security/tls_settings.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace tessaline::security {
namespace {

namespace fs = std::filesystem;

class TLSSettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates parallel runs, and the test's name separates the tests of one run.
    dir_ = fs::temp_directory_path() /
           ("tls-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("TESSALINE_TLS_CONFIG");
    fs::remove_all(dir_);
  }
  // Every call writes the same file and replaces its text, so a path returned earlier stays valid
  // and leads to the new contents.
  std::string Write(const std::string& text) {
    std::string path = (dir_ / "tls.config").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path dir_;
};

// Curves named in a file replace this whole list instead of adding to it: a file with just P384
// gives one group, not four. The order counts, since the vectors are compared element by element.
const std::vector<std::uint16_t> kDefaultGroups = {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};

TEST_F(TLSSettingsFileTest, FileCases) {
  struct Case {
    const char* name;
    std::string text;
    TLSSettings want;
  };
  // Blanks are trimmed at the ends of a line and around the value, but one before the equals sign
  // becomes part of the name, which then matches nothing. A repeated version line overrides the
  // earlier one, while a repeated curve is added again. A range with its minimum above its maximum
  // is returned as read.
  const Case cases[] = {
      {"empty file", "", {kTLS12, kTLS13, kDefaultGroups}},
      {"only a minimum", "min_version=TLS13\n", {kTLS13, kTLS13, kDefaultGroups}},
      {"blanks around the value", "min_version= TLS11 \n", {kTLS11, kTLS13, kDefaultGroups}},
      {"lower-case value ignored",
       "min_version=tls12\nmax_version=tls13",
       {kTLS12, kTLS13, kDefaultGroups}},
      {"dotted value ignored", "min_version=TLS1.2\n", {kTLS12, kTLS13, kDefaultGroups}},
      {"curves in file order", "P521\nX25519\n", {kTLS12, kTLS13, {kGroupSecp521r1, kGroupX25519}}},
      {"repeats kept", "P256\nP256\n", {kTLS12, kTLS13, {kGroupSecp256r1, kGroupSecp256r1}}},
      {"lower-case curve ignored", "p256\n", {kTLS12, kTLS13, kDefaultGroups}},
      {"comment changes nothing", "# min_version=TLS13\n", {kTLS12, kTLS13, kDefaultGroups}},
      {"blank before equals matches nothing",
       "min_version =TLS13\n",
       {kTLS12, kTLS13, kDefaultGroups}},
      {"later lines override versions",
       "max_version=TLS12\nmax_version=TLS11\nmin_version=TLS10",
       {kTLS10, kTLS11, kDefaultGroups}},
      {"no check of min above max",
       "min_version=TLS13\nmax_version=TLS12",
       {kTLS13, kTLS12, kDefaultGroups}},
      {"CRLF line ends and indentation",
       "  min_version=TLS13\r\n\tP384 \r\n",
       {kTLS13, kTLS13, {kGroupSecp384r1}}},
      {"unknown lines ignored",
       "cipher=AES\nX448\nmin_version=TLS13",
       {kTLS13, kTLS13, kDefaultGroups}},
      {"no final newline", "P384", {kTLS12, kTLS13, {kGroupSecp384r1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLSSettings got = ReadTLSConfigFile(Write(c.text));
    EXPECT_EQ(got.minVersion, c.want.minVersion);
    EXPECT_EQ(got.maxVersion, c.want.maxVersion);
    EXPECT_EQ(got.groups, c.want.groups);
  }
}

TEST_F(TLSSettingsFileTest, UnreadableOrMissingFileGivesDefaults) {
  EXPECT_EQ(ReadTLSConfigFile((dir_ / "absent").string()), TLSSettings{});
  EXPECT_EQ(ReadTLSConfigFile(dir_.string()), TLSSettings{});  // a directory
  // Spells the defaults out once; without this, the two checks above would hold for any default
  // values.
  EXPECT_EQ(TLSSettings{}, (TLSSettings{kTLS12, kTLS13, kDefaultGroups}));
}

TEST_F(TLSSettingsFileTest, ServerRoleReadsTheFileNamedByTheEnvironment) {
  std::string path = Write("min_version=TLS13\nP521\n");
  ::setenv("TESSALINE_TLS_CONFIG", path.c_str(), 1);
  EXPECT_EQ(TLSConfigPath(), path);
  EXPECT_EQ(readTLSConfig("server"), (TLSSettings{kTLS13, kTLS13, {kGroupSecp521r1}}));
  // The file still asks for TLS 1.3 and P521, so plain defaults show that the client role does not
  // use it.
  EXPECT_EQ(readTLSConfig("client"), TLSSettings{});
  // Read afresh each time: an edited file takes effect at the next read.
  Write("max_version=TLS12\n");
  // The minimum is back at TLS 1.2 and the curves are the defaults again, so nothing is carried
  // over from the earlier read.
  EXPECT_EQ(readTLSConfig("server"), (TLSSettings{kTLS12, kTLS12, kDefaultGroups}));
  ::unsetenv("TESSALINE_TLS_CONFIG");
  EXPECT_EQ(TLSConfigPath(), std::string(kTLSConfigPath));
}

TEST(TLSSettingsOpenSSLTest, AppliesRangeAndGroupsToAContext) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  // Both versions and the groups differ from the defaults, so a field that was not applied cannot
  // pass by chance.
  TLSSettings s{kTLS11, kTLS12, {kGroupSecp521r1, kGroupX25519}};
  ASSERT_TRUE(ApplyTLSSettings(s, ctx.get(), true).ok());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_1_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_2_VERSION);
  // The list keeps the order of the groups and joins OpenSSL's names for them with colons.
  EXPECT_EQ(OpenSSLGroupList(s.groups), "P-521:X25519");
  EXPECT_EQ(OpenSSLGroupList(TLSSettings{}.groups), "X25519:P-256:P-384");
}

}  // namespace
}  // namespace tessaline::security
