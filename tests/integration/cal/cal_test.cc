// The cloud layer against the real peers: accounts, tiers, chunks and keys in
// MariaDB, objects in versitygw, account events on Kafka.

#include "src/cal/cal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/providers/s3/requests.h"
#include "src/providers/s3/s3_object.h"
#include "src/providers/s3/sigv4.h"
#include "tests/integration/cal/cal_stack.h"
#include "tests/integration/providers/fault_proxy.h"
#include "tests/integration/providers/s3_env.h"
#include "tests/support/peers_env.h"

namespace tessaline::cal {
namespace {

namespace codes = platform::codes;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::Bytes;
using db::MakeArgs;
using platform::Context;
using platform::ErrorT;
using platform::Result;
using providers::testing::FaultProxy;
using providers::testing::LogCapture;
using providers::testing::Pattern;
using providers::testing::UniqueName;
using testing::ChunkBuf;

class CALTest : public testing::CALStackTest {
 protected:
  // A pool policy with every slot filled.
  void PoolPolicy(std::uint16_t poolSize = 4) {
    ASSERT_TRUE(db_.UpdateEncryptPolicy({2, 1, 256, poolSize}).ok());
    for (std::uint16_t i = 0; i < poolSize; ++i) {
      Exec("INSERT INTO encrypt_pool (encryptid, encryptKey) VALUES (?, ?)",
           MakeArgs(db::GenEncIDForPool(1, i), Bytes{std::string(32, static_cast<char>('a' + i))}));
    }
  }

  DownloadObjectOutput Get(const std::string& chunkID) {
    return cal_->ProcessDownloadObject(ctx_, DownloadObjectInput{{chunkID}});
  }
};

TEST_F(CALTest, ChunksComeBackByteForByteFromPlainAndEncryptingTiers) {
  PoolPolicy();
  Start();
  for (db::TierIDT tier : {plainTier_, encTier_}) {
    for (std::size_t size : {std::size_t{1}, std::size_t{70001}, kMaxChunkSize}) {
      SCOPED_TRACE(fmt::format("tier {} size {}", tier, size));
      std::vector<std::uint8_t> data = Pattern(size, static_cast<unsigned>(size + tier));
      std::string chunkID = Put(data, tier);
      ASSERT_EQ(chunkID.size(), 36u);

      // The journal keeps the chunk's own length and checksum; the stored
      // object is the sealed form (28 bytes longer) on an encrypting tier.
      const bool sealed = tier == encTier_;
      const std::string object = ObjectOf(chunkID);
      EXPECT_EQ(Scalar("SELECT size FROM core_object_journal WHERE objectid = ?", {object}),
                std::to_string(size));
      EXPECT_EQ(Scalar("SELECT hash FROM core_object_journal WHERE objectid = ?", {object}),
                providers::s3::Md5Base64(data));
      EXPECT_EQ(Scalar("SELECT usecount FROM core_object_journal WHERE objectid = ?", {object}),
                "1");
      EXPECT_EQ(Scalar("SELECT enckey = 0 FROM core_object_journal WHERE objectid = ?", {object}),
                sealed ? "0" : "1");
      EXPECT_EQ(fs::file_size(ObjectFile(object)), size + (sealed ? 28 : 0));

      DownloadObjectOutput got = Get(chunkID);
      ASSERT_FALSE(got.Err) << got.Err->Error();
      ASSERT_EQ(got.BufPtr.size(), size);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), got.BufPtr.data()));
      EXPECT_EQ(got.Data.size(), size);
      EXPECT_EQ(got.Checksum, providers::s3::Sha256Hex(data));
    }
  }
}

TEST_F(CALTest, SameBytesTwiceMakeTwoObjectsAndTwoChunks) {
  Start();
  std::vector<std::uint8_t> data = Pattern(1000, 3);
  std::string a = Put(data, plainTier_);
  std::string b = Put(data, plainTier_);
  EXPECT_NE(a, b);
  EXPECT_NE(ObjectOf(a), ObjectOf(b));
  EXPECT_EQ(Rows("core_object_journal"), "2");
}

