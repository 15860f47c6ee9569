// The cloud layer's recovery paths with the store in memory behind the fault
// wrapper: a PUT whose answer is lost or late, a caller whose deadline has
// passed before the PUT, rows refused after the object was stored, a commit
// of unknown outcome, a store that cannot delete. The rows are in MariaDB
// and the account topic on Kafka; no store peer is involved, so every case
// takes milliseconds instead of the store's time-outs.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>

#include "src/cal/cal.h"
#include "src/platform/error_codes.h"
#include "src/providers/memory/memory_store.h"
#include "src/security/digest.h"
#include "tests/integration/db/mariadb_env.h"
#include "tests/integration/providers/s3_env.h"
#include "tests/support/faulty_store.h"
#include "tests/support/peers_env.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::cal {
namespace {

namespace codes = platform::codes;
using namespace std::chrono_literals;
using platform::Context;
using platform::ErrorT;
using providers::memory::MemoryStore;
using providers::testing::LogCapture;
using providers::testing::Pattern;
using Op = tessaline::testing::FaultyStore::Op;
using tessaline::testing::FaultyStore;
using tessaline::testing::TcpProxy;
using tessaline::testing::TransientError;

constexpr char kBucket[] = "recovery";
// What the database client sends for a COMMIT: the COM_QUERY command byte
// and the statement text.
constexpr char kCommitPacket[] =
    "\x03"
    "COMMIT";

class CALRecoveryTest : public db::testing::MariaDBTest {
 protected:
  void SetUp() override {
    kafka_ = tessaline::testing::ReadPeerEnv("kafka");
    if (kafka_.empty()) GTEST_SKIP() << "Kafka peer not running";
    MariaDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::unsetenv("ZK_URI");
    ::setenv("KAFKA_URI", kafka_["KAFKA_URI"].c_str(), 1);
    ::setenv("KAFKA_SECURE_MODE", "No", 1);
    memory_ = std::make_shared<MemoryStore>();
    ASSERT_TRUE(memory_->CreateContainer(ctx_, kBucket, "").ok());
    store_ = std::make_shared<FaultyStore>(memory_);
    Exec("INSERT INTO policy_agents (id, name, host, fdn) VALUES ('agent-1', 'fs1', 'h1', 'f1')");
    Exec("INSERT INTO policy_policies (name, version, rules) VALUES ('p', 1, '{}')");
    db::AddCloudAccountRequest req;
    req.Name = "memory";
    req.Type = "S3OTH";
    req.URI = "http://127.0.0.1:1";  // never asked: the memory store serves the account
    req.SecKeyID = "id";
    req.SecKey = "sealed:secret";
    auto added = db_.AddToCloudAccount(req);
    ASSERT_TRUE(added.ok()) << added.error().Error();
    account_ = added->ID;
    Exec(
        "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
        "bucketname, region, encryption, policyid, nextrun) VALUES ('agent-1', 'v1', 'sec', ?, "
        "?, '', 0, 1, '2024-03-01 10:00:00')",
        {static_cast<std::int64_t>(account_), std::string(kBucket)});
    tier_ = static_cast<db::TierIDT>(std::stoul(Scalar("SELECT MAX(id) FROM policy_tiers")));
    keys_ = std::make_unique<EncryptPolicyCache>(db_);
  }

  void TearDown() override {
    if (cal_) cal_->Stop();
    cal_.reset();
    keys_.reset();
    ::unsetenv("KAFKA_URI");
    ::unsetenv("KAFKA_SECURE_MODE");
    MariaDBTest::TearDown();
  }

