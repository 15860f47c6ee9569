/*
 * Exercises RSA key pairs kept in files, the wrapping and unwrapping of a master key with them,
 * the opening of stored secrets, and a path rewrite. Fixture tests generate two pairs on disk and
 * point TESSALINE_CERTS_DIR at the first. Wrapping takes a public key from the caller, while
 * unwrapping finds its private key through that variable, which is how a test can wrap for the
 * wrong pair. The loaded master key and the note that a search for it was made belong to the whole
 * process, so the tests that touch them reset them before and after.
 */
#include "src/security/keys.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "src/platform/error_codes.h"
#include "src/security/db_creds.h"
#include "src/security/master_key.h"
#include "src/security/secrets.h"

namespace tessaline::security {
namespace {

namespace fs = std::filesystem;
namespace codes = platform::codes;

// Two unrelated pairs are made for a test: "pair" is the default one, and "other" stands for a key
// the process does not hold.
class KeyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The process id keeps parallel runs apart, and the random number keeps successive tests of
    // one process apart.
    dir_ = fs::temp_directory_path() /
           ("keys-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_ / "pair");
    fs::create_directories(dir_ / "other");
    // A fatal failure here skips the test body, but TearDown still runs and removes the directory.
    ASSERT_TRUE(WriteKeyPairFiles((dir_ / "pair").string(), 2048).ok());
    ASSERT_TRUE(WriteKeyPairFiles((dir_ / "other").string(), 2048).ok());
    ::setenv("TESSALINE_CERTS_DIR", (dir_ / "pair").c_str(), 1);
    // Key state outlives a fixture, so it is cleared here too, in case a test outside this class
    // left some behind.
    ResetKeyStateForTesting();
  }
  void TearDown() override {
    ResetKeyStateForTesting();
    ::unsetenv("TESSALINE_CERTS_DIR");
    fs::remove_all(dir_);
  }
  // A file that cannot be opened reads as an empty string, without an error.
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The stream is a temporary, so the text is flushed and the file closed before this returns, and
  // a reader may open it at once. Earlier contents are replaced.
  void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(KeyFilesTest, GeneratedPairReadsBackAndWrapsAMasterKey) {
  auto pub = ReadPublicFromKeyFiles((dir_ / "pair").string());
  ASSERT_TRUE(pub.ok()) << pub.error().Error();
  auto priv = ReadPrivateFromKeyFiles((dir_ / "pair").string());
  ASSERT_TRUE(priv.ok()) << priv.error().Error();
  EXPECT_EQ(EVP_PKEY_get_bits(pub->get()), 2048);
  // EVP_PKEY_eq compares the public parts, which a private key also carries, so 1 proves that both
  // files hold the same pair. Zero and negative results all mean no match.
  EXPECT_EQ(EVP_PKEY_eq(pub->get(), priv->get()), 1);
  EXPECT_NE(Read(dir_ / "pair/epublickey.pem").find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "pair/eprivatekey.pem").c_str(), &st), 0);
  // The mask drops the file-type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Files that exist are never replaced.
  EXPECT_FALSE(WriteKeyPairFiles((dir_ / "pair").string(), 2048).ok());

  const std::string master(32, '\x5a');
  auto wrapped = WrapORVKey(pub->get(), master);
  ASSERT_TRUE(wrapped.ok());
  // RSA output is as long as the modulus, 2048 / 8 = 256 bytes, whatever the length of the master
  // key.
  EXPECT_EQ(wrapped->size(), 256u);
  // The private key comes from the default directory.
  auto unwrapped = UnwrapORVKey(*wrapped);
  ASSERT_TRUE(unwrapped.ok()) << unwrapped.error().Error();
  EXPECT_EQ(*unwrapped, master);
}

// RSA-OAEP of any bytes, as another tool might have stored them.
std::string RawWrap(EVP_PKEY* pub, const std::string& key) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pub, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // Room for a modulus of up to 4096 bits. EVP_PKEY_encrypt takes length as the capacity of the
  // buffer and sets it to the bytes written, 256 for these keys, hence the resize below.
  std::size_t length = 512;
  std::string out(length, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(key.data());
  // The chain stops at the first failure, so a null context is not passed on. SHA-256 serves both
  // as the OAEP digest and in MGF1; UnwrapORVKey has to use the same two, or even keys of a good
  // length would fail to decrypt.
  EXPECT_TRUE(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1 &&
              EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in,
                               key.size()) == 1);
  out.resize(length);
  return out;
}

