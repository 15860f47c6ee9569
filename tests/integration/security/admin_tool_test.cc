// The operator tool as an operator runs it, against the real configuration
// store: host keys, the master key in each of its places, a sealed database
// password, parameters, and an access token the service can verify.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "src/platform/zk/czk.h"
#include "src/security/db_creds.h"
#include "src/security/keys.h"
#include "src/security/master_key.h"
#include "tests/integration/czk/store_fixture.h"

namespace tessaline::security {
namespace {

namespace fs = std::filesystem;
namespace czk = platform::czk;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Base64UrlDecode(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size(), '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n) - std::count(s.begin(), s.end(), '='));
  return out;
}

class AdminToolTest : public tessaline::testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    keyDir_ = work_ / "keypair";
    fs::create_directories(keyDir_);
    ::setenv("TESSALINE_CERTS_DIR", keyDir_.c_str(), 1);
    ::setenv("TESSALINE_ZK_ROOT", root_.c_str(), 1);  // for the tool's own process
    ::unsetenv("UUID");
    ResetKeyStateForTesting();
  }
  void TearDown() override {
    ResetKeyStateForTesting();
    ::unsetenv("TESSALINE_ZK_ROOT");
    StoreFixture::TearDown();
  }

  // Runs the tool in the working directory with `input` on standard input.
  Ran Run(const std::string& args, const std::string& input = "") {
    std::ofstream(work_ / "stdin", std::ios::binary) << input;
    std::string cmd = std::string("'") + TESSALINE_ADMIN_BIN + "' " + args + " < '" +
                      (work_ / "stdin").string() + "' > '" + (work_ / "stdout").string() +
                      "' 2> '" + (work_ / "stderr").string() + "'";
    Ran r;
    int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = Slurp(work_ / "stdout");
    r.err = Slurp(work_ / "stderr");
    outputs_ += r.out + r.err;
    return r;
  }
  // This host's view of the master key, as the service gets it at start-up.
  std::string MasterAsServiceSeesIt() {
    ResetKeyStateForTesting();
    czk::ResetForTesting();
    auto s = InitORVKeys();
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Error());
    return MasterKey();
  }

  fs::path keyDir_;
  std::string outputs_;
};

TEST_F(AdminToolTest, KeysSecretsParametersAndTokens) {
  // Host key pair; existing files are never replaced.
  Ran gen = Run("keys generate --dir '" + keyDir_.string() + "'");
  ASSERT_EQ(gen.status, 0) << gen.err;
  EXPECT_TRUE(fs::exists(keyDir_ / "epublickey.pem"));
  EXPECT_NE(Run("keys generate --dir '" + keyDir_.string() + "'").status, 0);

  // A new master key, wrapped into the orvkey parameter.
  Ran wrap = Run("keys wrap-master --generate --master-file master.key --to orvkey");
  ASSERT_EQ(wrap.status, 0) << wrap.err;
  const std::string master = Slurp(work_ / "master.key");
  ASSERT_EQ(master.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((work_ / "master.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(MasterAsServiceSeesIt(), master);

  // The same key for a named server, and in the file.
  ASSERT_EQ(
      Run("keys wrap-master --master-file master.key --to serverkey --server-id host-9").status, 0);
  ::setenv("UUID", "host-9", 1);
  EXPECT_EQ(MasterAsServiceSeesIt(), master);
  ::unsetenv("UUID");
  ASSERT_EQ(Run("keys wrap-master --master-file master.key --to file").status, 0);
  auto fromFile = UnwrapORVKey(Slurp(work_ / ".creds/.encORVKey"));
  ASSERT_TRUE(fromFile.ok());
  EXPECT_EQ(*fromFile, master);

  // The database password, sealed into db_cred, and the database address.
  const std::string password = "s3cret-db-pw";
  Ran seal = Run("params seal db_cred", password + "\n");
  ASSERT_EQ(seal.status, 0) << seal.err;
  EXPECT_NE(Data(ConfigNode("db_cred")), password);
  ASSERT_EQ(Run("params set DBURI db.example:3306").status, 0);
  ASSERT_EQ(Run("params set dbuser orv").status, 0);
  Ran get = Run("params get dburi");
  ASSERT_EQ(get.status, 0);
  EXPECT_EQ(get.out, "db.example:3306\n");
  EXPECT_NE(Run("params get nosuchparam").status, 0);
  (void)MasterAsServiceSeesIt();
  auto creds = GetDBCreds();
  ASSERT_TRUE(creds.ok()) << creds.error().Error();
  EXPECT_EQ(creds->uri, "db.example:3306");
  EXPECT_EQ(creds->user, "orv");
  EXPECT_EQ(creds->password, password);

  // An access token signed with the master key.
  Ran mint = Run("token mint --sub alice --type sauth --role admin --expires-in 600");
  ASSERT_EQ(mint.status, 0) << mint.err;
  std::string token = mint.out.substr(0, mint.out.find('\n'));
  auto dot1 = token.find('.');
  auto dot2 = token.rfind('.');
  ASSERT_NE(dot1, dot2);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  std::string signingInput = token.substr(0, dot2);
  HMAC(EVP_sha256(), master.data(), static_cast<int>(master.size()),
       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
       &macLength);
  EXPECT_EQ(Base64UrlDecode(token.substr(dot2 + 1)),
            std::string(reinterpret_cast<const char*>(mac), macLength));
  auto header = nlohmann::json::parse(Base64UrlDecode(token.substr(0, dot1)));
  EXPECT_EQ(header["alg"], "HS256");
  auto claims = nlohmann::json::parse(Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(claims["sub"], "alice");
  EXPECT_EQ(claims["type"], "sauth");
  EXPECT_EQ(claims["roles"], "admin");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_NEAR(claims["exp"].get<double>(), static_cast<double>(now + 600), 60.0);

  // Nothing secret was ever printed.
  EXPECT_EQ(outputs_.find(password), std::string::npos);
  EXPECT_EQ(outputs_.find(master), std::string::npos);
}

}  // namespace
}  // namespace tessaline::security