  void Start(const db::SqlDB* database = nullptr) {
    CALOptions o;
    o.dataWorkers = 2;
    o.downloadWorkers = 1;
    o.eventWorkers = 1;
    o.database = database != nullptr ? database : &db_;
    o.encryptPolicy = keys_.get();
    o.cloudAccountsTopic =
        fmt::format("tessaline-recovery-{}-{}", ::getpid(), std::random_device()());
    o.attempts.attempts = 1;
    o.attempts.metadataRetries = 2;
    o.attempts.metadataBackoff = 200ms;
    o.attempts.metadataTimeout = 5s;
    const db::CloudAccountIDT ours = account_;
    std::shared_ptr<FaultyStore> store = store_;
    o.storeForTests =
        [ours, store](const db::DbCloudAccount& a) -> std::shared_ptr<providers::ObjectStore> {
      return a.ID == ours ? store : nullptr;
    };
    auto producer = platform::mq::NewProducer();
    ASSERT_TRUE(producer.ok()) << producer.error().Error();
    ASSERT_TRUE((*producer)->SendMessage(o.cloudAccountsTopic, "", "created").ok());
    auto cal = NewCAL(std::move(o));
    ASSERT_TRUE(cal.ok()) << cal.error().Error();
    cal_ = std::move(*cal);
  }

  struct Chunk {
    platform::PooledBuffer buf = platform::GetBufFromPool();
    std::vector<std::uint8_t> bytes;
    explicit Chunk(std::vector<std::uint8_t> data) : bytes(std::move(data)) {
      std::copy(bytes.begin(), bytes.end(), buf.data());
    }
  };

  UploadStartObjectOutput Upload(Chunk& chunk, const Context& ctx = Context()) {
    UploadStartObjectInput in{
        &chunk.buf, chunk.bytes.size(), 0, security::Md5Base64(chunk.bytes), {}};
    return cal_->ProcessUploadStartObject(ctx, in, tier_, 7);
  }

  std::string Rows(const std::string& table) { return Scalar("SELECT COUNT(*) FROM " + table); }
  std::string ObjectOf(const std::string& chunkID) {
    return Scalar("SELECT objectid FROM core_chunk_journal WHERE chunkid = ?", {chunkID});
  }
  bool StoreEmpty() const { return memory_->Keys(kBucket).empty(); }

  Context ctx_;
  std::map<std::string, std::string> kafka_;
  std::shared_ptr<MemoryStore> memory_;
  std::shared_ptr<FaultyStore> store_;
  db::CloudAccountIDT account_ = 0;
  db::TierIDT tier_ = 0;
  std::unique_ptr<EncryptPolicyCache> keys_;
  std::unique_ptr<CAL> cal_;
};

TEST_F(CALRecoveryTest, UploadsRoundTripThroughTheMemoryStore) {
  Start();
  Chunk chunk(Pattern(70001, 1));
  UploadStartObjectOutput out = Upload(chunk);
  ASSERT_FALSE(out.Err) << out.Err->Error();
  ASSERT_EQ(memory_->Keys(kBucket), std::vector<std::string>{ObjectOf(out.chunk.ChunkID)});
  DownloadObjectOutput back = cal_->ProcessDownloadObject(ctx_, {{out.chunk.ChunkID}});
  ASSERT_FALSE(back.Err) << back.Err->Error();
  EXPECT_EQ(std::vector<std::uint8_t>(back.Data.begin(), back.Data.end()), chunk.bytes);
  EXPECT_EQ(store_->Calls(Op::kPut), 1);
  EXPECT_EQ(store_->Calls(Op::kGet), 1);
}

// A caller that has given up before the PUT: the store is not asked.
TEST_F(CALRecoveryTest, NothingReachesTheStorePastTheCallersDeadline) {
  Start();
  Chunk chunk(Pattern(1000, 2));
  UploadStartObjectOutput out = Upload(chunk, Context().WithTimeout(std::chrono::nanoseconds(-1)));
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Code().String(), codes::ErrCodeProviderConnectionFailed);
  EXPECT_EQ(out.Err->Message(), "Error sending data to target");
  EXPECT_EQ(store_->Calls(Op::kPut), 0);
  EXPECT_EQ(store_->Calls(Op::kDelete), 0);
  EXPECT_EQ(Rows("core_object_journal"), "0");
}

