/*
 * Follows the TLS settings from their text file to the contexts OpenSSL creates. The first tests
 * write small files and compare the parsed version range and curve list; the next apply settings
 * to a single context. The last ones merge a range into a host's OpenSSL configuration, read the
 * result back with OpenSSL's own parser, and load it as the process default. The environment
 * variable and the process default are shared state, so the tests that change them set them back
 * to a known value.
 */
#include "src/platform/tls/tls_settings.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "src/platform/tls/openssl_defaults.h"

namespace tessaline::platform::tls {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, named after the process and the test, so that test
// processes running side by side do not overwrite each other's file.
class TLSSettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tls-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("TESSALINE_TLS_CONFIG");
    fs::remove_all(dir_);
  }
  // Replaces the same tls.config on each call. Binary mode keeps line ends exactly as given, which
  // the CRLF case needs, and the temporary stream is closed at the end of its statement, so the
  // text is on disk before the path is returned.
  std::string Write(const std::string& text) {
    std::string path = (dir_ / "tls.config").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path dir_;
};

// Expected whenever a file names no valid curve. Order counts, since the vectors are compared
// element by element.
const std::vector<std::uint16_t> kDefaultGroups = {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};

TEST_F(TLSSettingsFileTest, FileCases) {
  struct Case {
    const char* name;
    std::string text;
    TLSSettings want;
  };
  // Each setting falls back on its own: a file with only a minimum keeps the default maximum and
  // curves. Curves replace the default list instead of extending it, so "P384" alone yields just
  // that one. A line that does not match exactly is skipped without spoiling the others.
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
  EXPECT_EQ(TLSSettings{}, (TLSSettings{kTLS12, kTLS13, kDefaultGroups}));
}

TEST_F(TLSSettingsFileTest, ServerRoleReadsTheFileNamedByTheEnvironment) {
  std::string path = Write("min_version=TLS13\nP521\n");
  ::setenv("TESSALINE_TLS_CONFIG", path.c_str(), 1);
  EXPECT_EQ(TLSConfigPath(), path);
  EXPECT_EQ(readTLSConfig("server"), (TLSSettings{kTLS13, kTLS13, {kGroupSecp521r1}}));
  // The client role gets the defaults although the variable still names a file with other
  // settings.
  EXPECT_EQ(readTLSConfig("client"), TLSSettings{});
  // Read afresh each time: an edited file takes effect at the next read.
  Write("max_version=TLS12\n");
  // Nothing survives from the previous read: the minimum is back at TLS12 and P521 is gone,
  // because the new file mentions neither.
  EXPECT_EQ(readTLSConfig("server"), (TLSSettings{kTLS12, kTLS12, kDefaultGroups}));
  ::unsetenv("TESSALINE_TLS_CONFIG");
  EXPECT_EQ(TLSConfigPath(), std::string(kTLSConfigPath));
}

TEST(TLSSettingsOpenSSLTest, AppliesRangeAndGroupsToAContext) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  // Neither the range nor the curve order matches the defaults, so a call that changed nothing
  // would be noticed.
  TLSSettings s{kTLS11, kTLS12, {kGroupSecp521r1, kGroupX25519}};
  ASSERT_TRUE(ApplyTLSSettings(s, ctx.get(), true).ok());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_1_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_2_VERSION);
  EXPECT_EQ(OpenSSLGroupList(s.groups), "P-521:X25519");
  EXPECT_EQ(OpenSSLGroupList(TLSSettings{}.groups), "X25519:P-256:P-384");
}

// What OpenSSL reads from a configuration text: the SSL sections named by
// `app` (name -> command -> value), after its own parsing and unescaping.
std::map<std::string, std::map<std::string, std::string>> SSLSectionsOf(const std::string& text,
                                                                        const char* app) {
  std::map<std::string, std::map<std::string, std::string>> out;
  // The configuration object owns the sections and strings looked up below. They are valid only
  // while it lives, which is why the results are copied into the map.
  std::unique_ptr<CONF, decltype(&NCONF_free)> conf(NCONF_new(nullptr), NCONF_free);
  // The memory BIO reads straight from `text` without copying it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  long line = 0;
  EXPECT_GT(NCONF_load_bio(conf.get(), bio.get(), &line), 0) << "line " << line << "\n" << text;
  // Follows the chain of names OpenSSL uses: `app` in the default section names the init section,
  // its ssl_conf names a list, and each entry of that list names a section of commands. A missing
  // link leaves the map empty, so the caller's comparison fails instead of a null pointer being
  // followed.
  const char* init = NCONF_get_string(conf.get(), nullptr, app);
  const char* ssl = init ? NCONF_get_string(conf.get(), init, "ssl_conf") : nullptr;
  STACK_OF(CONF_VALUE)* names = ssl ? NCONF_get_section(conf.get(), ssl) : nullptr;
  for (int i = 0; names != nullptr && i < sk_CONF_VALUE_num(names); ++i) {
    const CONF_VALUE* name = sk_CONF_VALUE_value(names, i);
    STACK_OF(CONF_VALUE)* commands = NCONF_get_section(conf.get(), name->value);
    auto& section = out[name->name];
    for (int j = 0; commands != nullptr && j < sk_CONF_VALUE_num(commands); ++j) {
      const CONF_VALUE* c = sk_CONF_VALUE_value(commands, j);
      section[c->name] = c->value;
    }
  }
  return out;
}

