// The configuration-store operations against the real ZooKeeper's TLS port.
// Each test works below its own root node, with the client files in its own
// working directory.

#include "src/platform/zk/czk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/tls/cert_files.h"
#include "tests/integration/czk/store_fixture.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::platform::czk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tessaline::testing::PlaceCertFiles;

// Names the suite. The tests get root_, work_, env_ and admin_ from StoreFixture, and use admin_
// to read and change nodes beside the functions under test.
class CzkTest : public tessaline::testing::StoreFixture {};

TEST_F(CzkTest, InitCreatesTheBaseNodesWithTheStoreACL) {
  ASSERT_TRUE(InitCZK().ok());
  for (const char* node :
       {"", "/orv", "/orv/config", "/orv/config/recovery", "/orv/config/mediavolume",
        "/orv/config/mediavolume/mediavolpath", "/orv/config/mediavolume/servername"}) {
    EXPECT_EQ(Data(root_ + node), "") << node;
  }
  EXPECT_EQ(Data(root_ + "/orv/config/loglevel"), "error");
  // Only the configured digest identity may read them.
  auto stranger = zk::Client::Connect({env_["ZK_URI"]}, {});
  // This client gives no digest identity. Connecting still works; the node's ACL is what refuses
  // the read.
  ASSERT_TRUE(stranger.ok());
  auto got = (*stranger)->Get(root_ + "/orv/config/loglevel");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(zk::Is(got.error(), zk::Code::kNoAuth));
  // A second call finds the connection and does nothing.
  auto handle = Handle();
  ASSERT_TRUE(InitCZK().ok());
  EXPECT_EQ(Handle(), handle);
}

TEST_F(CzkTest, InitKeepsALevelThatIsAlreadySet) {
  // ZooKeeper refuses a node whose parent is missing, so the path is built from the root down.
  // InitCZK must then accept nodes that exist and keep "info" instead of writing its default
  // "error".
  for (const char* node : {"", "/orv", "/orv/config"}) {
    ASSERT_TRUE(admin_->Create(root_ + node, "", zk::createmode::kPersistent, Acl()).ok());
  }
  ASSERT_TRUE(
      admin_->Create(root_ + "/orv/config/loglevel", "info", zk::createmode::kPersistent, Acl())
          .ok());
  ASSERT_TRUE(InitCZK().ok());
  EXPECT_EQ(Data(root_ + "/orv/config/loglevel"), "info");
}

TEST_F(CzkTest, ParametersAreCreatedOnceWithTheirDefaults) {
  const std::string config = root_ + "/orv/config";
  struct Case {
    const char* name;
    const char* want;
  };
  for (const Case& c :
       {Case{"kafkasecuremode", "yes"}, Case{"cbvprefix", "_CBV"}, Case{"throttleduration", "60"},
        Case{"dburi", ""}, Case{"dbsecure", "no"}}) {
    SCOPED_TRACE(c.name);
    // The node must not exist yet: GetConfigParam itself connects, creates it with the default and
    // returns that. An empty default such as dburi's is a successful result.
    EXPECT_FALSE(Exists(config + "/" + c.name));
    auto v = GetConfigParam(c.name);
    ASSERT_TRUE(v.ok()) << v.error().Error();
    EXPECT_EQ(*v, c.want);
    auto first = admin_->Exists(config + "/" + c.name);
    ASSERT_TRUE(first.ok() && first->has_value());
    // A second read finds the node and creates nothing.
    EXPECT_EQ(*GetConfigParam(c.name), c.want);
    // czxid is the transaction that created the node, so an equal value shows it was not deleted
    // and created again.
    EXPECT_EQ((*admin_->Exists(config + "/" + c.name))->czxid, (*first)->czxid);
  }
}

