#pragma once
// A cloud layer on the real peers for tests: a private MariaDB database with
// an agent, a policy, an S3 account on versitygw (its secret sealed for
// PrefixCrypt), a fresh bucket with a plain and an encrypting tier, a key
// selection on the same database, and the broker settings of the Kafka peer.
// Start() builds the layer on its own account topic. Tests skip when a peer
// is not running.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/cal/cal.h"
#include "src/providers/s3/s3_object.h"
#include "tests/integration/db/mariadb_env.h"
#include "tests/integration/providers/s3_env.h"

namespace tessaline::cal::testing {

// One chunk in a pool buffer, with the checksum an agent would send.
struct ChunkBuf {
  platform::PooledBuffer buf = platform::GetBufFromPool();
  std::size_t length = 0;
  std::string checksum;
  std::vector<std::uint8_t> bytes;

  explicit ChunkBuf(std::vector<std::uint8_t> data);
  UploadStartObjectInput Input() { return {&buf, length, 0, checksum, {}}; }
};

class CALStackTest : public db::testing::MariaDBTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  db::CloudAccountIDT AddAccount(const std::string& uri);
  db::TierIDT AddTier(db::CloudAccountIDT account, const std::string& bucket, bool encrypt);

  // Small pools, short broker attempts, a topic of its own named after
  // `topicPrefix`.
  CALOptions Options(const std::string& topicPrefix = "tessaline-accounts");
  // Creates the options' account topic (as the product does before the
  // layer subscribes) and builds the layer into cal_.
  void Start(CALOptions options);
  void Start() { Start(Options()); }

  UploadStartObjectOutput Upload(ChunkBuf& chunk, db::TierIDT tier, RunIDT run = 7);
  // Stores `data` on `tier`; its chunk id (the test fails on an error).
  std::string Put(const std::vector<std::uint8_t>& data, db::TierIDT tier);

  std::string ObjectOf(const std::string& chunkID);
  std::string Rows(const std::string& table);
  // The stored object's file in versitygw's data directory.
  std::filesystem::path ObjectFile(const std::string& objectID) const;

  platform::Context ctx_;
  std::optional<providers::testing::S3Peer> s3_;
  std::map<std::string, std::string> kafka_;
  std::shared_ptr<providers::s3::S3Object> admin_;
  std::string bucket_;
  db::CloudAccountIDT account_ = 0;
  db::TierIDT plainTier_ = 0;
  db::TierIDT encTier_ = 0;
  int volumes_ = 0;
  std::unique_ptr<EncryptPolicyCache> keys_;
  std::unique_ptr<CAL> cal_;
};

}  // namespace tessaline::cal::testing