TEST(OpenSSLDefaultsTest, TheRangeJoinsTheHostsOwnSections) {
  using Sections = std::map<std::string, std::map<std::string, std::string>>;
  // Holds the awkward spots of a host file. The maximum is written with a prefix, "x.MaxProtocol",
  // and must still be recognized and replaced. The group value contains an escaped '#', which is
  // read as "X25519#1" and has to be escaped again on output, or the rest would become a comment.
  const std::string host =
      "openssl_conf = host_init\n"
      "[host_init]\nssl_conf = host_ssl\n"
      "[host_ssl]\nsystem_default = host_default\nstrict = host_strict\n"
      "[host_default]\nCipherString = DEFAULT:@SECLEVEL=2\nMinProtocol = TLSv1\n"
      "x.MaxProtocol = TLSv1.2\nOptions = \"ServerPreference\"\n"
      "[host_strict]\nCiphersuites = TLS_AES_256_GCM_SHA384\nGroups = X25519\\#1\n";
  struct Case {
    const char* name;
    std::string host;
    TLSSettings settings;
    Sections want;
  };
  // In the third case TLSv1 and the prefixed TLSv1.2 give way to TLSv1.2 and TLSv1.3, while the
  // cipher, option and "strict" entries stay. With no groups in the settings, no group command is
  // added.
  const Case cases[] = {
      {"no host configuration",
       "",
       {kTLS13, kTLS13, {}},
       {{"system_default", {{"MinProtocol", "TLSv1.3"}, {"MaxProtocol", "TLSv1.3"}}}}},
      {"host configuration without SSL sections",
       "openssl_conf = x\n[x]\nalg_section = y\n[y]\ndefault_properties = fips=no\n",
       {kTLS10, kTLS12, {}},
       {{"system_default", {{"MinProtocol", "TLSv1"}, {"MaxProtocol", "TLSv1.2"}}}}},
      {"host sections kept, its versions replaced",
       host,
       {kTLS12, kTLS13, {}},
       {{"system_default",
         {{"CipherString", "DEFAULT:@SECLEVEL=2"},
          {"Options", "ServerPreference"},
          {"MinProtocol", "TLSv1.2"},
          {"MaxProtocol", "TLSv1.3"}}},
        {"strict", {{"Ciphersuites", "TLS_AES_256_GCM_SHA384"}, {"Groups", "X25519#1"}}}}},
      {"a host file that does not parse is left aside",
       "[unclosed\n",
       {kTLS11, kTLS13, {}},
       {{"system_default", {{"MinProtocol", "TLSv1.1"}, {"MaxProtocol", "TLSv1.3"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = OpenSSLDefaultsConfig(c.settings, c.host);
    ASSERT_TRUE(text.ok()) << text.error().Error();
    EXPECT_EQ(SSLSectionsOf(*text, "tessaline_tls"), c.want) << *text;
  }
  // An unsupported minimum is reported as an error, even next to a valid maximum, and not replaced
  // by a default.
  EXPECT_FALSE(OpenSSLDefaultsConfig({0x0300, kTLS13, {}}, "").ok());
}

// Contexts made after the defaults are loaded take the range; contexts whose
// owner sets a range keep theirs.
TEST(OpenSSLDefaultsTest, NewContextsTakeTheRange) {
  // Makes a new context on every call, because a context takes the process defaults when it is
  // created.
  auto range = [] {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    return std::pair<long, long>(SSL_CTX_get_min_proto_version(ctx.get()),
                                 SSL_CTX_get_max_proto_version(ctx.get()));
  };
  ASSERT_TRUE(ApplyProcessTLSDefaults({kTLS13, kTLS13, {}}).ok());
  EXPECT_EQ(range(), std::make_pair(long{TLS1_3_VERSION}, long{TLS1_3_VERSION}));
  {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> own(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    // The process default allows only TLS 1.3 at this point, so a maximum of TLS 1.2 can come only
    // from the context's own settings.
    ASSERT_TRUE(ApplyTLSSettings({kTLS12, kTLS12, {}}, own.get(), false).ok());
    EXPECT_EQ(SSL_CTX_get_max_proto_version(own.get()), TLS1_2_VERSION);
  }
  // A second load has to replace the first completely: the minimum goes down from TLS 1.3 to TLS
  // 1.1 and the maximum to TLS 1.2.
  ASSERT_TRUE(ApplyProcessTLSDefaults({kTLS11, kTLS12, {}}).ok());
  EXPECT_EQ(range(), std::make_pair(long{TLS1_1_VERSION}, long{TLS1_2_VERSION}));
  // Besides checking a third load, this leaves the process with the default range, so contexts
  // made by later tests do not inherit TLS 1.1.
  ASSERT_TRUE(ApplyProcessTLSDefaults(TLSSettings{}).ok());
  EXPECT_EQ(range(), std::make_pair(long{TLS1_2_VERSION}, long{TLS1_3_VERSION}));
}

}  // namespace
}  // namespace tessaline::platform::tls