TEST_F(CzkTest, NamesAreMatchedWithoutRegardToCase) {
  // The explicit length of 3 keeps the bytes after the first, which a plain C string would lose at
  // the NUL.
  ASSERT_TRUE(SetConfigParam("DB_CRED", std::string("\x01\x00\xff", 3)).ok());
  EXPECT_EQ(*GetConfigParam("db_cred"), std::string("\x01\x00\xff", 3));
  EXPECT_EQ(*GetConfigParam("Db_Cred"), std::string("\x01\x00\xff", 3));
  auto children = admin_->Children(root_ + "/orv/config");
  ASSERT_TRUE(children.ok());
  EXPECT_EQ(std::count(children->begin(), children->end(), "db_cred"), 1);
  for (const auto& child : *children)
    EXPECT_EQ(child.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << child;
}

TEST_F(CzkTest, UnknownNameTouchesNothing) {
  // Creates the base nodes first, so that they are part of the snapshot and cannot look like a
  // change made by the calls below.
  ASSERT_TRUE(InitCZK().ok());
  auto before = admin_->Children(root_ + "/orv/config");
  ASSERT_TRUE(before.ok());
  auto v = GetConfigParam("nosuchparam");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().IsPlain());
  EXPECT_EQ(v.error().Error(), "Invalid config parameter");
  auto s = SetConfigParam("nosuchparam", "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Error(), "Invalid config parameter");
  EXPECT_EQ(*admin_->Children(root_ + "/orv/config"), *before);
}

TEST_F(CzkTest, SetWritesOverTheCurrentVersion) {
  ASSERT_TRUE(SetConfigParam("kafkauri", "h1:9092").ok());
  const std::string path = root_ + "/orv/config/kafkauri";
  EXPECT_EQ(Data(path), "h1:9092");
  // Another writer changes it in between: the next set still goes over the
  // version it reads first.
  ASSERT_TRUE(admin_->Set(path, "h2:9092", -1).ok());
  ASSERT_TRUE(SetConfigParam("kafkauri", "h3:9092").ok());
  EXPECT_EQ(Data(path), "h3:9092");
  // A new ZooKeeper node has version 0 and each set adds one. The first SetConfigParam creates the
  // node and then writes it (1), the admin write makes 2 and the last call makes 3.
  EXPECT_EQ((*admin_->Exists(path))->version, 3);
}

TEST_F(CzkTest, LevelChangesArriveInOrderOnTheWatch) {
  auto w = GetLogLevelW();
  ASSERT_TRUE(w.ok()) << w.error().Error();
  EXPECT_EQ(w->level, "error");
  const std::string path = root_ + "/orv/config/loglevel";
  for (const char* level : {"info", "debug", "warn"}) {
    ASSERT_TRUE(admin_->Set(path, level, -1).ok());
    // Waits for each level before setting the next one. A ZooKeeper watch fires once and must be
    // set again, so two quick writes could arrive as a single update.
    auto got = w->updates->Recv(Context().WithTimeout(20s));
    ASSERT_TRUE(got.has_value()) << "no update for " << level;
    EXPECT_EQ(*got, level);
  }
  // The stream ends when the connection does.
  ResetForTesting();
  EXPECT_FALSE(w->updates->Recv(Context().WithTimeout(20s)).has_value());
}

TEST_F(CzkTest, LoggerTakesItsLevelFromTheStore) {
  clog::ResetForTesting();
  std::vector<std::string> lines;
  std::mutex mu;
  clog::SetSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  InstallLogLevelSource();
  // The first log call connects to the store and reads the level, here the default "error" that
  // initialisation writes.
  clog::LogFields(clog::mod::kClog, clog::op::kInit).Errorf("first line");
  EXPECT_TRUE(clog::Initialized());
  EXPECT_EQ(clog::CurrentLevel(), clog::Level::kError);

  // An upper-case level must be accepted too. The change arrives later through the watch, hence
  // the polling below.
  ASSERT_TRUE(admin_->Set(root_ + "/orv/config/loglevel", "INFO", -1).ok());
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (clog::CurrentLevel() != clog::Level::kInfo &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(clog::CurrentLevel(), clog::Level::kInfo);
  // Ends the store connection and then resets the logger, whose sink refers to the local lines and
  // mu, before those go out of scope.
  ResetForTesting();
  clog::ResetForTesting();
}

TEST_F(CzkTest, LoggerRetriesInTheBackgroundWhileTheStoreIsDown) {
  // The proxy stands in front of the TLS port, so the store can be made unreachable and reachable
  // again while the real server runs on.
  tessaline::testing::TcpProxy proxy(std::stoi(env_["ZK_TLS_PORT"]));
  proxy.SetRefusing(true);
  ::setenv("ZK_URI", proxy.Address().c_str(), 1);
  clog::ResetForTesting();
  clog::SetSinkForTesting([](std::string_view) {});
  InstallLogLevelSource();

  // The first call makes the documented attempts, then logs at debug.
  clog::LogFields(clog::mod::kClog, clog::op::kInit).Debugf("store down");
  EXPECT_FALSE(clog::Initialized());
  EXPECT_EQ(clog::CurrentLevel(), clog::Level::kDebug);

  // Later calls start a new attempt in the background and go on at once.
  auto started = std::chrono::steady_clock::now();
  clog::LogFields(clog::mod::kClog, clog::op::kInit).Debugf("still down");
  // A failed connection attempt is followed by a 3 s pause, so a call that retried in the
  // foreground could not return within this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE(clog::Initialized());

  // Once the store answers, a later call takes the level from it.
  proxy.SetRefusing(false);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // A log call is what starts a new attempt, so the loop has to keep logging; sleeping alone would
  // leave the logger uninitialised.
  while (!clog::Initialized() && std::chrono::steady_clock::now() < deadline) {
    clog::LogFields(clog::mod::kClog, clog::op::kInit).Debugf("waiting");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(clog::Initialized());
  // "error" comes from the node in the store, whereas the fallback level used until then was
  // debug.
  EXPECT_EQ(clog::CurrentLevel(), clog::Level::kError);
  ResetForTesting();
  clog::ResetForTesting();
}

TEST_F(CzkTest, ServerKeyNodeAbsentPresentAndEmpty) {
  auto absent = GetServerKeyConfig("host-a");
  ASSERT_TRUE(absent.ok()) << absent.error().Error();
  // A missing node is a successful result with exists false. The call also creates the parent
  // nodes checked below.
  EXPECT_FALSE(absent->exists);
  EXPECT_TRUE(absent->data.empty());
  const std::string skyloom = root_ + "/orv/config/skyloom";
  for (const char* node : {"", "/dataservers", "/datagateways", "/serverkey"}) {
    EXPECT_TRUE(Exists(skyloom + node)) << node;
  }

  // Ten bytes: a NUL, 01, the seven letters and fe. The length is given because the leading NUL
  // would end a plain C string.
  const std::string wrapped("\x00\x01wrapped\xfe", 10);
  ASSERT_TRUE(czkCreateNode(skyloom + "/serverkey/host-b", wrapped).ok());
  auto present = GetServerKeyConfig("host-b");
  ASSERT_TRUE(present.ok());
  EXPECT_TRUE(present->exists);
  EXPECT_EQ(present->data, wrapped);

  ASSERT_TRUE(czkCreateNode(skyloom + "/serverkey/host-c", "").ok());
  auto empty = GetServerKeyConfig("host-c");
  ASSERT_TRUE(empty.ok());
  // The exists flag is what tells an empty node from a missing one, as data is empty in both
  // cases.
  EXPECT_TRUE(empty->exists);
  EXPECT_TRUE(empty->data.empty());

  auto dup = czkCreateNode(skyloom + "/serverkey/host-c", "");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().Is(codes::ErrConfigWriteFailed));
  EXPECT_EQ(dup.error().Message(), "Error while creating object " + skyloom + "/serverkey/host-c");
}

TEST_F(CzkTest, EveryOperationFailsAtOnceWithoutTheEnsembleSetting) {
  ::unsetenv("ZK_URI");
  auto started = std::chrono::steady_clock::now();
  auto status = [](const auto& r) -> Status {
    if (r.ok()) return Ok();
    return r.error();
  };
  std::vector<Status> results = {
      InitCZK(),
      status(GetConfigParam("loglevel")),
      SetConfigParam("loglevel", "info"),
      status(GetLogLevelW()),
      czkSkyloomInitCheck(),
      status(GetServerKeyConfig("x")),
  };
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(codes::ErrConfigReadFailed));
    EXPECT_EQ(r.error().Message(), "Invalid ZK details");
  }
  // This is less than one 3 s retry pause, so the settings must be checked before a connection is
  // attempted.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  ::setenv("ZK_URI", (env_["ZK_HOST"] + ":" + env_["ZK_TLS_PORT"]).c_str(), 1);
  ::unsetenv("ZK_PASSWORD");
  auto noPassword = InitCZK();
  ASSERT_FALSE(noPassword.ok());
  EXPECT_EQ(noPassword.error().Message(), "Invalid ZK credentials");
  // The password may come from a file instead.
  std::ofstream(work_ / "zk.pass") << env_["ZK_DIGEST_PASSWORD"] << "\n";
  ::setenv("ZK_PASSWORD_FILE", (work_ / "zk.pass").c_str(), 1);
  EXPECT_TRUE(InitCZK().ok());
  ::unsetenv("ZK_PASSWORD_FILE");
}

