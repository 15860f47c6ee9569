// Master key, stored secrets and database settings against the real
// configuration store.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/zk/czk.h"
#include "src/security/db_creds.h"
#include "src/security/keys.h"
#include "src/security/master_key.h"
#include "src/security/secrets.h"
#include "tests/integration/czk/store_fixture.h"

namespace tessaline::security {
namespace {

namespace fs = std::filesystem;
namespace codes = platform::codes;
namespace clog = platform::clog;

// A printable master key, so that a log line holding it would be easy to find.
const std::string kMaster = "MASTER-KEY-0123456789-abcdefghij";

// Gives each test two RSA key pairs on disk: "keypair", which the service is pointed at as this
// host's own, and "otherpair", whose wrapped keys this host cannot open. wrapped_ is kMaster
// wrapped for the host. Log lines are collected in lines_, so a test can check that no secret
// reached them.
class KeysStoreTest : public tessaline::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before work_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(work_ / "keypair");
    fs::create_directories(work_ / "otherpair");
    ASSERT_TRUE(WriteKeyPairFiles((work_ / "keypair").string(), 2048).ok());
    ASSERT_TRUE(WriteKeyPairFiles((work_ / "otherpair").string(), 2048).ok());
    ::setenv("TESSALINE_CERTS_DIR", (work_ / "keypair").c_str(), 1);
    // Key state is global to the process; without this a test could start with the master key of
    // the one before.
    ResetKeyStateForTesting();
    ::unsetenv("UUID");
    wrapped_ = Wrap("keypair", kMaster);
    clog::ResetForTesting();
    clog::SetSinkForTesting([this](std::string_view line) {
      // The lock lets lines arrive from other threads while a test reads lines_.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The log is reset first because the sink writes into this fixture, which is about to go away.
    clog::ResetForTesting();
    ResetKeyStateForTesting();
    // The environment outlives the test, so a UUID left here would send the next test to a server
    // node.
    for (const char* name : {"UUID", "DB_URI", "DB_USER", "DB_PASS"}) ::unsetenv(name);
    StoreFixture::TearDown();
  }

  // Returns the empty string on a failed wrap, which is also recorded as a test failure.
  std::string Wrap(const std::string& pair, const std::string& key) {
    auto pub = ReadPublicFromKeyFiles((work_ / pair).string());
    EXPECT_TRUE(pub.ok());
    auto wrapped = WrapORVKey(pub->get(), key);
    EXPECT_TRUE(wrapped.ok());
    return wrapped.ok() ? *wrapped : std::string();
  }
  // RSA-OAEP of any bytes, as another tool might have stored them (WrapORVKey
  // refuses keys of a length the service cannot use).
  std::string RawWrap(const std::string& pair, const std::string& key) {
    auto pub = ReadPublicFromKeyFiles((work_ / pair).string());
    EXPECT_TRUE(pub.ok());
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(pub->get(), nullptr), EVP_PKEY_CTX_free);
    // Room for keys up to 4096 bits; the 2048-bit pairs here give 256 bytes. EVP_PKEY_encrypt
    // reads length as the room available and sets it to the bytes written, and the resize below
    // cuts the rest.
    std::size_t length = 512;
    std::string out(length, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(key.data());
    // Padding and both digests have to match those of the unwrap. Otherwise the wrong-length cases
    // would end in "Failed to decrypt orvKey" and never reach the length check.
    EXPECT_TRUE(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
                EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1 &&
                EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                                 in, key.size()) == 1);
    out.resize(length);
    return out;
  }
  // Puts a wrapped key in the file that is consulted when the store's node is empty.
  void WriteKeyFile(const std::string& data) {
    fs::create_directories(work_ / ".creds");
    std::ofstream(work_ / ".creds/.encORVKey", std::ios::binary) << data;
  }
  void ExpectNoSecretLogged(const std::vector<std::string>& secrets) {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      for (const auto& secret : secrets) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  std::string wrapped_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Walks through the places a wrapped key can come from. Without UUID the orvkey parameter is read,
// with UUID the node of that server; an empty value in either leads on to the file.
TEST_F(KeysStoreTest, MasterKeySources) {
  const std::string serverKeys = root_ + "/orv/config/skyloom/serverkey";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool ok;
    const char* wantCause;  // message of the error inside "Failed to get the orvKey"
  };
  const Case cases[] = {
      {"orvkey parameter", [&] { Put(ConfigNode("orvkey"), wrapped_); }, true, ""},
      {"orvkey empty, file present", [&] { WriteKeyFile(wrapped_); }, true, ""},
      {"orvkey empty, no file", [] {}, false, "Failed to get orvKey from Zookeeper/file"},
      {"server node absent, orvkey filled",
       [&] {
         ::setenv("UUID", "host-1", 1);
         // This key would unwrap, yet the case fails: with UUID set, a missing server node does
         // not fall back to orvkey.
         Put(ConfigNode("orvkey"), wrapped_);
       },
       false, "Failed to get orvKey from zookeeper."},
      {"server node present",
       [&] {
         ::setenv("UUID", "host-2", 1);
         Put(serverKeys + "/host-2", wrapped_);
       },
       true, ""},
      {"server node empty, file present",
       [&] {
         ::setenv("UUID", "host-3", 1);
         // Present but empty differs from absent: here the file is tried and the start succeeds.
         Put(serverKeys + "/host-3", "");
         WriteKeyFile(wrapped_);
       },
       true, ""},
      {"wrapped for another key pair",
       [&] { Put(ConfigNode("orvkey"), Wrap("otherpair", kMaster)); }, false,
       "Failed to decrypt orvKey"},
      // The master key is an AES key: other lengths are refused at start-up
      // rather than at the first secret or token.
      {"a 20-byte master key",
       [&] { Put(ConfigNode("orvkey"), RawWrap("keypair", kMaster.substr(0, 20))); }, false,
       "Invalid orvKey"},
      {"a 1-byte master key in the file", [&] { WriteKeyFile(RawWrap("keypair", "k")); }, false,
       "Invalid orvKey"},
      {"a 64-byte master key",
       [&] { Put(ConfigNode("orvkey"), RawWrap("keypair", kMaster + kMaster)); }, false,
       "Invalid orvKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // InitORVKeys keeps a key it already has, so without the reset a case would pass on the key of
    // the case before.
    ResetKeyStateForTesting();
    platform::czk::ResetForTesting();
    ::unsetenv("UUID");
    // A file left by an earlier case would rescue "orvkey empty, no file", which must fail.
    fs::remove_all(work_ / ".creds");
    tessaline::testing::DeleteTree(*admin_, root_);
    c.arrange();
    auto s = InitORVKeys();
    // Fatal on a mismatch, because the branches below read the error or the key according to c.ok.
    ASSERT_EQ(s.ok(), c.ok) << (s.ok() ? "" : s.error().Error());
    EXPECT_TRUE(InitORVKeysAttempted());
    if (c.ok) {
      EXPECT_EQ(MasterKey(), kMaster);
      EXPECT_FALSE(PassThrough());
      EXPECT_TRUE(InitORVKeys().ok());  // idempotent
    } else {
      EXPECT_TRUE(s.error().Is(codes::ErrInternalError));
      EXPECT_EQ(s.error().Message(), "Failed to get the orvKey");
      // Fatal, so that the index on the next line is valid.
      ASSERT_EQ(s.error().OrigErrs().size(), 1u);
      EXPECT_EQ(s.error().OrigErrs()[0].Message(), c.wantCause);
      // Holds for the wrong lengths too: the 20-byte key decrypts well but is not kept.
      EXPECT_TRUE(MasterKey().empty());
    }
  }
  ExpectNoSecretLogged({kMaster});
}

// The private key serves only to unwrap the master key and is not kept: a
// later unwrap reads the key file again.
TEST_F(KeysStoreTest, ThePrivateKeyIsNotKeptAfterStartUp) {
  Put(ConfigNode("orvkey"), wrapped_);
  ASSERT_TRUE(InitORVKeys().ok());
  // Swaps the private key on disk under a running service. wrapped_ was made for the old pair, so
  // an unwrap that reads the file must now fail, while one using a remembered key would succeed.
  fs::copy_file(work_ / "otherpair/eprivatekey.pem", work_ / "keypair/eprivatekey.pem",
                fs::copy_options::overwrite_existing);
  auto again = UnwrapORVKey(wrapped_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "Failed to decrypt orvKey");
  // The master key itself stays in memory and is untouched by the failed unwrap.
  EXPECT_EQ(MasterKey(), kMaster);
}

// A wrapped key was found but could not be opened. That must turn decryption into an error, unlike
// the case where no wrapped key was found, in which pass-through stays on.
TEST_F(KeysStoreTest, SecretsAfterAFailedUnwrapAreNotPassedThrough) {
  Put(ConfigNode("orvkey"), Wrap("otherpair", kMaster));
  ASSERT_FALSE(InitORVKeys().ok());
  EXPECT_FALSE(PassThrough());
  auto opened = GenericCrypt().DecryptWithORVEncKeyStr("sealed bytes");
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().Is(codes::ErrInternalError));
  EXPECT_EQ(opened.error().Message(), "Failed to decrypt the cred, nocred");
}

TEST_F(KeysStoreTest, DBCredentialsFromTheStore) {
  Put(ConfigNode("orvkey"), wrapped_);
  ASSERT_TRUE(InitORVKeys().ok());
  // Sealing needs the master key, so it comes after InitORVKeys.
  auto sealed = SealWithMasterKey("db-secret-password");
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(platform::czk::SetConfigParam("dburi", "db.example:3306").ok());
  ASSERT_TRUE(platform::czk::SetConfigParam("dbuser", "orv").ok());
  ASSERT_TRUE(platform::czk::SetConfigParam("db_cred", *sealed).ok());
  ::setenv("DB_URI", "env-host:3306", 1);
  ::setenv("DB_USER", "env-user", 1);
  ::setenv("DB_PASS", "env-pass", 1);

  // The environment holds different values for all three settings, so the checks show that the
  // store wins when it has an address.
  auto creds = GetDBCreds();
  ASSERT_TRUE(creds.ok()) << creds.error().Error();
  EXPECT_EQ(creds->uri, "db.example:3306");
  EXPECT_EQ(creds->user, "orv");
  EXPECT_EQ(creds->password, "db-secret-password");

  // A damaged stored password is a coded failure.
  std::string damaged = *sealed;
  // Flipping one bit must be detected, not yield a wrong password.
  damaged[0] ^= 1;
  ASSERT_TRUE(platform::czk::SetConfigParam("db_cred", damaged).ok());
  auto failed = GetDBCreds();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(codes::ErrInitDBFailed));
  EXPECT_EQ(failed.error().Message(), "Failed to get DB details");
  ExpectNoSecretLogged({kMaster, "db-secret-password"});
}

TEST_F(KeysStoreTest, DBCredentialsFromTheEnvironmentWhenTheStoreHasNoAddress) {
  ::setenv("DB_URI", "env-host:3306", 1);
  ::setenv("DB_USER", "env-user", 1);
  ::setenv("DB_PASS", "env-pass", 1);
  // InitORVKeys was not called: the password from the environment is returned as it stands and
  // needs no master key.
  auto creds = GetDBCreds();
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->uri, "env-host:3306");
  EXPECT_EQ(creds->user, "env-user");
  EXPECT_EQ(creds->password, "env-pass");
  // The stored password was not even looked at.
  EXPECT_FALSE(Exists(ConfigNode("db_cred")));
  // The test puts neither node, so dburi being there while db_cred is not shows how far the lookup
  // went.
  EXPECT_TRUE(Exists(ConfigNode("dburi")));
}

