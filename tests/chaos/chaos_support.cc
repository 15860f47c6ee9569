/*
 * Puts a service under upload and download load and collects what is needed to judge it
 * afterwards. RunAgents starts threads that share one deadline and one outcome; each acknowledged
 * upload goes into the outcome and, if given, the Ledger, which later tells a caller which chunks
 * must still exist. Ledger, Corruptions and Latencies each lock their own mutex, so threads may
 * share them directly, while the plain counters of an AgentOutcome rely on a mutex that RunAgents
 * owns. CheckJournals compares database rows with the files of the store, and OtherAddresses
 * prepares settings for a further service before it is started.
 */
#include "tests/chaos/chaos_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "fmt/format.h"

namespace tessaline::e2e {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Text that does not start with a number yields 0, not the fallback; trailing text is ignored, so
// "12abc" gives 12.
long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

std::size_t StatusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon makes the key match whole. For "VmRSS:   5120 kB", stoul skips the blanks, stops
    // at the unit and returns 5120.
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
  }
  return 0;
}

// The caller owns the descriptor and must close it.
int ConnectLoopback(std::uint16_t port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect normally reports EINPROGRESS, which counts as success here, so the
  // returned socket may not be connected yet.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool IsCodedBusy(const Response& r) {
  if (r.status != 503) return false;
  // With exceptions turned off, a body that is not JSON becomes a discarded value, which fails
  // is_object() below and so counts as no coded refusal.
  const json answer = json::parse(r.body, nullptr, false);
  return answer.is_object() && answer.contains("error") && answer["error"].is_object() &&
         answer["error"].value("code", "") == "ErrServiceBusy";
}

void AgentThreads::Stop() {
  stop_ = true;
  for (std::thread& t : threads_) {
    // The joinable test lets Stop() run again from the destructor after an explicit call.
    if (t.joinable()) t.join();
  }
}

void Corruptions::Add(const std::string& id, const std::string& why) {
  std::lock_guard lock(mu_);
  if (ids_.insert(id).second) std::cout << "CORRUPTED " << id << ": " << why << std::endl;
}

std::size_t Corruptions::Count() const {
  std::lock_guard lock(mu_);
  return ids_.size();
}

// Add and TakeForDeletion keep the acknowledged count equal to the live chunks plus the deleted
// ones.
void Ledger::Add(Chunk c) {
  std::lock_guard lock(mu_);
  live_.push_back(std::move(c));
  acknowledged_++;
}

// Hands out a copy, so another thread may take the same chunk for deletion while the caller is
// still downloading it.
std::optional<Chunk> Ledger::Pick(std::mt19937& rng) const {
  std::lock_guard lock(mu_);
  if (live_.empty()) return std::nullopt;
  return live_[rng() % live_.size()];
}

std::optional<Chunk> Ledger::TakeForDeletion(std::mt19937& rng) {
  std::lock_guard lock(mu_);
  if (live_.empty()) return std::nullopt;
  std::size_t i = rng() % live_.size();
  Chunk c = std::move(live_[i]);
  // The last chunk fills the gap, so removal needs no shifting but the order changes: taking index
  // 1 of 5 moves index 4 into its place.
  live_[i] = std::move(live_.back());
  live_.pop_back();
  deleted_++;
  return c;
}

std::vector<Chunk> Ledger::Live() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::size_t Ledger::Size() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

std::size_t Ledger::Acknowledged() const {
  std::lock_guard lock(mu_);
  return acknowledged_;
}

std::size_t Ledger::Deleted() const {
  std::lock_guard lock(mu_);
  return deleted_;
}

MemorySampler::MemorySampler(pid_t pid) : pid_(pid), peakKiB_(StatusField(pid, "VmRSS")) {
  // Started in the body, once every member is initialised, because the thread reads them at once.
  // The peak already holds a first reading by then, even if the process ends before the first
  // sample.
  thread_ = std::thread([this] {
    while (running_) {
      const std::size_t now = StatusField(pid_, "VmRSS");
      // This thread alone writes the peak after construction, so a separate load and store lose no
      // update. A vanished process reads as 0 and leaves the peak as it was.
      if (now > peakKiB_.load()) peakKiB_ = now;
      std::this_thread::sleep_for(20ms);
    }
  });
}

MemorySampler::~MemorySampler() { Stop(); }

void MemorySampler::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void Latencies::Add(double ms) {
  std::lock_guard lock(mu_);
  ms_.push_back(ms);
}