TEST_F(CALTest, UploadFailuresStoreNothing) {
  Start();
  std::vector<std::uint8_t> data = Pattern(5000, 9);
  const std::string md5 = providers::s3::Md5Base64(data);
  std::string hex;
  for (char c : providers::s3::Sha256Hex(data).substr(0, 32)) hex += c;
  struct Case {
    const char* name;
    std::size_t size;
    std::string checksum;  // empty: the right one
    db::TierIDT tier;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one byte too long", kMaxChunkSize + 1, "", plainTier_, std::string(codes::ErrInputError),
       "Chunk Size is bigger than the size supported by server"},
      {"hex checksum", 5000, hex, plainTier_, std::string(codes::ErrInputError),
       "Chunk checksum mismatch at server upload"},
      {"checksum without padding", 5000, md5.substr(0, 22), plainTier_,
       std::string(codes::ErrInputError), "Chunk checksum mismatch at server upload"},
      {"unknown tier", 5000, "", 99999, std::string(codes::ErrInputError),
       "tierid: 99999 seem to be invalid"},
      {"encrypting tier without a policy", 5000, "", encTier_,
       std::string(codes::ErrCodeProviderConnectionFailed), "Error sending data to target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkBuf chunk(Pattern(c.size, 9));
    if (!c.checksum.empty()) chunk.checksum = c.checksum;
    UploadStartObjectOutput out = Upload(chunk, c.tier);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->Code().String(), c.code);
    EXPECT_EQ(out.Err->Message(), c.message);
    EXPECT_TRUE(out.chunk.ChunkID.empty());
  }
  EXPECT_EQ(Rows("core_object_journal"), "0");
  EXPECT_EQ(Rows("core_chunk_journal"), "0");
  EXPECT_TRUE(fs::is_empty(fs::path(tessaline::testing::PeersDir()) / "s3" / "root" / bucket_));
}

TEST_F(CALTest, DatabaseFailingAfterTheObjectWasStoredGivesNoChunkID) {
  Start();
  Exec(
      "CREATE TRIGGER refuse_chunks BEFORE INSERT ON core_chunk_journal FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'");
  ChunkBuf chunk(Pattern(2048, 4));
  UploadStartObjectOutput out = Upload(chunk, plainTier_);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Code().String(), codes::ErrDBUpdateFailed);
  EXPECT_EQ(out.Err->Message(), "Error updating DB with chunk details");
  EXPECT_TRUE(out.chunk.ChunkID.empty());
  // Object and chunk rows are one transaction: neither stays.
  EXPECT_EQ(Rows("core_object_journal"), "0");
}

TEST_F(CALTest, StoreGoingAwayDuringAnUploadIsAProviderFailureWithNoRows) {
  // The account reaches the store through a proxy, which goes away after
  // start-up: the store is gone for the upload.
  auto proxy = std::make_unique<FaultProxy>("127.0.0.1", s3_->port);
  db::CloudAccountIDT viaProxy = AddAccount(proxy->Url());
  db::TierIDT tier = AddTier(viaProxy, bucket_, false);
  Start();
  proxy.reset();
  ChunkBuf chunk(Pattern(4096, 5));
  UploadStartObjectOutput out = Upload(chunk, tier);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Code().String(), codes::ErrCodeProviderConnectionFailed);
  EXPECT_EQ(out.Err->Message(), "Error sending data to target");
  EXPECT_EQ(Rows("core_chunk_journal"), "0");
  EXPECT_EQ(Rows("core_object_journal"), "0");
}

