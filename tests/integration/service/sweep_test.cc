// The hourly sweep against the real peers: chunks and objects recorded in a
// private MariaDB database by the real cloud layer, objects in versitygw. The
// period is shortened to milliseconds; where a test must hold the sweep on a
// row it wraps the layer's own deletion.

#include "src/service/sweep.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "src/cal/cal.h"
#include "src/platform/log.h"
#include "src/providers/s3/requests.h"
#include "src/providers/s3/s3_object.h"
#include "tests/integration/cal/cal_stack.h"
#include "tests/integration/providers/s3_env.h"
#include "tests/support/peers_env.h"

namespace tessaline::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using providers::testing::LogCapture;
using providers::testing::Pattern;

constexpr char kEnter[] = "backGroundCleanupofObjectsandChunks Enter.";
constexpr char kTriggered[] = "backGroundCleanup triggred for deleted objects.";
constexpr char kShutdown[] = "backGroundCleanup shutdown triggred.";

SweepOptions Every(std::chrono::milliseconds period) {
  SweepOptions options;
  options.period = period;
  return options;
}

class SweepTest : public cal::testing::CALStackTest {
 protected:
  void SetUp() override {
    CALStackTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tier_ = plainTier_;
    Start(Options("tessaline-sweep"));
  }

  void TearDown() override {
    StopSweep();
    CALStackTest::TearDown();
  }

  // Stores a chunk through the layer; its chunk id.
  std::string Put(unsigned seed) {
    std::vector<std::uint8_t> bytes = Pattern(1000 + seed, seed);
    platform::PooledBuffer buf = platform::GetBufFromPool();
    std::copy(bytes.begin(), bytes.end(), buf.data());
    cal::UploadStartObjectInput in{&buf, bytes.size(), 0, providers::s3::Md5Base64(bytes), {}};
    cal::UploadStartObjectOutput out = cal_->ProcessUploadStartObject(ctx_, in, tier_, 7);
    EXPECT_FALSE(out.Err) << out.Err->Error();
    return out.chunk.ChunkID;
  }

  // Stores `n` chunks and counts each one's use down to 0.
  std::vector<std::string> PutUnused(int n, unsigned seed) {
    std::vector<std::string> chunks;
    cal::DeleteChunkObjectsInput del;
    for (int i = 0; i < n; ++i) {
      chunks.push_back(Put(seed + static_cast<unsigned>(i)));
      del.Chunks.push_back({chunks.back()});
    }
    cal::DeleteChunkObjectsOutput out = cal_->ProcessDeleteChunkObjects(ctx_, del);
    EXPECT_FALSE(out.Err) << out.Err->Error();
    return chunks;
  }

  bool Recorded(const std::string& chunk) {
    return Scalar("SELECT COUNT(*) FROM core_chunk_journal WHERE chunkid = ?", {chunk}) == "1";
  }
  bool Stored(const std::string& object) { return fs::exists(ObjectFile(object)); }
  static std::size_t Count(const LogCapture& log, const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : log.Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  // Waits up to 30 s for `done`.
  template <class Pred>
  static bool Eventually(Pred done) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (done()) return true;
    }
    return done();
  }

  void StartSweep(SweepOptions options) {
    sweep_ = std::thread(
        [this, options] { backGroundCleanupofObjectsandChunks(cal_.get(), stop_, ack_, options); });
  }
  // Offers the stop request and takes the acknowledgement, as the shutdown
  // does; fails the test when the sweep does not answer within 30 s.
  void StopSweep() {
    if (!sweep_.joinable()) return;
    auto stopped = std::async(std::launch::async, [this] {
      (void)stop_.Send(true);
      return ack_.Recv().has_value();
    });
    if (stopped.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the sweep did not take the stop request";
      stop_.Close();
      ack_.Close();
    } else {
      EXPECT_TRUE(stopped.get());
    }
    sweep_.join();
  }

  db::TierIDT tier_ = 0;
  SweepChan stop_{0};
  SweepChan ack_{0};
  std::thread sweep_;
};

TEST_F(SweepTest, PassRemovesTheUnusedAndKeepsTheUsed) {
  LogCapture log;
  const std::vector<std::string> unused = PutUnused(3, 10);
  const std::string used = Put(20);
  std::vector<std::string> objects;
  for (const std::string& chunk : unused) objects.push_back(ObjectOf(chunk));
  for (const std::string& object : objects) ASSERT_TRUE(Stored(object));

  StartSweep(Every(20ms));
  ASSERT_TRUE(Eventually([&] { return Count(log, kEnter) >= 2; })) << log.Dump();
  for (std::size_t i = 0; i < unused.size(); ++i) {
    EXPECT_FALSE(Recorded(unused[i]));
    EXPECT_FALSE(Stored(objects[i]));
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM core_object_journal WHERE objectid = ?", {objects[0]}),
            "0");
  // The chunk still in use stays, pass after pass.
  EXPECT_TRUE(Recorded(used));
  EXPECT_TRUE(Stored(ObjectOf(used)));
  EXPECT_GE(Count(log, kTriggered), 2u);
  StopSweep();
  EXPECT_EQ(Count(log, kShutdown), 1u);
}

TEST_F(SweepTest, StopDuringTheWaitEndsAtOnce) {
  LogCapture log;
  const std::vector<std::string> unused = PutUnused(1, 30);
  StartSweep({});  // one hour
  StopSweep();
  EXPECT_EQ(Count(log, kTriggered), 0u);
  EXPECT_EQ(Count(log, kShutdown), 1u);
  EXPECT_TRUE(Recorded(unused[0]));
}