// The length rule is checked at three points: on its own, before wrapping and after unwrapping.
// RawWrap goes round the second check so that a key of a bad length can reach the third.
TEST_F(KeyFilesTest, MasterKeysOfAnAESKeyLengthOnly) {
  auto pub = ReadPublicFromKeyFiles((dir_ / "pair").string());
  ASSERT_TRUE(pub.ok());
  // The lengths lie on both sides of 16, 24 and 32. Even the longest fits into one RSA block: OAEP
  // with SHA-256 leaves 256 - 2 * 32 - 2 = 190 bytes.
  for (std::size_t length : {0, 1, 15, 16, 17, 23, 24, 25, 31, 32, 33, 64}) {
    SCOPED_TRACE(length);
    const std::string master(length, 'k');
    const bool usable = length == 16 || length == 24 || length == 32;
    EXPECT_EQ(CheckMasterKeyLength(master).ok(), usable);

    // Made by the operator tool: refused before wrapping.
    auto wrapped = WrapORVKey(pub->get(), master);
    // This has to be fatal on a mismatch, because the block below reads error(), which needs a
    // failed result.
    ASSERT_EQ(wrapped.ok(), usable);
    if (!usable) {
      EXPECT_EQ(wrapped.error().Message(), "Failed to wrap the key");
      ASSERT_EQ(wrapped.error().OrigErrs().size(), 1u);
      EXPECT_EQ(wrapped.error().OrigErrs()[0].Error(),
                fmt::format("master key is {} bytes long; 16, 24 or 32 expected", length));
    }

    // Loaded: refused after unwrapping, whoever wrapped it.
    auto unwrapped = UnwrapORVKey(RawWrap(pub->get(), master));
    // The message is built when the assertion fails, which can also mean an unexpected success, so
    // error() is asked for only if there is one.
    ASSERT_EQ(unwrapped.ok(), usable) << (unwrapped.ok() ? "" : unwrapped.error().Error());
    if (usable) {
      EXPECT_EQ(*unwrapped, master);
    } else {
      // Decryption itself worked here, so the message differs from the "Failed to decrypt orvKey"
      // of a key wrapped for another pair.
      EXPECT_TRUE(unwrapped.error().Is(codes::ErrInternalError));
      EXPECT_EQ(unwrapped.error().Message(), "Invalid orvKey");
    }
  }
}

// Both pairs have 2048 bits, so the wrapped key has the right length and only decryption can
// reject it. The garbage text, 17 bytes instead of 256, ends in the same message.
TEST_F(KeyFilesTest, KeyWrappedForAnotherPairIsRefused) {
  auto otherPub = ReadPublicFromKeyFiles((dir_ / "other").string());
  ASSERT_TRUE(otherPub.ok());
  auto wrapped = WrapORVKey(otherPub->get(), std::string(32, 'm'));
  ASSERT_TRUE(wrapped.ok());
  auto unwrapped = UnwrapORVKey(*wrapped);
  ASSERT_FALSE(unwrapped.ok());
  EXPECT_TRUE(unwrapped.error().Is(codes::ErrInternalError));
  EXPECT_EQ(unwrapped.error().Message(), "Failed to decrypt orvKey");
  auto garbage = UnwrapORVKey("not a wrapped key");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().Message(), "Failed to decrypt orvKey");
}

TEST_F(KeyFilesTest, AnyBlockLabelIsAcceptedAndOnlyTheFirstBlockCounts) {
  std::string pub = Read(dir_ / "pair/epublickey.pem");
  fs::create_directories(dir_ / "relabelled");
  std::string relabelled = pub;
  for (std::string_view from : {"RSA PUBLIC KEY"}) {
    // Relabels the BEGIN and the END line alike, since the two labels of a PEM block must agree.
    // The loop ends because the new label does not contain the text searched for.
    for (std::size_t at; (at = relabelled.find(from)) != std::string::npos;) {
      relabelled.replace(at, from.size(), "ANYTHING");
    }
  }
  // Junk before the block and a second block after it are ignored.
  Write(dir_ / "relabelled/epublickey.pem",
        "comment line\n" + relabelled + Read(dir_ / "other/epublickey.pem"));
  auto read = ReadPublicFromKeyFiles((dir_ / "relabelled").string());
  ASSERT_TRUE(read.ok()) << read.error().Error();
  auto original = ReadPublicFromKeyFiles((dir_ / "pair").string());
  // Equality with the key of "pair" shows that the block appended from "other" was not the one
  // read.
  EXPECT_EQ(EVP_PKEY_eq(read->get(), original->get()), 1);
}

