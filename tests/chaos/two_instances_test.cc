// Two services on one database and one bucket, both sweeping every second,
// with agents spread across them: uploads, downloads from either service,
// and deletions by use count (the sweeps remove the objects) or at once,
// each while the other service downloads the same chunk. Nothing
// acknowledged and not deleted may be lost, a deletion must not fail (but
// for an immediate deletion that finds a sweep has removed the chunk first,
// which answers ErrDBDeleteFailed by design), a download that races a
// deletion gets the whole chunk or an error (never other bytes), and at the
// end the journals and the bucket agree and the sweeps have removed every
// released chunk.
//
// Settings (environment): TESSALINE_CHAOS_SECONDS (12),
// TESSALINE_CHAOS_AGENTS (6). scripts/chaos.sh --two-instances runs it
// longer with 16 agents.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/chaos/chaos_support.h"

namespace tessaline::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;


class TwoInstancesTest : public E2ETest {
 protected:
  // A call to service `which` (0 or 1); an answer cut off counts as none.
  Response Call(int which, const std::string& path, const std::string& body,
                std::vector<std::string> headers) {
    const Instance& to = which == 0 ? *instance_ : *second_;
    headers.push_back(to.AuthHeader());
    return Post(to.Url(path), body, headers);
  }

  void Wrong(const std::string& what) {
    std::lock_guard lock(mu_);
    if (wrong_.size() < 50) std::cout << "WRONG " << what << std::endl;
    wrong_.push_back(what);
  }

  // One agent on service `home`: uploads (50 %), downloads from either
  // service (30 %), deletions (20 %).
  void Agent(unsigned id, int home) {
    std::mt19937 rng(id * 104729u + 3u);
    while (!stop_) {
      const unsigned draw = rng() % 10;
      if (draw < 5 || ledger_.Size() < 8) {
        const unsigned seed = nextSeed_++;
        const std::string bytes = Bytes(1 + rng() % (32 << 10), seed);
        Response r = Call(home, kUpload, bytes, {UploadArg(1, tier_, Md5Base64(bytes))});
        const json body = json::parse(r.body, nullptr, false);
        if (r.status == 200 && body.is_object() && body["chunkid"].is_string()) {
          ledger_.Add({body["chunkid"].get<std::string>(), seed, bytes.size()});
        } else if (!IsCodedBusy(r)) {
          Wrong("upload to " + std::to_string(home) + ": " + std::to_string(r.status) + " " +
                r.body + r.error);
        }
      } else if (draw < 8) {
        auto c = ledger_.Pick(rng);
        if (!c) continue;
        Response r =
            Call(rng() % 2, kDownload, "", {"HLX-Arg: " + json{{"chunkid", c->id}}.dump()});
        // The chunk may have been taken for deletion since it was picked.
        if (r.status == 200 && r.body != Bytes(c->size, c->seed)) {
          Wrong("download of " + c->id + ": other bytes");
        }
        downloads_ += r.status == 200;
      } else {
        auto c = ledger_.TakeForDeletion(rng);
        if (!c) continue;
        Delete(*c, home, rng() % 3);
      }
    }
  }

  // Deletes `c` one of three ways while service `1 - home` downloads it:
  // released by use count (0) or removed at once (1) at `home`, both of
  // which must succeed; or released at `home` and then removed at once at
  // the other service (2), racing both sweeps: that one may find the sweep
  // came first, which it answers with ErrDBDeleteFailed.
  void Delete(const Chunk& c, int home, unsigned how) {
    const int away = 1 - home;
    const std::string body = json{{"runid", 1}, {"chunkids", {{{"chunkid", c.id}}}}}.dump();
    auto racing = std::async(std::launch::async, [&] {
      return Call(away, kDownload, "", {"HLX-Arg: " + json{{"chunkid", c.id}}.dump()});
    });
    auto check = [&](const char* what, const Response& r) {
      if (r.status != 200 && !IsCodedBusy(r)) {
        Wrong(std::string(what) + " of " + c.id + ": " + std::to_string(r.status) + " " + r.body +
              r.error);
      }
    };
    if (how == 0) {
      check("release", Call(home, kDelete, body, {}));
      releases_++;
    } else if (how == 1) {
      check("immediate deletion", Call(home, kDeleteNow, body, {}));
      immediate_++;
    } else {
      check("release", Call(home, kDelete, body, {}));
      Response r = Call(away, kDeleteNow, body, {});
      const json answer = json::parse(r.body, nullptr, false);
      if (r.status == 500 && answer.is_object() &&
          answer["error"].value("code", "") == "ErrDBDeleteFailed") {
        sweepFirst_++;
      } else {
        check("immediate deletion after a release", r);
      }
      releasedThenImmediate_++;
    }
    Response download = racing.get();
    if (download.status == 200 && download.body != Bytes(c.size, c.seed)) {
      Wrong("download racing the deletion of " + c.id + ": other bytes");
    }
  }