TEST_F(SweepTest, StopInTheMiddleOfAPassLeavesTheRest) {
  LogCapture log;
  const std::vector<std::string> unused = PutUnused(4, 40);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // chunk ids handed to the deleter
  bool release = false;
  SweepOptions options = Every(20ms);
  options.deleteRow = [&](std::string_view object, std::string_view chunk) {
    std::unique_lock lock(mu);
    seen.emplace_back(chunk);
    cv.notify_all();
    // Hold the second row until the stop request is being offered.
    if (seen.size() == 2) cv.wait(lock, [&] { return release; });
    lock.unlock();
    return cal_->DeleteUnusedFromCloudAndDb(object, chunk);
  };
  StartSweep(options);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return seen.size() == 2; }));
  }
  std::thread stopper([&] { (void)stop_.Send(true); });
  ASSERT_TRUE(Eventually([&] { return stop_.WaitingSenders() == 1; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  ASSERT_TRUE(ack_.Recv().has_value());
  sweep_.join();

  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& chunk : unused) {
    const bool handled = std::find(seen.begin(), seen.end(), chunk) != seen.end();
    EXPECT_EQ(Recorded(chunk), !handled) << chunk;
  }
  EXPECT_EQ(Count(log, kShutdown), 1u);
}

// A row whose removal fails (the database refuses to delete its object row)
// is skipped and the pass goes on; the row stays for the next pass, which
// meets it again.
TEST_F(SweepTest, FailedRowIsSkipped) {
  LogCapture log;
  const std::vector<std::string> unused = PutUnused(3, 50);
  const std::string broken = ObjectOf(unused[1]);
  Exec(
      "CREATE TRIGGER sweep_test_keep BEFORE DELETE ON core_object_journal FOR EACH ROW "
      "BEGIN IF OLD.objectid = '" +
      broken + "' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept by the test'; END IF; END");

  StartSweep(Every(20ms));
  const std::string warning = "Error deleting chunk details from chunk journal and cloud, err: ";
  ASSERT_TRUE(Eventually([&] { return Count(log, warning) >= 2; })) << log.Dump();
  StopSweep();
  EXPECT_FALSE(Recorded(unused[0]));
  EXPECT_TRUE(Recorded(unused[1]));
  EXPECT_FALSE(Recorded(unused[2]));
  // Rows go before objects: the object of the row that stayed is still there.
  EXPECT_TRUE(Stored(broken));
}

// A pass whose query fails is skipped; the next one does the work.
TEST_F(SweepTest, FailedQuerySkipsThePass) {
  LogCapture log;
  const std::vector<std::string> unused = PutUnused(2, 60);
  Exec("RENAME TABLE core_chunk_journal TO core_chunk_journal_away");
  StartSweep(Every(20ms));
  ASSERT_TRUE(Eventually([&] {
    return Count(log,
                 "Getting chunk details from chunk journal with usecount zero failed, Err: ") >= 1;
  })) << log.Dump();
  Exec("RENAME TABLE core_chunk_journal_away TO core_chunk_journal");
  ASSERT_TRUE(Eventually([&] { return !Recorded(unused[0]) && !Recorded(unused[1]); }))
      << log.Dump();
  StopSweep();
}

// Each instance runs its own sweep over the same journals. Three at once
// over the same released rows: each object is removed (rows, then store)
// by exactly one of them; the others pass its row over without an error;
// nothing still in use goes.
TEST_F(SweepTest, ThreeSweepsRemoveEachObjectOnce) {
  const std::vector<std::string> unused = PutUnused(40, 70);
  const std::string used = Put(200);
  std::vector<std::string> objects;
  for (const std::string& chunk : unused) objects.push_back(ObjectOf(chunk));

  std::mutex mu;
  std::map<std::string, int> removals;  // object -> sweeps that removed it
  std::size_t passedOver = 0, failures = 0;
  SweepOptions options = Every(1ms);
  options.deleteRow = [&](std::string_view object, std::string_view chunk) {
    platform::Result<bool> removed = cal_->DeleteUnusedFromCloudAndDb(object, chunk);
    std::lock_guard lock(mu);
    if (!removed.ok()) {
      failures++;
    } else if (*removed) {
      removals[std::string(object)]++;
    } else {
      passedOver++;
    }
    return removed;
  };
  struct Sweep {
    SweepChan stop{0}, ack{0};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Sweep>> sweeps;
  for (int i = 0; i < 3; ++i) {
    auto s = std::make_unique<Sweep>();
    Sweep* raw = s.get();
    s->thread = std::thread([this, raw, options] {
      backGroundCleanupofObjectsandChunks(cal_.get(), raw->stop, raw->ack, options);
    });
    sweeps.push_back(std::move(s));
  }
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return removals.size() == objects.size();
  }));
  for (auto& s : sweeps) {
    (void)s->stop.Send(true);
    EXPECT_TRUE(s->ack.Recv().has_value());
    s->thread.join();
  }
  for (const std::string& object : objects) {
    EXPECT_EQ(removals[object], 1) << object;
    EXPECT_FALSE(Stored(object)) << object;
  }
  EXPECT_EQ(removals.size(), objects.size());
  EXPECT_EQ(failures, 0u);
  for (const std::string& chunk : unused) EXPECT_FALSE(Recorded(chunk));
  EXPECT_TRUE(Recorded(used));
  EXPECT_TRUE(Stored(ObjectOf(used)));
  std::cout << "three sweeps: " << objects.size() << " objects removed once each, " << passedOver
            << " rows passed over as another sweep's" << std::endl;
}

}  // namespace
}  // namespace tessaline::service