// A PUT that fails on its way may have stored the object: the upload fails,
// records nothing, and deletes the key whether or not the store kept it.
TEST_F(CALRecoveryTest, FailedPutsLeaveNeitherObjectNorRows) {
  Start();
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::optional<std::chrono::milliseconds> timeOut;  // the caller's
  };
  const std::vector<Case> cases = {
      {"refused", [&] { store_->Fail(Op::kPut, 1, TransientError()); }, std::nullopt},
      {"stored, answer lost", [&] { store_->StoreThenFail(Op::kPut, 1, TransientError()); },
       std::nullopt},
      {"stored, answer after the deadline", [&] { store_->DelayAnswer(Op::kPut, 1, 2s); }, 300ms},
  };
  unsigned seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    const int puts = store_->Calls(Op::kPut);
    const int deletes = store_->Calls(Op::kDelete);
    Chunk chunk(Pattern(3000, seed++));
    const auto started = std::chrono::steady_clock::now();
    UploadStartObjectOutput out =
        Upload(chunk, c.timeOut ? Context().WithTimeout(*c.timeOut) : Context());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->Code().String(), codes::ErrCodeProviderConnectionFailed);
    EXPECT_EQ(out.Err->Message(), "Error sending data to target");
    EXPECT_TRUE(out.chunk.ChunkID.empty());
    EXPECT_EQ(store_->Calls(Op::kPut), puts + 1);
    EXPECT_EQ(store_->Calls(Op::kDelete), deletes + 1);
    EXPECT_TRUE(StoreEmpty());
    EXPECT_EQ(Rows("core_object_journal"), "0");
    EXPECT_EQ(Rows("core_chunk_journal"), "0");
  }
}

// A container the account does not know is not a lost answer: nothing was
// stored, so nothing is deleted.
TEST_F(CALRecoveryTest, UnknownContainerIsNotDeletedFrom) {
  Start();
  store_->Fail(Op::kPut, 1,
               ErrorT(codes::ErrInvalidCloudStorageResrcName,
                      "Error validating Bucket information with cloud account."));
  Chunk chunk(Pattern(100, 3));
  UploadStartObjectOutput out = Upload(chunk);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Code().String(), codes::ErrInvalidCloudStorageResrcName);
  EXPECT_EQ(out.Err->Message(),
            "Error sending data to target because target cloudStorage Resrc could not be found ");
  EXPECT_EQ(store_->Calls(Op::kDelete), 0);
}

// Rows refused after the object was stored: the object that nobody will
// ever release goes again; when the store cannot delete it, it stays for
// the orphan scan and the log says so.
TEST_F(CALRecoveryTest, ObjectOfRefusedRowsIsRemovedAgain) {
  Start();
  Exec(
      "CREATE TRIGGER refuse_chunks BEFORE INSERT ON core_chunk_journal FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'");
  Chunk removed(Pattern(2048, 4));
  UploadStartObjectOutput out = Upload(removed);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Code().String(), codes::ErrDBUpdateFailed);
  EXPECT_EQ(out.Err->Message(), "Error updating DB with chunk details");
  EXPECT_TRUE(StoreEmpty());

  LogCapture log;
  store_->Fail(Op::kDelete, 1, TransientError());
  Chunk kept(Pattern(2048, 5));
  out = Upload(kept);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->Code().String(), codes::ErrDBUpdateFailed);
  ASSERT_EQ(memory_->Keys(kBucket).size(), 1u);
  EXPECT_TRUE(
      log.Has(fmt::format("Object {} stored by an upload that was not recorded could not "
                          "be removed",
                          memory_->Keys(kBucket)[0])))
      << log.Dump();
  EXPECT_EQ(Rows("core_object_journal"), "0");
}