// The cases fail at successive stages: reading the file, finding a PEM block, and parsing its
// contents as a key. They share one error code, so the message is what tells the stages apart.
TEST_F(KeyFilesTest, BadFilesGiveTheirCodedErrors) {
  fs::create_directories(dir_ / "bad");
  struct Case {
    const char* name;
    std::optional<std::string> publicText;  // nullopt: no file
    const char* wantMessage;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "Failed to read public key"},
      {"no PEM block", "just text\n", "Failed to decode public key"},
      {"truncated PEM block", "-----BEGIN RSA PUBLIC KEY-----\nMIIBCgKCAQEA\n",
       "Failed to decode public key"},
      {"block that is no RSA key",
       "-----BEGIN RSA PUBLIC KEY-----\naGVsbG8gd29ybGQ=\n-----END RSA PUBLIC KEY-----\n",
       "Failed to parse public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so this also works in the first round, and it
    // keeps one case's file from reaching the next.
    fs::remove(dir_ / "bad/epublickey.pem");
    if (c.publicText) Write(dir_ / "bad/epublickey.pem", *c.publicText);
    auto read = ReadPublicFromKeyFiles((dir_ / "bad").string());
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().Is(codes::ErrConfigWriteFailed));
    EXPECT_EQ(read.error().Message(), c.wantMessage);
  }
  // No case writes a private key into this directory, so reading one fails at the first stage.
  auto priv = ReadPrivateFromKeyFiles((dir_ / "bad").string());
  ASSERT_FALSE(priv.ok());
  EXPECT_EQ(priv.error().Message(), "Failed to read private key");
}

TEST_F(KeyFilesTest, DefaultDirectory) {
  EXPECT_EQ(KeyFilesDir("/given"), "/given");
  EXPECT_EQ(KeyFilesDir(""), (dir_ / "pair").string());
  ::setenv("TESSALINE_CERTS_DIR", (dir_ / "absent").c_str(), 1);
  // The variable now names a directory that was not created, so it is passed over in favour of the
  // fixed path.
  EXPECT_EQ(KeyFilesDir(""), "/certs");
}

TEST(SecretsTest, PassThroughUntilAWrappedKeyIsFound) {
  ResetKeyStateForTesting();
  ::unsetenv("ZK_URI");
  ::unsetenv("UUID");
  GenericCrypt crypt;
  // Before start-up ran: the keys are looked for (the store is not set up, so
  // none is found) and the text passes through.
  EXPECT_FALSE(InitORVKeysAttempted());
  // The first decryption is what sets off the search for keys, as the flag checked before and
  // after it shows.
  auto plain = crypt.DecryptWithORVEncKeyStr("stored in the clear");
  EXPECT_TRUE(InitORVKeysAttempted());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "stored in the clear");

  // With a master key, stored secrets are opened.
  SetMasterKey(std::string(32, 'K'));
  auto sealed = SealWithMasterKey("db-password");
  ASSERT_TRUE(sealed.ok());
  auto opened = crypt.DecryptWithORVEncKeyStr(*sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "db-password");
  // Once a master key is set, text that cannot be opened is an error and is no longer passed
  // through unchanged. The cause is kept as the original error.
  auto damaged = crypt.DecryptWithORVEncKeyStr(sealed->substr(1));
  ASSERT_FALSE(damaged.ok());
  EXPECT_TRUE(damaged.error().Is(codes::ErrInternalError));
  EXPECT_EQ(damaged.error().Message(), "Failed to decrypt the cred");
  ASSERT_EQ(damaged.error().OrigErrs().size(), 1u);
  EXPECT_EQ(damaged.error().OrigErrs()[0].Error(), "cipher: message authentication failed");
  ResetKeyStateForTesting();
}

// Each "orv_prefixes/letc_orv" shrinks to "orv", even twice in one path. "orv_prefixes" followed
// by another name stays as it is.
TEST(DBCredsTest, PathFix) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : {
           Case{"/var/opt/x/orv_prefixes/letc_orv/certs/ca.pem", "/var/opt/x/orv/certs/ca.pem"},
           Case{"/a/orv_prefixes/letc_orv/b/orv_prefixes/letc_orv/c", "/a/orv/b/orv/c"},
           Case{"/a/orv_prefixes/other", "/a/orv_prefixes/other"},
           Case{"/plain/path", "/plain/path"},
       }) {
    EXPECT_EQ(FixOrvPrefixes(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tessaline::security