  std::optional<Instance> second_;
  std::uint32_t tier_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> nextSeed_{1};
  std::atomic<std::size_t> downloads_{0}, releases_{0}, immediate_{0}, releasedThenImmediate_{0},
      sweepFirst_{0};
  Ledger ledger_;
  std::mutex mu_;
  std::vector<std::string> wrong_;
};

TEST_F(TwoInstancesTest, SharedDatabaseAndBucketLoseNothing) {
  const auto duration = std::chrono::seconds(EnvNumber("TESSALINE_CHAOS_SECONDS", 12));
  const int agents = static_cast<int>(EnvNumber("TESSALINE_CHAOS_AGENTS", 6));
  second_ = OtherAddresses(*instance_);
  ASSERT_TRUE(second_.has_value()) << "no free port or diagnostics address for a second service";
  tier_ = static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID")));

  const Env sweepEverySecond = {{"TESSALINE_SWEEP_SECONDS", "1"}};
  ServiceProcess first(*instance_, sweepEverySecond);
  ServiceProcess second(*second_, sweepEverySecond, "service-2.log");
  first.Start();
  second.Start();
  ASSERT_TRUE(first.WaitServing()) << first.Log();
  ASSERT_TRUE(second.WaitServing()) << second.Log();

  std::vector<std::thread> threads;
  for (int i = 0; i < agents; ++i) {
    threads.emplace_back([this, i] { Agent(static_cast<unsigned>(i) + 1, i % 2); });
  }
  std::this_thread::sleep_for(duration);
  stop_ = true;
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(first.Running()) << first.Log();
  ASSERT_TRUE(second.Running()) << second.Log();
  // A few more sweeps on each side over what the agents released.
  std::this_thread::sleep_for(5s);

  std::size_t verified = 0;
  for (const Chunk& c : ledger_.Live()) {
    for (int which : {0, 1}) {
      Response r = Call(which, kDownload, "", {"HLX-Arg: " + json{{"chunkid", c.id}}.dump()});
      if (r.status != 200 || r.body != Bytes(c.size, c.seed)) {
        Wrong("LOST " + c.id + " at service " + std::to_string(which) + ": " +
              std::to_string(r.status) + " " + r.body.substr(0, 200));
      } else {
        ++verified;
      }
    }
  }
  const JournalCheck journals = CheckJournals(*instance_);
  const std::string unusedLeft =
      Scalar(instance_->Database(), "SELECT COUNT(*) FROM core_object_journal WHERE usecount = 0");
  std::cout << "two instances: " << agents << " agents for " << duration.count()
            << " s: " << ledger_.Acknowledged() << " uploads acknowledged, " << downloads_.load()
            << " downloads, " << releases_.load() << " released, " << immediate_.load()
            << " deleted at once, " << releasedThenImmediate_.load()
            << " released and then deleted at once at the other service (" << sweepFirst_.load()
            << " of them found the sweep had come first), " << wrong_.size() << " wrong; "
            << verified << " downloads of " << ledger_.Size()
            << " live chunks verified at both services; object rows " << journals.objectRows
            << ", without object " << journals.objectRowsWithoutObject
            << ", chunk rows without object row " << journals.chunkRowsWithoutObjectRow
            << ", unreferenced objects " << journals.orphans << ", unused object rows left "
            << unusedLeft << std::endl;

  EXPECT_TRUE(wrong_.empty()) << wrong_.size() << " wrong, first: " << wrong_.front();
  EXPECT_GT(ledger_.Acknowledged(), 0u);
  EXPECT_GT(releases_.load() + immediate_.load(), 0u);
  EXPECT_EQ(verified, 2 * ledger_.Size());
  EXPECT_TRUE(journals.error.empty()) << journals.error;
  EXPECT_EQ(journals.objectRowsWithoutObject, 0u);
  EXPECT_EQ(journals.chunkRowsWithoutObjectRow, 0u);
  EXPECT_EQ(unusedLeft, "0") << "the sweeps left released chunks";
  first.Signal(SIGTERM);
  second.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(), 0) << first.Log();
  EXPECT_EQ(second.WaitExit(), 0) << second.Log();
}

}  // namespace
}  // namespace tessaline::e2e