TEST_F(CALTest, DownloadRefusesBadIdsDamageAndWrongKeys) {
  PoolPolicy(1);
  Start();
  std::vector<std::uint8_t> data = Pattern(3000, 6);

  struct IdCase {
    std::string chunkID;
    std::string code;
    std::string message;
  };
  for (const IdCase& c :
       std::vector<IdCase>{{"123", std::string(codes::ErrInputError), "Error decoding chunkid"},
                           {db::UUID::Random().String(), std::string(codes::ErrDBAccessFailed),
                            "Error obtaining target details"}}) {
    SCOPED_TRACE(c.chunkID);
    DownloadObjectOutput got = Get(c.chunkID);
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err->Code().String(), c.code);
    EXPECT_EQ(got.Err->Message(), c.message);
    EXPECT_FALSE(got.BufPtr.has_storage());
  }

  // One flipped byte in the stored object, plain and sealed.
  for (db::TierIDT tier : {plainTier_, encTier_}) {
    SCOPED_TRACE(tier);
    std::string chunkID = Put(data, tier);
    const fs::path file = ObjectFile(ObjectOf(chunkID));
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(100);
    char c = 0;
    f.get(c);
    f.seekp(100);
    f.put(static_cast<char>(c ^ 0x01));
    f.close();
    DownloadObjectOutput got = Get(chunkID);
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err->Code().String(), codes::ErrObjectCorrupted);
    EXPECT_TRUE(got.Err->Message().starts_with(
        fmt::format("Error checksum mismatches for chunk id {} with result checksum ", chunkID)))
        << got.Err->Message();
    EXPECT_TRUE(got.Err->Message().ends_with(fmt::format(" with count {}\n", fs::file_size(file))));
  }

  // The key row replaced by another key: the seal does not open.
  std::string sealedChunk = Put(data, encTier_);
  Exec("UPDATE encrypt_pool SET encryptKey = ?", MakeArgs(Bytes{std::string(32, 'z')}));
  DownloadObjectOutput wrongKey = Get(sealedChunk);
  ASSERT_TRUE(wrongKey.Err);
  EXPECT_EQ(wrongKey.Err->Code().String(), codes::ErrObjectCorrupted);
  EXPECT_EQ(wrongKey.Err->Message(),
            fmt::format("Error while decoding the data with chunk id: {}", sealedChunk));

  // The key row gone.
  Exec("DELETE FROM encrypt_pool");
  DownloadObjectOutput noKey = Get(sealedChunk);
  ASSERT_TRUE(noKey.Err);
  EXPECT_EQ(noKey.Err->Code().String(), codes::ErrCodeProviderConnectionFailed);
  EXPECT_EQ(noKey.Err->Message(), "Error downloading data from target");
}

TEST_F(CALTest, DeletionByUseCountIsAllOrNothing) {
  Start();
  std::string a = Put(Pattern(100, 1), plainTier_);
  std::string b = Put(Pattern(100, 2), plainTier_);
  auto count = [&](const std::string& chunk) {
    return Scalar("SELECT usecount FROM core_object_journal WHERE objectid = ?", {ObjectOf(chunk)});
  };
  // A chunk not in the journal does not stop the others.
  DeleteChunkObjectsOutput out =
      cal_->ProcessDeleteChunkObjects(ctx_, {{{a}, {db::UUID::Random().String()}}, 1});
  EXPECT_FALSE(out.Err) << out.Err->Error();
  EXPECT_EQ(count(a), "0");
  EXPECT_EQ(count(b), "1");

  // A failure on any chunk leaves every count as it was.
  Exec(
      "CREATE TRIGGER refuse_b BEFORE UPDATE ON core_object_journal FOR EACH ROW "
      "BEGIN IF OLD.objectid = '" +
      ObjectOf(b) + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
  Exec("UPDATE core_object_journal SET usecount = 1 WHERE objectid = ?", {ObjectOf(a)});
  out = cal_->ProcessDeleteChunkObjects(ctx_, {{{a}, {b}}, 1});
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Code().String(), codes::ErrDBUpdateFailed);
  EXPECT_EQ(out.Err->Message(), "Error deleting in DB");
  EXPECT_EQ(count(a), "1");
  EXPECT_EQ(count(b), "1");
}