std::size_t Latencies::Count() const {
  std::lock_guard lock(mu_);
  return ms_.size();
}

// Sorts the samples in place, so their order of arrival is lost. With 10 samples, p=50 gives rank
// 5 (index 4) and p=99 gives ceil(9.9)=10 (index 9). The clamp turns rank 0, from p=0, into the
// smallest sample.
double Latencies::Percentile(double p) const {
  std::lock_guard lock(mu_);
  if (ms_.empty()) return 0;
  std::sort(ms_.begin(), ms_.end());
  // Nearest rank.
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(ms_.size())));
  return ms_[std::clamp<std::size_t>(rank, 1, ms_.size()) - 1];
}

// Takes the lock anew for each figure, so the three describe the same samples only once adding has
// ended.
std::string Figures(const Latencies& l) {
  return fmt::format("p50={:.1f}ms p99={:.1f}ms n={}", l.Percentile(50), l.Percentile(99),
                     l.Count());
}

// Callers must look at `error` first: on a failed query or scan the counts are returned as far as
// they got.
JournalCheck CheckJournals(const Instance& instance) {
  JournalCheck out;
  db::DB db = instance.Database();
  auto rows = db.Query("SELECT objectid, usecount FROM core_object_journal");
  if (!rows.ok()) {
    out.error = rows.error().Error();
    return out;
  }
  // Filled completely before the directory is listed, since a file is an orphan only if no row at
  // all names it.
  std::set<std::string> recorded;
  while (rows->Next()) {
    std::optional<std::string> v;
    std::optional<std::int64_t> useCount;
    if (platform::Status s = rows->Scan(v, useCount); !s.ok()) {
      out.error = s.error().Error();
      return out;
    }
    const std::string object = v.value_or("");
    recorded.insert(object);
    out.objectRows++;
    if (fs::exists(instance.ObjectFile(object))) continue;
    // A use count of NULL is treated as 0, so such a row is counted as released.
    if (useCount.value_or(0) > 0) {
      out.objectRowsWithoutObject++;
      std::cout << "MISSING OBJECT " << object << std::endl;
    } else {
      out.releasedRowsWithoutObject++;
    }
  }
  // The leading "0" keeps stoul from throwing on an empty result: "" becomes 0, and "12" becomes
  // "012", still 12 in base 10.
  out.chunkRowsWithoutObjectRow = std::stoul(
      "0" + Scalar(db,
                   "SELECT COUNT(*) FROM core_chunk_journal c LEFT JOIN core_object_journal o ON "
                   "o.objectid = c.objectid WHERE o.objectid IS NULL"));
  // With the error code, a directory that cannot be opened gives an empty loop instead of an
  // exception, and orphans stays 0.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(instance.ObjectFile(""), ec)) {
    const std::string name = entry.path().filename().string();
    // The condition adds 0 or 1; names starting with a dot are not counted.
    out.orphans += entry.is_regular_file() && name[0] != '.' && !recorded.contains(name);
  }
  return out;
}

