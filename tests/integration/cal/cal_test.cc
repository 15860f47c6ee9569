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
#include <optional>
#include <random>
#include <thread>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/providers/s3/requests.h"
#include "src/providers/s3/s3_object.h"
#include "src/providers/s3/sigv4.h"
#include "tests/integration/cal/cal_stack.h"
#include "tests/integration/providers/s3_env.h"
#include "tests/support/peers_env.h"
#include "tests/support/tcp_proxy.h"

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
using providers::testing::LogCapture;
using providers::testing::Pattern;
using providers::testing::UniqueName;
using tessaline::testing::TcpProxy;
using testing::ChunkBuf;

// What the database client sends for a COMMIT: the COM_QUERY command byte
// and the statement text.
constexpr char kCommitPacket[] =
    "\x03"
    "COMMIT";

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

  // No object left in the test's bucket (the store keeps its own working
  // folders, whose names start with a dot, there).
  bool BucketEmpty() {
    for (const auto& entry : fs::directory_iterator(fs::path(tessaline::testing::PeersDir()) /
                                                    "s3" / "root" / bucket_)) {
      if (!entry.path().filename().string().starts_with(".")) return false;
    }
    return true;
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
  // Object and chunk rows are one transaction: neither stays, and the object
  // that nobody will ever release is removed again.
  EXPECT_EQ(Rows("core_object_journal"), "0");
  EXPECT_TRUE(BucketEmpty());
}

// The database link cut around a COMMIT: an upload answers what the database
// holds, and an object stays only when its rows do.
TEST_F(CALTest, CommitWhoseLinkIsCutIsSettledFromWhatTheDatabaseHolds) {
  TcpProxy proxy(peer_->host, std::stoi(peer_->port));
  db::DBConnParams params = peer_->Params();
  params.creds.URI = "127.0.0.1:" + std::to_string(proxy.Port());
  db::SqlDB viaProxy;
  ASSERT_TRUE(viaProxy.Init(params, db::testing::TestOptions(database_)).ok());
  CALOptions options = Options();
  options.database = &viaProxy;
  Start(std::move(options));

  struct Case {
    const char* name;
    bool commitReachesServer;
  };
  for (const Case& c : {Case{"commit lost on its way", false}, Case{"answer lost", true}}) {
    SCOPED_TRACE(c.name);
    proxy.CutAt(kCommitPacket, c.commitReachesServer);
    ChunkBuf chunk(Pattern(3000, c.commitReachesServer ? 7 : 8));
    UploadStartObjectOutput out = Upload(chunk, plainTier_);
    EXPECT_TRUE(proxy.CutDone());
    if (c.commitReachesServer) {
      ASSERT_FALSE(out.Err) << out.Err->Error();
      DownloadObjectOutput back = Get(out.chunk.ChunkID);
      ASSERT_FALSE(back.Err) << back.Err->Error();
      EXPECT_EQ(std::vector<std::uint8_t>(back.Data.begin(), back.Data.end()), chunk.bytes);
      EXPECT_EQ(Rows("core_chunk_journal"), "1");
    } else {
      ASSERT_TRUE(out.Err);
      EXPECT_EQ(out.Err->Code().String(), codes::ErrDBUpdateFailed);
      EXPECT_TRUE(out.chunk.ChunkID.empty());
      EXPECT_EQ(Rows("core_chunk_journal"), "0");
      EXPECT_TRUE(BucketEmpty());
    }
  }

  // A deletion by use count whose commit answer is lost stays an error (a
  // retry would count twice), and what the database holds is logged.
  LogCapture log;
  const std::string released = Put(Pattern(200, 9), plainTier_);
  proxy.CutAt(kCommitPacket, true);
  DeleteChunkObjectsOutput del = cal_->ProcessDeleteChunkObjects(ctx_, {{{released}}, 1});
  EXPECT_TRUE(proxy.CutDone());
  ASSERT_TRUE(del.Err);
  EXPECT_EQ(del.Err->Code().String(), codes::ErrDBUpdateFailed);
  EXPECT_EQ(
      Scalar("SELECT usecount FROM core_object_journal WHERE objectid = ?", {ObjectOf(released)}),
      "0");
  EXPECT_NE(
      log.Dump().find(fmt::format("After an unknown commit chunk {} has use count 0", released)),
      std::string::npos)
      << log.Dump();
  cal_->Stop();
  cal_.reset();
  viaProxy.Fini();
}

