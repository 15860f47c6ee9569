#pragma once
// A test fixture for code that uses the configuration store: the real
// ZooKeeper's TLS port, the client files in a fresh working directory, the
// digest credentials in the environment, and a root node of its own (so tests
// run in parallel), removed afterwards. `admin_` is a separate client with the
// same credentials for setting up and checking nodes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "src/platform/zk/client.h"
#include "src/platform/zk/czk.h"
#include "tests/support/peers_env.h"

namespace tessaline::testing {

inline std::string UniqueName(const std::string& stem) {
  std::random_device rd;
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

inline void DeleteTree(platform::zk::Client& client, const std::string& path) {
  auto children = client.Children(path);
  if (!children.ok()) return;
  for (const auto& child : *children) DeleteTree(client, path + "/" + child);
  (void)client.Delete(path, -1);
}

// Copies the client files into `dir` in the layout of the certificate
// directory: rootCAs/SSCert.pem, servercert.pem, serverkey.pem.
inline void PlaceCertFiles(const std::filesystem::path& dir, const std::string& ca,
                           const std::string& cert, const std::string& key) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "rootCAs");
  fs::copy_file(ca, dir / "rootCAs/SSCert.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(cert, dir / "servercert.pem", fs::copy_options::overwrite_existing);
  fs::copy_file(key, dir / "serverkey.pem", fs::copy_options::overwrite_existing);
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    env_ = ReadPeerEnv("zookeeper");
    if (env_.empty()) GTEST_SKIP() << "ZooKeeper peer not started";
    oldCwd_ = fs::current_path();
    work_ = fs::temp_directory_path() / UniqueName("store");
    fs::create_directories(work_);
    PlaceCertFiles(work_ / "certs", env_["ZK_CA"], env_["ZK_CLIENT_CERT"], env_["ZK_CLIENT_KEY"]);
    fs::current_path(work_);
    ::setenv("ZK_URI", (env_["ZK_HOST"] + ":" + env_["ZK_TLS_PORT"]).c_str(), 1);
    ::setenv("ZK_USER", env_["ZK_DIGEST_USER"].c_str(), 1);
    ::setenv("ZK_PASSWORD", env_["ZK_DIGEST_PASSWORD"].c_str(), 1);
    ::setenv("TESSALINE_CERTS_DIR", (work_ / "absolute-certs").c_str(), 1);

    auto admin = platform::zk::Client::Connect({env_["ZK_URI"]}, {});
    ASSERT_TRUE(admin.ok()) << admin.error().Error();
    admin_ = std::move(*admin);
    ASSERT_TRUE(
        admin_->AddAuth("digest", env_["ZK_DIGEST_USER"] + ":" + env_["ZK_DIGEST_PASSWORD"]).ok());
    top_ = "/" + UniqueName("store");
    ASSERT_TRUE(admin_->Create(top_, "", platform::zk::createmode::kPersistent, Acl()).ok());
    root_ = top_ + "/ambergate";
    platform::czk::SetRootForTesting(root_);
  }

  void TearDown() override {
    if (env_.empty()) return;
    platform::czk::ResetForTesting();
    if (admin_) DeleteTree(*admin_, top_);
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(work_);
    for (const char* name : {"ZK_URI", "ZK_USER", "ZK_PASSWORD", "TESSALINE_CERTS_DIR"}) {
      ::unsetenv(name);
    }
  }

  std::vector<platform::zk::ACL> Acl() {
    return platform::zk::DigestACL(env_["ZK_DIGEST_USER"], env_["ZK_DIGEST_PASSWORD"]);
  }
  std::string Data(const std::string& path) {
    auto got = admin_->Get(path);
    EXPECT_TRUE(got.ok()) << path << ": " << (got.ok() ? "" : got.error().Error());
    return got.ok() ? got->data : "<missing>";
  }
  bool Exists(const std::string& path) {
    auto st = admin_->Exists(path);
    EXPECT_TRUE(st.ok());
    return st.ok() && st->has_value();
  }
  // Creates `path` (and its missing parents) with `data`, or overwrites it.
  void Put(const std::string& path, const std::string& data) {
    std::size_t at = top_.size();
    while ((at = path.find('/', at + 1)) != std::string::npos) {
      std::string parent = path.substr(0, at);
      if (!Exists(parent)) {
        ASSERT_TRUE(admin_->Create(parent, "", platform::zk::createmode::kPersistent, Acl()).ok());
      }
    }
    if (Exists(path)) {
      ASSERT_TRUE(admin_->Set(path, data, -1).ok());
    } else {
      ASSERT_TRUE(admin_->Create(path, data, platform::zk::createmode::kPersistent, Acl()).ok());
    }
  }
  std::string ConfigNode(const std::string& name) { return root_ + "/orv/config/" + name; }

  std::map<std::string, std::string> env_;
  std::filesystem::path oldCwd_, work_;
  std::unique_ptr<platform::zk::Client> admin_;
  std::string top_, root_;
};

}  // namespace tessaline::testing