TEST_F(CzkTest, CertificateFilesRelativeFirstThenAbsolute) {
  const fs::path absolute = work_ / "absolute-certs";
  fs::path wrongCA = work_ / "wrong-ca.pem";
  // Makes a self-signed CA that did not sign the server's certificate. It needs the openssl tool
  // on the path.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other -keyout '" +
                    (work_ / "wrong-ca-key.pem").string() + "' -out '" + wrongCA.string() +
                    "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  // Only under the absolute directory: found there.
  fs::remove_all(work_ / "certs");
  PlaceCertFiles(absolute, env_["ZK_CA"], env_["ZK_CLIENT_CERT"], env_["ZK_CLIENT_KEY"]);
  auto files = tls::ChooseCertFiles();
  EXPECT_EQ(files.ca, (absolute / "rootCAs/SSCert.pem").string());
  ASSERT_TRUE(InitCZK().ok());
  // Drops the connection, because InitCZK does nothing while one exists and would not read the
  // certificate files again.
  ResetForTesting();

  // In both places, the relative ones win: a wrong CA under the absolute
  // directory does not matter.
  PlaceCertFiles(work_ / "certs", env_["ZK_CA"], env_["ZK_CLIENT_CERT"], env_["ZK_CLIENT_KEY"]);
  fs::copy_file(wrongCA, absolute / "rootCAs/SSCert.pem", fs::copy_options::overwrite_existing);
  EXPECT_EQ(tls::ChooseCertFiles().ca, "certs/rootCAs/SSCert.pem");
  // Success here proves that the relative CA was read, since the one now under the absolute
  // directory cannot verify the server.
  ASSERT_TRUE(InitCZK().ok());
  ResetForTesting();

  // Neither exists: the relative path is used, and reading it fails.
  fs::remove_all(work_ / "certs");
  fs::remove_all(absolute);
  // With no file in either place the relative path is still returned, so the failure shows up when
  // initTLS reads the CA file and names it.
  EXPECT_EQ(tls::ChooseCertFiles().key, "certs/serverkey.pem");
  auto ctx = initTLS();
  ASSERT_FALSE(ctx.ok());
  EXPECT_NE(ctx.error().Error().find("certs/rootCAs/SSCert.pem"), std::string::npos);
}

TEST_F(CzkTest, WrongCARefusedAfterThreeAttempts) {
  // Overwrites the CA file in use with an unrelated one, so the server's certificate cannot be
  // verified.
  fs::path wrongCA = work_ / "certs/rootCAs/SSCert.pem";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other -keyout '" +
                    (work_ / "wrong-ca-key.pem").string() + "' -out '" + wrongCA.string() +
                    "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto started = std::chrono::steady_clock::now();
  auto s = InitCZK();
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Error().find("certificate verify failed"), std::string::npos)
      << s.error().Error();
  // Three attempts, each followed by a 3 s pause, and nothing more.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 60s);
  // A failed start leaves no connection behind that a later InitCZK could mistake for a working
  // one.
  EXPECT_EQ(Handle(), nullptr);
}

}  // namespace
}  // namespace tessaline::platform::czk