// The database link cut around a COMMIT: the rows decide, and the object
// stays exactly when they do.
TEST_F(CALRecoveryTest, CommitOfUnknownOutcomeIsSettledFromTheRows) {
  TcpProxy proxy(peer_->host, std::stoi(peer_->port));
  db::DBConnParams params = peer_->Params();
  params.creds.URI = "127.0.0.1:" + std::to_string(proxy.Port());
  db::SqlDB viaProxy;
  ASSERT_TRUE(viaProxy.Init(params, db::testing::TestOptions(database_)).ok());
  Start(&viaProxy);
  for (bool reachesServer : {false, true}) {
    SCOPED_TRACE(reachesServer ? "answer lost" : "commit lost on its way");
    proxy.CutAt(kCommitPacket, reachesServer);
    Chunk chunk(Pattern(3000, reachesServer ? 7 : 8));
    UploadStartObjectOutput out = Upload(chunk);
    EXPECT_TRUE(proxy.CutDone());
    if (reachesServer) {
      ASSERT_FALSE(out.Err) << out.Err->Error();
      EXPECT_EQ(memory_->Keys(kBucket), std::vector<std::string>{ObjectOf(out.chunk.ChunkID)});
      EXPECT_EQ(Rows("core_chunk_journal"), "1");
    } else {
      ASSERT_TRUE(out.Err);
      EXPECT_EQ(out.Err->Code().String(), codes::ErrDBUpdateFailed);
      EXPECT_TRUE(StoreEmpty());
      EXPECT_EQ(Rows("core_chunk_journal"), "0");
    }
  }
  cal_->Stop();
  cal_.reset();
  viaProxy.Fini();
}

// A download whose object was damaged in the store, or whose fetch fails.
TEST_F(CALRecoveryTest, DownloadFailuresOfTheStore) {
  Start();
  Chunk chunk(Pattern(3000, 9));
  UploadStartObjectOutput out = Upload(chunk);
  ASSERT_FALSE(out.Err) << out.Err->Error();
  const std::string id = out.chunk.ChunkID;

  store_->Fail(Op::kGet, 1, TransientError());
  DownloadObjectOutput failed = cal_->ProcessDownloadObject(ctx_, {{id}});
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(failed.Err->Code().String(), codes::ErrCodeProviderConnectionFailed);
  EXPECT_EQ(failed.Err->Message(), "Error downloading data from target");

  const std::string object = ObjectOf(id);
  std::vector<std::uint8_t> damaged = chunk.bytes;
  damaged[100] ^= 0x01;
  memory_->PutRaw(kBucket, object, damaged, security::Md5Base64(chunk.bytes));
  DownloadObjectOutput corrupt = cal_->ProcessDownloadObject(ctx_, {{id}});
  ASSERT_TRUE(corrupt.Err);
  EXPECT_EQ(corrupt.Err->Code().String(), codes::ErrObjectCorrupted);
  EXPECT_TRUE(corrupt.Err->Message().starts_with(
      fmt::format("Error checksum mismatches for chunk id {} with result checksum ", id)))
      << corrupt.Err->Message();
}

// The rows go before the object: a store that cannot delete leaves the
// object, unreferenced, for the orphan scan, and the removal still succeeds.
TEST_F(CALRecoveryTest, StoreThatCannotDeleteLeavesAnOrphanNotARow) {
  Start();
  Chunk chunk(Pattern(100, 11));
  UploadStartObjectOutput out = Upload(chunk);
  ASSERT_FALSE(out.Err) << out.Err->Error();
  const std::string object = ObjectOf(out.chunk.ChunkID);
  LogCapture log;
  store_->Fail(Op::kDelete, 1, TransientError());
  EXPECT_TRUE(cal_->DeleteFromCloudAndDb(object, out.chunk.ChunkID).ok());
  EXPECT_EQ(Rows("core_chunk_journal"), "0");
  EXPECT_EQ(memory_->Keys(kBucket), std::vector<std::string>{object});
  EXPECT_TRUE(log.Has("Deleting object from AWS cloud store failed.")) << log.Dump();
}

}  // namespace
}  // namespace tessaline::cal