// An upload whose caller's deadline passes stores and records nothing.
TEST_F(CALTest, UploadPastItsDeadlineLeavesNoObjectAndNoRows) {
  TcpProxy proxy("127.0.0.1", s3_->port);
  db::CloudAccountIDT slowAccount = AddAccount(proxy.Url());
  db::TierIDT slowTier = AddTier(slowAccount, bucket_, false);
  Start();

  // Already expired: nothing reaches the store.
  ChunkBuf early(Pattern(1000, 1));
  UploadStartObjectInput in = early.Input();
  UploadStartObjectOutput out = cal_->ProcessUploadStartObject(
      Context().WithTimeout(std::chrono::nanoseconds(-1)), in, plainTier_, 7);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Code().String(), codes::ErrCodeProviderConnectionFailed);
  EXPECT_EQ(out.Err->Message(), "Error sending data to target");
  EXPECT_TRUE(BucketEmpty());

  // The store keeps the object but answers after the deadline: the upload
  // fails and takes the object away again.
  const int before = proxy.Accepts();
  proxy.Script({TcpProxy::DelayAnswer(2500ms)});
  ChunkBuf late(Pattern(1000, 2));
  in = late.Input();
  out = cal_->ProcessUploadStartObject(Context().WithTimeout(1s), in, slowTier, 7);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Code().String(), codes::ErrCodeProviderConnectionFailed);
  EXPECT_GT(proxy.Accepts(), before);
  EXPECT_EQ(Rows("core_chunk_journal"), "0");
  EXPECT_EQ(Rows("core_object_journal"), "0");
  EXPECT_TRUE(BucketEmpty());
}