namespace {

// One agent's loop; `out` is shared and guarded by `mu`. Like a worker of
// the agent, it keeps its connection between requests, and connects again
// when the service has closed it (a refusal, a restart).
void Agent(const Instance& instance, unsigned id, std::chrono::steady_clock::time_point until,
           Ledger* ledger, std::mutex& mu, AgentOutcome& out) {
  const auto tier = static_cast<std::uint32_t>(std::stoul(instance.Get("PLAIN_TIER_ID")));
  // Seeded from the id alone, so an agent draws the same sequence of random numbers in every run.
  std::mt19937 rng(id * 7919u + 17u);
  auto wrong = [&](const std::string& what) {
    std::lock_guard lock(mu);
    out.wrong.push_back(what);
  };
  Session session;
  for (unsigned n = 0; std::chrono::steady_clock::now() < until; ++n) {
    // Spaces the agents' seeds apart so that their contents differ: agent 2 at n=5 uses 2000011,
    // and ranges meet only after 1000003 rounds.
    const unsigned seed = id * 1000003u + n;
    // Sizes run from 1 to 65536 bytes, so a chunk is never empty.
    const std::string bytes = Bytes(1 + rng() % (64 << 10), seed);
    // An upload's latency runs from its first attempt to its acknowledgement:
    // a refused agent waits a little and sends the same chunk again, as
    // agents do, and the refusals count in the time it took.
    const auto started = std::chrono::steady_clock::now();
    Response up;
    for (;;) {
      up = session.Post(instance.Url("/api/v1/objects/upload_chunk"), bytes,
                        {instance.AuthHeader(), UploadArg(1, tier, Md5Base64(bytes))});
      if (!IsCodedBusy(up)) break;
      {
        std::lock_guard lock(mu);
        // Counts attempts, not chunks: one upload refused three times adds 3.
        out.refused++;
      }
      // Tested after the attempt, so a chunk that was begun is sent at least once even if the
      // deadline has just passed.
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(50ms);
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    if (IsCodedBusy(up)) break;  // the time is up
    const json answer = json::parse(up.body, nullptr, false);
    if (up.status != 200 || !answer.is_object() || !answer["chunkid"].is_string()) {
      wrong("upload: " + std::to_string(up.status) + " " + up.body + up.error);
      continue;
    }
    const std::string chunkid = answer["chunkid"].get<std::string>();
    // Needs no `mu`, because Latencies locks itself.
    out.uploadMs.Add(ms);
    {
      std::lock_guard lock(mu);
      out.uploads++;
    }
    // Recorded before the download, so the chunk stays promised even if reading it back is refused
    // or fails.
    if (ledger != nullptr) ledger->Add({chunkid, seed, bytes.size()});
    Response down =
        session.Post(instance.Url("/api/v1/objects/download_chunk"), "",
                     {instance.AuthHeader(), "HLX-Arg: " + json{{"chunkid", chunkid}}.dump()});
    // A refused download is counted and not repeated; the agent goes on to its next chunk.
    if (IsCodedBusy(down)) {
      std::lock_guard lock(mu);
      out.refused++;
    } else if (down.status != 200 || down.body != bytes) {
      wrong("download of " + chunkid + ": " + std::to_string(down.status) + ", " +
            std::to_string(down.body.size()) + " bytes for " + std::to_string(bytes.size()) +
            down.error);
    } else {
      std::lock_guard lock(mu);
      out.downloads++;
    }
  }
}

}  // namespace

AgentOutcome RunAgents(const Instance& instance, int agents, std::chrono::milliseconds duration,
                       Ledger* ledger) {
  AgentOutcome out;
  std::mutex mu;
  const auto until = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < agents; ++i) {
    // `i` is copied because the loop changes it; the rest is captured by reference, which holds
    // because every thread is joined before these locals go away. A request under way at the
    // deadline is still finished, so the run can last longer than `duration`.
    threads.emplace_back(
        [&, i] { Agent(instance, static_cast<unsigned>(i) + 1, until, ledger, mu, out); });
  }
  for (std::thread& t : threads) t.join();
  return out;
}

namespace {

// True when a TCP socket can bind `address`:`port` now (0: any port); the
// port bound in `bound`.
bool CanBind(const std::string& address, std::uint16_t port, std::uint16_t* bound = nullptr) {
  // The socket is closed again before returning, so the answer describes this moment and reserves
  // nothing.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok && bound != nullptr) {
    socklen_t len = sizeof addr;
    // For port 0 the system picks the port at bind, and only getsockname reveals which.
    ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    *bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<Instance> OtherAddresses(const Instance& first,
                                       const std::vector<const Instance*>& taken) {
  Instance second = first;
  std::uint16_t port = 0;
  if (!CanBind("127.0.0.1", 0, &port)) return std::nullopt;
  for (const Instance* t : taken) {
    // The bind test cannot notice a port promised to an instance that has not started yet, so the
    // settings are compared as well.
    if (t->Get("DATA_SERVER_PORT") == std::to_string(port)) return std::nullopt;
  }
  second.env["DATA_SERVER_PORT"] = std::to_string(port);
  second.env["DATA_URL"] = "http://127.0.0.1:" + std::to_string(port);
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::string diag = "127." + std::to_string(1 + rng() % 254) + "." +
                             std::to_string(rng() % 256) + "." + std::to_string(1 + rng() % 254);
    bool used = diag == first.Get("TESSALINE_DIAG_ADDR");
    for (const Instance* t : taken) used = used || diag == t->Get("TESSALINE_DIAG_ADDR");
    // The listener's port is the same for every instance, so only the address can tell them apart;
    // it must be unused in the settings and free to bind. After 200 failed draws the result is
    // empty.
    if (!used && CanBind(diag, 6060)) {
      second.env["TESSALINE_DIAG_ADDR"] = diag;
      return second;
    }
  }
  return std::nullopt;
}

}  // namespace tessaline::e2e