TEST_F(CALTest, ImmediateDeletionRemovesWhatItFindsAndNamesTheRest) {
  Start();
  std::string a = Put(Pattern(100, 1), plainTier_);
  std::string c = Put(Pattern(100, 3), plainTier_);
  const std::string objectA = ObjectOf(a);
  const std::string missing = db::UUID::Random().String();

  const auto started = std::chrono::steady_clock::now();
  DeleteChunkObjectsOutput out =
      cal_->ProcessDeleteChunkObjectsImmediate({{{a}, {missing}, {c}}, 1});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Code().String(), codes::ErrDBDeleteFailed);
  EXPECT_EQ(out.Err->Message(), "");
  EXPECT_EQ(out.Err->Error(),
            fmt::format("ErrDBDeleteFailed: , failed to delete chunk(s) [{}]", missing));
  // Five lookups with a pause after each failed one.
  EXPECT_GE(took, 5 * cal_->Options().objectLookupPause);
  EXPECT_EQ(Rows("core_chunk_journal"), "0");
  EXPECT_EQ(Rows("core_object_journal"), "0");
  EXPECT_FALSE(fs::exists(ObjectFile(objectA)));

  EXPECT_FALSE(cal_->ProcessDeleteChunkObjectsImmediate({{}, 1}).Err);
}

TEST_F(CALTest, RemovingOneObject) {
  Start();
  // Not a UUID: the lookup fails and nothing goes.
  std::string kept = Put(Pattern(10, 1), plainTier_);
  platform::Status s = cal_->DeleteFromCloudAndDb("not-a-uuid", kept);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(Rows("core_chunk_journal"), "1");

  // The container gone: the rows still go and the call succeeds.
  const std::string object = ObjectOf(kept);
  fs::remove(ObjectFile(object));
  ASSERT_TRUE(admin_->DeleteBuckets(ctx_, bucket_).ok());
  s = cal_->DeleteFromCloudAndDb(object, kept);
  EXPECT_TRUE(s.ok()) << s.error().Error();
  EXPECT_EQ(Rows("core_chunk_journal"), "0");
  EXPECT_EQ(Rows("core_object_journal"), "0");
}

TEST_F(CALTest, StoresFollowTheDatabaseAndTheAccountTopic) {
  Start();
  // A tier created after start-up is found at first use; a missing one is not.
  db::TierIDT late = AddTier(account_, "late-bucket", true);
  std::optional<TierInfo> info = cal_->GetTierInfoById(late);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->CloudStorageResrcName, "late-bucket");
  EXPECT_EQ(info->CloudAccId, account_);
  EXPECT_EQ(info->Encryption, 1);
  {
    LogCapture logs;
    EXPECT_FALSE(cal_->GetTierInfoById(424242));
    EXPECT_TRUE(logs.Has("Failed to retrieve Tier Info for id: 424242")) << logs.Dump();
  }
  ASSERT_TRUE(cal_->GetCloudObjectByID(account_));

  // A removed account leaves the store on its message; a malformed message
  // changes nothing and the next one is still handled.
  auto producer = platform::mq::NewProducer();
  ASSERT_TRUE(producer.ok()) << producer.error().Error();
  Exec("DELETE FROM policy_tiers");
  Exec("DELETE FROM policy_cloudaccounts WHERE id = ?", {static_cast<std::int64_t>(account_)});
  const std::string topic = cal_->Options().cloudAccountsTopic;
  ASSERT_TRUE((*producer)->SendMessage(topic, "k", "{not json").ok());
  ASSERT_TRUE((*producer)
                  ->SendMessage(
                      topic, "k",
                      fmt::format(R"({{"isAdd":false,"cloudAccountId":{},"tierId":0}})", account_))
                  .ok());
  // The tier store still holds the late tier: tier 0 touches no tier.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    // The getter would read the database on a miss and find nothing either,
    // so look at the effect through a second, unrelated id's log line.
    LogCapture logs;
    gone = !cal_->GetCloudObjectByID(account_) &&
           logs.Has(fmt::format("Failed to retrieve S3Ops for id: {}", account_));
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(cal_->GetTierInfoById(late));
}

