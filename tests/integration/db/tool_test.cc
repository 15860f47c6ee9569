// tessaline-admin's database commands as an operator runs them: database settings from the
// configuration store (which holds no address here, so the environment's
// serve), secrets sealed with the master key the store holds, and the rows a
// local stack needs.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "src/platform/zk/czk.h"
#include "src/security/keys.h"
#include "src/security/secrets.h"
#include "tests/integration/czk/store_fixture.h"
#include "tests/integration/db/mariadb_env.h"

namespace tessaline::db::testing {
namespace {

namespace fs = std::filesystem;
namespace czk = platform::czk;

// The result of one run of the tool. A status of -1 means that it did not end by exiting, for
// example because a signal killed it.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, so a missing output looks the same as an
// empty one.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the real binary as a child process against a database of its own, then checks the rows
// through a second connection in this process. The two sides share the environment variables, the
// configuration store and the database name, so a sealed secret written by the tool can be opened
// here.
class ToolTest : public tessaline::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    peer_ = MariaDBPeer::Load();
    if (!peer_) GTEST_SKIP() << "MariaDB peer not running";
    // The child inherits the variables set below through std::system, so they must be in place
    // before the first Run.
    database_ = UniqueDatabaseName("tool");
    ::setenv("DB_URI", (peer_->host + ":" + peer_->port).c_str(), 1);
    ::setenv("DB_USER", peer_->user.c_str(), 1);
    ::setenv("DB_PASS", peer_->password.c_str(), 1);
    ::setenv("TESSALINE_ZK_ROOT", root_.c_str(), 1);
    ::unsetenv("UUID");
    // This host's key pair and a master key wrapped for it in the store.
    fs::path keys = work_ / "keypair";
    fs::create_directories(keys);
    ::setenv("TESSALINE_CERTS_DIR", keys.c_str(), 1);
    // The order matters: the master key is wrapped with the public half, so the pair has to exist
    // first, and the wrapped key must be in the store before the tool seals anything.
    ASSERT_TRUE(security::WriteKeyPairFiles(keys.string(), 2048).ok());
    auto pub = security::ReadPublicFromKeyFiles(keys.string());
    ASSERT_TRUE(pub.ok());
    auto wrapped = security::WrapORVKey(pub->get(), std::string(32, '\x5a'));
    ASSERT_TRUE(wrapped.ok());
    ASSERT_TRUE(czk::SetConfigParam("orvkey", *wrapped).ok());
    // Drops keys that an earlier test may have loaded in this process; they would not match the
    // key just stored.
    security::ResetKeyStateForTesting();
  }
  void TearDown() override {
    if (peer_) {
      // The connection is closed before its database is dropped. All of this is skipped when SetUp
      // found no peer, as nothing was created then.
      handle_.Fini();
      (void)peer_->Direct().Exec("DROP DATABASE IF EXISTS " + database_);
    }
    security::ResetKeyStateForTesting();
    for (const char* name : {"DB_URI", "DB_USER", "DB_PASS", "TESSALINE_ZK_ROOT"}) {
      ::unsetenv(name);
    }
    StoreFixture::TearDown();
  }

  // The arguments reach a shell as they are, so callers must quote values that contain spaces.
  // Input comes from a file even when empty, so the tool reads an end of file and cannot wait on a
  // terminal.
  Ran Run(const std::string& args, const std::string& input = "") {
    std::ofstream(work_ / "stdin", std::ios::binary) << input;
    std::string cmd = std::string("'") + TESSALINE_DB_BIN + "' --database " + database_ + " " +
                      args + " < '" + (work_ / "stdin").string() + "' > '" +
                      (work_ / "stdout").string() + "' 2> '" + (work_ / "stderr").string() + "'";
    Ran r;
    int raw = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code: an exit with 1 has to be unpacked
    // before it compares equal to 1.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = Slurp(work_ / "stdout");
    r.err = Slurp(work_ / "stderr");
    outputs_ += r.out + r.err;
    return r;
  }
  // Connects on first use and keeps the connection for the rest of the test, so the tool can run
  // before this process opens the database.
  SqlDB& Handle() {
    if (!handle_.Initialized()) {
      InitOptions o = TestOptions(database_);
      Status s = handle_.Init(peer_->Params(), o);
      EXPECT_TRUE(s.ok()) << s.error().Error();
    }
    return handle_;
  }
  // Loads the master key from the store and decrypts a sealed value as the tool's counterpart. A
  // failure is recorded and gives an empty string.
  std::string Open(const std::string& sealed) {
    EXPECT_TRUE(security::InitORVKeys().ok());
    auto plain = security::GenericCrypt().DecryptWithORVEncKeyStr(sealed);
    EXPECT_TRUE(plain.ok()) << plain.error().Error();
    return plain.ok() ? *plain : "";
  }

  std::optional<MariaDBPeer> peer_;
  std::string database_;
  SqlDB handle_;
  // Collects both output streams of every run, so that one search at the end of a test can prove
  // that no secret was printed.
  std::string outputs_;
};

