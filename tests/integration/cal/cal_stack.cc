/*
 * Builds, for each test, a database, bucket, account and two tiers on running peers, and tears
 * them down afterwards. SetUp() stops short of creating the cloud layer, so a test can first add
 * tiers or change the options and then call Start(). The layer works through raw pointers to db_
 * and keys_, which must therefore outlive it. Upload() and Put() send chunks through the layer,
 * while ObjectOf(), Rows() and ObjectFile() look past it at the database and the store's disk.
 */
#include "tests/integration/cal/cal_stack.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>

#include "src/providers/s3/requests.h"
#include "tests/support/peers_env.h"

namespace tessaline::cal::testing {

using namespace std::chrono_literals;
using providers::testing::PrefixCrypt;
using providers::testing::S3Peer;
using providers::testing::UniqueName;

// length is declared before bytes, so the size is read before the vector is moved from. The data
// must fit the pool buffer, since the copy checks no bounds.
ChunkBuf::ChunkBuf(std::vector<std::uint8_t> data) : length(data.size()), bytes(std::move(data)) {
  std::copy(bytes.begin(), bytes.end(), buf.data());
  checksum = providers::s3::Md5Base64(bytes);
}

void CALStackTest::SetUp() {
  s3_ = S3Peer::Load();
  if (!s3_) GTEST_SKIP() << "S3 peer not running";
  kafka_ = tessaline::testing::ReadPeerEnv("kafka");
  if (kafka_.empty()) GTEST_SKIP() << "Kafka peer not running";
  MariaDBTest::SetUp();
  // A skip or fatal failure in the base SetUp() returns only from that function, so it has to be
  // checked here.
  if (IsSkipped() || HasFatalFailure()) return;
  ::unsetenv("ZK_URI");  // broker settings from the environment
  ::setenv("KAFKA_URI", kafka_["KAFKA_URI"].c_str(), 1);
  ::setenv("KAFKA_SECURE_MODE", "No", 1);

  bucket_ = UniqueName("cal");
  const providers::Credentials creds = s3_->Creds();
  admin_ = *providers::s3::S3Object::Initialize(s3_->endpoint, s3_->region, &creds,
                                                providers::ProviderDeps{});
  ASSERT_TRUE(admin_->CreateBucket(ctx_, bucket_, s3_->region).ok());
  // AddTier() refers to agent-1 and policy id 1, so these rows go in before the tiers.
  Exec("INSERT INTO policy_agents (id, name, host, fdn) VALUES ('agent-1', 'fs1', 'h1', 'f1')");
  Exec("INSERT INTO policy_policies (name, version, rules) VALUES ('p', 1, '{}')");
  account_ = AddAccount(s3_->endpoint);
  plainTier_ = AddTier(account_, bucket_, false);
  encTier_ = AddTier(account_, bucket_, true);
  keys_ = std::make_unique<EncryptPolicyCache>(db_);
}

// Also runs after a skipped SetUp(), hence the null checks. The layer goes before keys_ and the
// database it points to.
void CALStackTest::TearDown() {
  if (cal_) cal_->Stop();
  cal_.reset();
  keys_.reset();
  if (admin_) (void)admin_->DeleteBuckets(ctx_, bucket_);
  ::unsetenv("KAFKA_URI");
  ::unsetenv("KAFKA_SECURE_MODE");
  MariaDBTest::TearDown();
}

db::CloudAccountIDT CALStackTest::AddAccount(const std::string& uri) {
  db::AddCloudAccountRequest req;
  req.Name = UniqueName("acct");
  req.Type = "S3OTH";
  req.URI = uri;
  req.Region = s3_->region;
  req.SecKeyID = s3_->accessKey;
  req.SecKey = "sealed:" + s3_->secretKey;
  auto added = db_.AddToCloudAccount(req);
  EXPECT_TRUE(added.ok()) << added.error().Error();
  // A failed insert marks the test failed but does not stop it; the caller gets id 0.
  return added.ok() ? added->ID : 0;
}

db::TierIDT CALStackTest::AddTier(db::CloudAccountIDT account, const std::string& bucket,
                                  bool encrypt) {
  // The counter keeps volume names distinct: SetUp() takes v1 and v2, so a test's first extra tier
  // gets v3.
  Exec(
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
      "bucketname, region, encryption, policyid, nextrun) VALUES ('agent-1', ?, 'sec', ?, ?, "
      "?, ?, 1, '2024-03-01 10:00:00')",
      {"v" + std::to_string(++volumes_), static_cast<std::int64_t>(account), bucket, s3_->region,
       static_cast<std::int64_t>(encrypt ? 1 : 0)});
  // The highest id is the new row's because no one else adds tiers to this private database.
  return static_cast<db::TierIDT>(std::stoul(Scalar("SELECT MAX(id) FROM policy_tiers")));
}

CALOptions CALStackTest::Options(const std::string& topicPrefix) {
  CALOptions o;
  o.dataWorkers = 4;
  o.downloadWorkers = 2;
  o.eventWorkers = 1;
  o.database = &db_;
  o.encryptPolicy = keys_.get();
  o.crypt = std::make_shared<PrefixCrypt>();
  // Process id and random number keep runs from sharing a topic.
  o.cloudAccountsTopic = fmt::format("{}-{}-{}", topicPrefix, ::getpid(), std::random_device()());
  o.attempts.attempts = 1;
  o.attempts.metadataRetries = 2;
  o.attempts.metadataBackoff = 200ms;
  o.attempts.metadataTimeout = 5s;
  // Immediate deletion pauses after each of five failed lookups, so an unknown chunk costs at
  // least 25 ms here.
  o.objectLookupPause = 5ms;
  return o;
}

void CALStackTest::Start(CALOptions o) {
  // The account topic exists before the layer subscribes, as it does in the
  // product; its first record is never seen by the layer.
  auto producer = platform::mq::NewProducer();
  ASSERT_TRUE(producer.ok()) << producer.error().Error();
  ASSERT_TRUE((*producer)->SendMessage(o.cloudAccountsTopic, "", "created").ok());
  auto cal = NewCAL(std::move(o));
  ASSERT_TRUE(cal.ok()) << cal.error().Error();
  // On a second Start() this destroys the previous layer, which the test has stopped beforehand.
  cal_ = std::move(*cal);
}

UploadStartObjectOutput CALStackTest::Upload(ChunkBuf& chunk, db::TierIDT tier, RunIDT run) {
  // The input points at chunk's buffer, so chunk must live through the call.
  UploadStartObjectInput in = chunk.Input();
  return cal_->ProcessUploadStartObject(ctx_, in, tier, run);
}

std::string CALStackTest::Put(const std::vector<std::uint8_t>& data, db::TierIDT tier) {
  ChunkBuf chunk(data);
  UploadStartObjectOutput out = Upload(chunk, tier);
  EXPECT_FALSE(out.Err) << out.Err->Error();
  return out.chunk.ChunkID;
}

std::string CALStackTest::ObjectOf(const std::string& chunkID) {
  return Scalar("SELECT objectid FROM core_chunk_journal WHERE chunkid = ?", {chunkID});
}

std::string CALStackTest::Rows(const std::string& table) {
  // A table name cannot be a bound parameter, so it is joined into the text. The count comes back
  // as a string such as "2".
  return Scalar("SELECT COUNT(*) FROM " + table);
}

std::filesystem::path CALStackTest::ObjectFile(const std::string& objectID) const {
  return std::filesystem::path(tessaline::testing::PeersDir()) / "s3" / "root" / bucket_ / objectID;
}

}  // namespace tessaline::cal::testing