TEST_F(CALTest, StoreGoingAwayDuringAnUploadIsAProviderFailureWithNoRows) {
  // The account reaches the store through a proxy, which goes away after
  // start-up: the store is gone for the upload.
  auto proxy = std::make_unique<TcpProxy>("127.0.0.1", s3_->port);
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
  // The answer's detail carries the cipher's own error, not a second coded one.
  platform::RestErrorT rest;
  wrongKey.Err->PopulateRestError(rest);
  EXPECT_EQ(rest.Detail,
            fmt::format("Error while decoding the data with chunk id: {}, cipher: message "
                        "authentication failed",
                        sealedChunk));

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

// A file row still naming a chunk refuses the removal of its rows, and the
// object stays with them: the chunk keeps downloading until the file lets go.
TEST_F(CALTest, DeletionKeepsTheObjectOfAChunkAFileStillNames) {
  Start();
  ChunkBuf chunk(Pattern(5000, 3));
  UploadStartObjectOutput put = Upload(chunk, plainTier_);
  ASSERT_FALSE(put.Err) << put.Err->Error();
  const std::string id = put.chunk.ChunkID;
  const std::string object = ObjectOf(id);
  Exec("INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES (?, ?, 0)",
       MakeArgs(db::UUID::Random().String(), id));
  auto downloads = [&] {
    DownloadObjectOutput back = Get(id);
    return !back.Err &&
           std::vector<std::uint8_t>(back.Data.begin(), back.Data.end()) == chunk.bytes;
  };

  DeleteChunkObjectsOutput now = cal_->ProcessDeleteChunkObjectsImmediate({{{id}}, 1});
  ASSERT_TRUE(now.Err);
  EXPECT_EQ(now.Err->Code().String(), codes::ErrDBDeleteFailed);
  EXPECT_TRUE(downloads());

  // Released by use count, then the sweep's removal.
  ASSERT_FALSE(cal_->ProcessDeleteChunkObjects(ctx_, {{{id}}, 1}).Err);
  EXPECT_FALSE(cal_->DeleteUnusedFromCloudAndDb(object, id).ok());
  EXPECT_TRUE(downloads());
  EXPECT_TRUE(fs::exists(ObjectFile(object)));

  Exec("DELETE FROM core_file_journal");
  auto removed = cal_->DeleteUnusedFromCloudAndDb(object, id);
  ASSERT_TRUE(removed.ok()) << removed.error().Error();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(Rows("core_chunk_journal"), "0");
  EXPECT_FALSE(fs::exists(ObjectFile(object)));
}

// Several instances sweep the same journals: the sweep that reaches a row
// another one has removed since both read it passes it over without an
// error, and neither it nor a second removal by the same sweep touches the
// store again.
TEST_F(CALTest, SweepRemovalPassesOverARowAnotherSweepRemoved) {
  Start();
  const std::string id = Put(Pattern(100, 6), plainTier_);
  const std::string object = ObjectOf(id);
  ASSERT_FALSE(cal_->ProcessDeleteChunkObjects(ctx_, {{{id}}, 1}).Err);
  auto first = cal_->DeleteUnusedFromCloudAndDb(object, id);
  ASSERT_TRUE(first.ok()) << first.error().Error();
  EXPECT_TRUE(*first);
  EXPECT_FALSE(fs::exists(ObjectFile(object)));
  // A store object under the same key again: a second removal would take it.
  fs::create_directories(fs::path(ObjectFile(object)).parent_path());
  std::ofstream(ObjectFile(object)) << "stand-in";
  auto second = cal_->DeleteUnusedFromCloudAndDb(object, id);
  ASSERT_TRUE(second.ok()) << second.error().Error();
  EXPECT_FALSE(*second);
  EXPECT_TRUE(fs::exists(ObjectFile(object)));
  fs::remove(ObjectFile(object));
}

// The sweep removes an object only while its use count is 0 at that moment.
TEST_F(CALTest, SweepRemovalSparesAnObjectTakenUpAgain) {
  Start();
  const std::string id = Put(Pattern(100, 4), plainTier_);
  const std::string object = ObjectOf(id);
  ASSERT_FALSE(cal_->ProcessDeleteChunkObjects(ctx_, {{{id}}, 1}).Err);
  Exec("UPDATE core_object_journal SET usecount = 1 WHERE objectid = ?", {object});
  auto removed = cal_->DeleteUnusedFromCloudAndDb(object, id);
  ASSERT_TRUE(removed.ok()) << removed.error().Error();
  EXPECT_FALSE(*removed);
  EXPECT_EQ(Rows("core_chunk_journal"), "1");
  EXPECT_TRUE(fs::exists(ObjectFile(object)));
}

// Objects of an account whose store this service cannot ask keep their rows.
TEST_F(CALTest, RowsStayWhenTheObjectsStoreCannotBeAsked) {
  Start();
  const std::string id = Put(Pattern(100, 5), plainTier_);
  const std::string object = ObjectOf(id);
  for (const char* type : {"Azure", "GCS"}) {
    SCOPED_TRACE(type);
    Exec("UPDATE policy_cloudaccounts SET type = ? WHERE id = ?", MakeArgs(type, account_));
    platform::Status s = cal_->DeleteFromCloudAndDb(object, id);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Code().String(), codes::ErrInternalError);
    EXPECT_EQ(Rows("core_chunk_journal"), "1");
    EXPECT_TRUE(fs::exists(ObjectFile(object)));
  }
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

TEST_F(CALTest, ExtraAuthoritiesAreAddedToTheSystemBundleOnce) {
  const fs::path dir = fs::temp_directory_path() / UniqueName("ca");
  fs::create_directories(dir);
  const fs::path bundle = dir / "ca-bundle.pem";
  auto pem = [](const std::string& body) {
    return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n";
  };
  // The system bundle already holds one of the two extra certificates and
  // does not end in a line feed.
  const std::string system = "# system roots\n" + pem("SYSTEM") + pem("EXTRA2");
  const std::string original = system.substr(0, system.size() - 1);
  std::ofstream(bundle) << original;
  fs::permissions(bundle, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::ofstream(dir / "extra.pem") << pem("EXTRA1") << pem("EXTRA2");
  auto read = [&] {
    std::ifstream in(bundle);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  CALOptions o = Options();
  o.caDirectory = dir.string() + "/";
  o.systemCABundle = bundle.string();
  o.caBundleName = "missing.pem";
  Start(o);
  EXPECT_EQ(read(), original);
  cal_->Stop();

  o.caBundleName = "extra.pem";
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    Start(o);
    cal_->Stop();
    // The original content first, then only the certificate it lacked.
    EXPECT_EQ(read(), original + "\n" + pem("EXTRA1"));
    // The mode is the bundle's own; no temporary file is left beside it.
    EXPECT_EQ(fs::status(bundle).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  }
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
    bool starts;  // whether NewCAL gets past the pool sizes
  };
  for (const Case& c :
       {Case{"8", 8, 8, 10, true}, Case{"1", 1, 1, 10, true}, Case{"abc", 200, 50, 10, true},
        Case{"", 200, 50, 10, true}, Case{"12x", 200, 50, 10, true}, Case{"+4", 200, 50, 10, true},
        Case{" 4", 200, 50, 10, true}, Case{"99999999999", 200, 50, 10, true},
        Case{"0", 0, 0, 10, false}, Case{"-3", -3, -3, 10, false}, Case{"-0", 0, 0, 10, false}}) {
    SCOPED_TRACE(c.value);
    ::setenv("DATA_THREADS", c.value, 1);
    CALOptions o = CALOptions::FromEnvironment();
    EXPECT_EQ(o.dataWorkers, c.data);
    EXPECT_EQ(o.downloadWorkers, c.download);
    EXPECT_EQ(o.eventWorkers, c.event);
    if (c.starts) continue;
    // Refused before anything starts: no database or broker is reached.
    auto cal = NewCAL(o);
    ASSERT_FALSE(cal.ok());
    EXPECT_EQ(cal.error().Code().String(), codes::ErrInvalidInput);
    EXPECT_TRUE(cal.error().Message().starts_with("Invalid DATA_THREADS")) << cal.error().Message();
  }
  ::unsetenv("DATA_THREADS");
}

TEST(CALOptionsTest, MaxValidationsSetsTheValidationPool) {
  struct Case {
    const char* value;
    int workers;
    bool starts;  // whether NewCAL gets past the pool sizes
  };
  for (const Case& c : {Case{"4", 4, true}, Case{"", kDefaultMaxValidations, true},
                        Case{"x", kDefaultMaxValidations, true}, Case{"1", 1, true},
                        Case{"0", 0, false}, Case{"-2", -2, false}}) {
    SCOPED_TRACE(c.value);
    ::setenv("TESSALINE_MAX_VALIDATIONS", c.value, 1);
    CALOptions o = CALOptions::FromEnvironment();
    EXPECT_EQ(o.validationWorkers, c.workers);
    EXPECT_EQ(o.dataWorkers, 200);  // the chunk path's pools are not touched
    if (c.starts) continue;
    auto cal = NewCAL(o);
    ASSERT_FALSE(cal.ok());
    EXPECT_EQ(cal.error().Code().String(), codes::ErrInvalidInput);
    EXPECT_TRUE(cal.error().Message().starts_with("Invalid TESSALINE_MAX_VALIDATIONS"))
        << cal.error().Message();
  }
  ::unsetenv("TESSALINE_MAX_VALIDATIONS");
}

}  // namespace
}  // namespace tessaline::cal