TEST_F(ToolTest, ProvisionsAccountsTiersAndThePolicy) {
  // An S3 account with its secret key from standard input, and a GCS
  // account with its service-account file.
  Ran s3 = Run(
      "cloudaccount add --name s3acct --type AWSS3 --uri https://s3.local --region r1 --key-id AK "
      "--secret-stdin",
      "s3cr3t-key\n");
  ASSERT_EQ(s3.status, 0) << s3.out << s3.err;
  std::ofstream(work_ / "svc.json") << R"({"type":"service_account","private_key":"PK"})";
  Ran gcs = Run("cloudaccount add --name gcs --type GCS --project p1 --service-account-file '" +
                (work_ / "svc.json").string() + "'");
  ASSERT_EQ(gcs.status, 0) << gcs.out << gcs.err;

  auto stored = Handle().FindByNameInCloudAccountJournal("s3acct");
  ASSERT_TRUE(stored.ok());
  // The stored text must differ from the secret and yet open to it. The newline that ended the
  // input is not part of the secret.
  EXPECT_NE(stored->SecKey, "s3cr3t-key");
  EXPECT_EQ(Open(stored->SecKey), "s3cr3t-key");
  auto google = Handle().FindByNameInCloudAccountJournal("gcs");
  ASSERT_TRUE(google.ok());
  EXPECT_EQ(Open(google->ServiceAccountInfo), R"({"type":"service_account","private_key":"PK"})");
  EXPECT_EQ(google->ProjectID, "p1");

  Ran list = Run("cloudaccount list");
  ASSERT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("s3acct"), std::string::npos);
  EXPECT_NE(list.out.find("gcs"), std::string::npos);
  // The tool reports a failure with exit status 1 and names the error on standard error.
  Ran dup = Run("cloudaccount add --name s3acct --type AWSS3");
  EXPECT_EQ(dup.status, 1);
  EXPECT_NE(dup.err.find("ErrDuplicateClAccount"), std::string::npos) << dup.err;

  // The rows a tier needs, then the tier.
  ASSERT_EQ(Run("agent add --id agent-7 --name fs7 --host fs7.local").status, 0);
  Ran policy = Run("policy add --name nightly");
  ASSERT_EQ(policy.status, 0) << policy.err;
  // The tier refers to the agent, policy and account made before it. No region is given, so it
  // takes "r1" from the account; policy 1 is the first in this new database.
  Ran tier =
      Run("tier add --agent-id agent-7 --volume vol1 --account-name s3acct --bucket chunks "
          "--policy-id 1 --encrypt --next-run '2024-03-01 10:00:00'");
  ASSERT_EQ(tier.status, 0) << tier.out << tier.err;
  auto tiers = Handle().GetMinimalTiersJournalInfo();
  ASSERT_TRUE(tiers.ok());
  ASSERT_EQ(tiers->size(), 1u);
  auto t = Handle().FindByIDInTiersJournal(tiers->front().ID);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->CloudAccountID, stored->ID);
  EXPECT_EQ(t->Region, "r1");  // the account's
  EXPECT_EQ(t->Encryption, 1);
  EXPECT_EQ(t->Active, 1);
  EXPECT_EQ(FormatDBTime(t->NextRun), "2024-03-01 10:00:00");
  Ran tierList = Run("tier list");
  EXPECT_NE(tierList.out.find("fs7"), std::string::npos);
  // An account a tier uses stays; an unused one goes.
  EXPECT_EQ(Run("cloudaccount remove --name s3acct").status, 1);
  // No tier refers to this account, unlike "s3acct", whose removal was refused just before.
  ASSERT_EQ(Run("cloudaccount remove --name gcs").status, 0);
  EXPECT_FALSE(Handle().FindByNameInCloudAccountJournal("gcs").ok());
  ASSERT_EQ(Run("tier remove --id " + std::to_string(t->ID)).status, 0);
  EXPECT_FALSE(Handle().FindByIDInTiersJournal(t->ID).ok());

  // No secret reached the tool's output.
  EXPECT_EQ(outputs_.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(outputs_.find("PK\""), std::string::npos);
}

TEST_F(ToolTest, EncryptionPolicyWithItsPoolKeys) {
  Ran set = Run("encryption-policy set --mode pool --version 2 --pool-size 3");
  ASSERT_EQ(set.status, 0) << set.out << set.err;
  auto policy = Handle().GetEncryptPolicy();
  ASSERT_TRUE(policy.ok());
  ASSERT_TRUE(policy->has_value());
  // The fields are mode, version, key size and pool size. Mode pool is stored as 2, and 256 is the
  // size used when none is given.
  EXPECT_EQ(**policy, (CryptPolicy{2, 2, 256, 3}));
  // Pool keys are looked up by version and index, here 2 with 0 to 2. 32 bytes are the 256 bits of
  // the policy.
  for (std::uint16_t i = 0; i < 3; ++i) {
    auto key = Handle().GetKeyfromEncryptPool(GenEncIDForPool(2, i));
    ASSERT_TRUE(key.ok()) << i;
    EXPECT_EQ(key->size(), 32u);
  }
  EXPECT_NE(*Handle().GetKeyfromEncryptPool(GenEncIDForPool(2, 0)),
            *Handle().GetKeyfromEncryptPool(GenEncIDForPool(2, 1)));
  EXPECT_NE(Run("encryption-policy show").out.find(R"("encryptPoolSize":3)"), std::string::npos);

  // The same version again cannot get new keys: nothing changes.
  Ran again = Run("encryption-policy set --mode pool --version 2 --pool-size 3 --key-size 128");
  // The key size differs from the first call, so a policy overwritten despite the refusal would
  // show up as 128.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(**Handle().GetEncryptPolicy(), (CryptPolicy{2, 2, 256, 3}));

  ASSERT_EQ(Run("encryption-policy set --mode per-chunk --version 3 --key-size 128").status, 0);
  // The new version replaces the policy as a whole: mode 1, and the pool size falls from 3 to 0.
  EXPECT_EQ(**Handle().GetEncryptPolicy(), (CryptPolicy{1, 3, 128, 0}));
  EXPECT_EQ(Run("encryption-policy set --mode pool --version 4").status, 1);  // no pool size
}

}  // namespace
}  // namespace tessaline::db::testing