TEST_F(CALTest, ExtraAuthoritiesAreAppendedToTheSystemBundleAtEveryStart) {
  const fs::path dir = fs::temp_directory_path() / UniqueName("ca");
  fs::create_directories(dir);
  const fs::path bundle = dir / "ca-bundle.pem";
  std::ofstream(bundle) << "SYSTEM\n";
  std::ofstream(dir / "extra.pem") << "EXTRA\n";
  auto read = [&] {
    std::ifstream in(bundle);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  CALOptions o = Options();
  o.caDirectory = dir.string() + "/";
  o.systemCABundle = bundle.string();
  o.caBundleName = "missing.pem";
  Start(o);
  EXPECT_EQ(read(), "SYSTEM\n");
  cal_->Stop();

  o.caBundleName = "extra.pem";
  Start(o);
  EXPECT_EQ(read(), "SYSTEM\nEXTRA\n");
  EXPECT_EQ(fs::status(bundle).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  fs::remove_all(dir);
}

TEST_F(CALTest, AccountMessagesDecodeStrictly) {
  Start();
  struct Case {
    std::string value;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{R"({"isAdd":true,"cloudAccountId":7,"tierId":12})", true},
                                         {R"({"ISADD":true,"CloudAccountID":7})", true},
                                         {R"({"cloudAccountId":"7"})", false},
                                         {R"({"cloudAccountId":-1})", false},
                                         {R"({"tierId":1.5})", false},
                                         {"[1]", false},
                                         {"{", false}}) {
    SCOPED_TRACE(c.value);
    platform::mq::Message m;
    m.Value = c.value;
    EXPECT_EQ(cal_->AddtoCloudAccount(m).ok(), c.ok);
  }
}

TEST(CALOptionsTest, DataThreadsSetsTheTwoWorkPools) {
  struct Case {
    const char* value;
    int data, download, event;
  };
  for (const Case& c : {Case{"8", 8, 8, 10}, Case{"abc", 200, 50, 10}, Case{"", 200, 50, 10},
                        Case{"12x", 200, 50, 10}}) {
    SCOPED_TRACE(c.value);
    ::setenv("DATA_THREADS", c.value, 1);
    CALOptions o = CALOptions::FromEnvironment();
    EXPECT_EQ(o.dataWorkers, c.data);
    EXPECT_EQ(o.downloadWorkers, c.download);
    EXPECT_EQ(o.eventWorkers, c.event);
  }
  ::unsetenv("DATA_THREADS");
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / UniqueName("gw");
    fs::create_directories(dir_);
    paths_.configFile = (dir_ / "config").string();
    paths_.restartScript = (dir_ / "restart.sh").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  GatewayPaths paths_;
};

TEST_F(GatewayTest, RunsTheScriptWithTheAddressesThenRewritesTheFile) {
  Write(paths_.configFile, "A=1\nLOCAL_ADDR=10.1.2.3\nSCALE_GATEWAY_SERVER=old\n");
  Write(paths_.restartScript, "printf '%s|' \"$@\" > \"" + (dir_ / "args").string() + "\"\n");
  // A URI with shell syntax reaches the script as one argument, unexpanded.
  const std::string uri = "https://gw:8443/$(touch x);y";
  platform::Status s = ProcessGatewayInfo(uri, paths_);
  ASSERT_TRUE(s.ok()) << s.error().Error();
  EXPECT_EQ(Read(dir_ / "args"), uri + "|data-10.1.2.3|");
  EXPECT_EQ(Read(paths_.configFile),
            "A=1\nLOCAL_ADDR=10.1.2.3\nSCALE_GATEWAY_SERVER=" + uri + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
}

TEST_F(GatewayTest, AFailingScriptLeavesTheFileAndReportsItsErrorOutput) {
  const std::string before = "SCALE_GATEWAY_SERVER=old\n";
  Write(paths_.configFile, before);
  Write(paths_.restartScript, "echo 'sidecar refused' >&2\nexit 3\n");
  platform::Status s = ProcessGatewayInfo("u", paths_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Code().String(), codes::ErrInternalError);
  EXPECT_EQ(s.error().Message(), "sidecar refused\n");
  EXPECT_EQ(Read(paths_.configFile), before);

  paths_.configFile = (dir_ / "absent").string();
  EXPECT_FALSE(ProcessGatewayInfo("u", paths_).ok());
}

}  // namespace
}  // namespace tessaline::cal