TEST_F(KeysStoreTest, SecureInfoWithThePathFixWrittenBack) {
  ASSERT_TRUE(platform::czk::InitCZK().ok());
  Put(ConfigNode("dbsecure"), "yes");
  // The part "orv_prefixes/letc_orv" is to become "orv", giving /var/opt/x/orv/certs/ca.pem. The
  // client certificate's path lacks that part and must come back unchanged.
  Put(ConfigNode("dbclientca"), "/var/opt/x/orv_prefixes/letc_orv/certs/ca.pem");
  Put(ConfigNode("dbclientcert"), "/etc/opt/quorra/orv/certs/client.pem");
  auto info = GetDBSecureInfo();
  ASSERT_TRUE(info.ok()) << info.error().Error();
  EXPECT_EQ(info->secure, "yes");
  EXPECT_EQ(info->caPath, "/var/opt/x/orv/certs/ca.pem");
  EXPECT_EQ(info->certPath, "/etc/opt/quorra/orv/certs/client.pem");
  // No client key path was put, which gives an empty string and not an error.
  EXPECT_EQ(info->keyPath, "");
  // The node itself now holds the corrected path, not just the returned copy.
  EXPECT_EQ(Data(ConfigNode("dbclientca")), "/var/opt/x/orv/certs/ca.pem");
  Put(ConfigNode("dbconnparam"), "tls=custom&timeout=5s");
  EXPECT_EQ(*GetDBConnParam(), "tls=custom&timeout=5s");
}

TEST_F(KeysStoreTest, StoreDownIsACodedFailure) {
  ::unsetenv("ZK_URI");
  auto s = InitORVKeys();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "Failed to get the orvKey");
  ASSERT_EQ(s.error().OrigErrs().size(), 1u);
  EXPECT_EQ(s.error().OrigErrs()[0].Message(), "Invalid ZK details");
  // No wrapped key was found, so secrets still pass through.
  EXPECT_TRUE(PassThrough());
  // A direct read reports the store's error itself, without the "Failed to get the orvKey" wrapper
  // that InitORVKeys adds.
  auto e = GetEncryptedFromZK("db_cred");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "Invalid ZK details");
}

}  // namespace
}  // namespace tessaline::security
