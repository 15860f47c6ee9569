// MD5 of 4 MiB chunks by 1, 8 and 16 streams at once (a thread each, every
// stream hashing chunk after chunk), through the multi-buffer lanes against
// OpenSSL's single-stream MD5 in the same run. The figure that counts is GB/s
// per core: bytes hashed over the CPU time the process spent, since the lanes
// are run by one waiting thread while the others sleep.
//
//   md5_mb_bench [seconds-per-row [streams...]]   (default 2 s; 1, 8 and 16)

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "src/security/md5_mb.h"

namespace {

using tessaline::security::Md5Engine;
using tessaline::security::Md5MultiBuffer;
using tessaline::security::Md5Stream;

constexpr std::size_t kChunk = 4 * 1024 * 1024;

// CPU time of all threads of the process together, so over an interval it can exceed the wall
// time.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The three figures are linked: wallGBs = cpuCores * perCoreGBs. For 10 GB hashed in 2 s of wall
// time with 4 s of CPU time they are 5 GB/s, 2 cores and 2.5 GB/s per core.
struct Row {
  double wallGBs = 0;
  double cpuCores = 0;
  double perCoreGBs = 0;
};

// `streams` threads hash their own chunk over and over for `seconds`; the
// digest of each is kept so nothing is optimised away.
template <typename HashFn>
Row Measure(int streams, double seconds, HashFn hash) {
  std::vector<std::vector<std::uint8_t>> chunks(static_cast<std::size_t>(streams));
  for (auto& c : chunks) {
    c.resize(kChunk);
    RAND_bytes(c.data(), static_cast<int>(c.size()));
  }
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint32_t> sink{0};
  // The extra place is for the measuring thread: no stream starts hashing until that thread has
  // read both clocks and arrived as well.
  std::barrier start(streams + 1);
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      start.arrive_and_wait();
      std::uint64_t mine = 0;
      std::uint32_t x = 0;
      // The flag is checked between chunks, so a stream always finishes the chunk it is on and
      // counts only whole chunks.
      while (!stop.load(std::memory_order_relaxed)) {
        x ^= hash(chunks[static_cast<std::size_t>(s)]);
        mine += kChunk;
      }
      // Added once at the end, so that the streams don't contend for a shared counter while they
      // are being timed.
      bytes.fetch_add(mine);
      sink.fetch_xor(x);
    });
  }
  // Read after the buffers have been filled, which keeps the cost of RAND_bytes out of the CPU
  // figure.
  const double cpu0 = CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // The clocks are read again only after the joins, so the last chunks, finished after the stop
  // flag is set, count in the time as well as in the bytes.
  for (auto& t : threads) t.join();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = CpuSeconds() - cpu0;
  const double gb = static_cast<double>(bytes.load()) / 1e9;
  // Makes the output depend on the digests, which keeps the compiler from dropping the hashing as
  // unused.
  if (sink.load() == 0x12345678) std::printf(" ");
  return Row{gb / wall, cpu / wall, gb / cpu};
}

// Folds the first and last digest bytes into one word, for example 0xd4 and 0x7e into 0x7e0000d4.
// The multi-buffer lambda in main folds the same way, so both sides do equal work beyond the
// hashing.
std::uint32_t OpenSslMd5(const std::vector<std::uint8_t>& c) {
  unsigned char d[16];
  unsigned int len = 0;
  EVP_Digest(c.data(), c.size(), d, &len, EVP_md5(), nullptr);
  return static_cast<std::uint32_t>(d[0]) | (static_cast<std::uint32_t>(d[15]) << 24);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  std::vector<int> streamCounts;
  for (int i = 2; i < argc; ++i) streamCounts.push_back(std::atoi(argv[i]));
  if (streamCounts.empty()) streamCounts = {1, 8, 16};
  // atof and atoi give 0 for text that is not a number, so "abc" also ends in the usage message.
  // The default list above guarantees that min_element has an element to return.
  if (seconds <= 0 || *std::min_element(streamCounts.begin(), streamCounts.end()) <= 0) {
    std::fprintf(stderr, "usage: md5_mb_bench [seconds-per-row [streams...]]\n");
    return 2;
  }
  std::vector<Md5Engine> engines;
  for (Md5Engine e : {Md5Engine::kAvx512, Md5Engine::kAvx2}) {
    if (tessaline::security::Md5EngineRuns(e)) engines.push_back(e);
  }
  std::printf("md5_mb_bench: 4 MiB chunks, %.1f s a row; best engine %s; AVX-512 %s\n", seconds,
              tessaline::security::Md5EngineName(tessaline::security::BestMd5Engine()),
              tessaline::security::Md5EngineRuns(Md5Engine::kAvx512) ? "present" : "absent");
  std::printf("%-8s %-10s %9s %9s %12s %10s %10s\n", "streams", "engine", "GB/s", "cores",
              "GB/s/core", "vs openssl", "lanes/slc");
  for (int streams : streamCounts) {
    // Measured anew for each stream count, so the "vs openssl" ratio compares rows with the same
    // number of threads.
    const Row base = Measure(streams, seconds, OpenSslMd5);
    std::printf("%-8d %-10s %9.2f %9.2f %12.2f %10s %10s\n", streams, "openssl", base.wallGBs,
                base.cpuCores, base.perCoreGBs, "1.00", "-");
    for (Md5Engine e : engines) {
      Md5MultiBuffer& m = Md5MultiBuffer::For(e);
      // The statistics are running totals, so the row's own share is the difference between two
      // snapshots.
      const auto before = m.stats();
      // Every thread opens its streams on the same Md5MultiBuffer, which is what allows chunks of
      // different threads to share a vector slice.
      const Row r = Measure(streams, seconds, [&m](const std::vector<std::uint8_t>& c) {
        Md5Stream s(m);
        s.Update(c);
        const auto d = s.Final();
        return static_cast<std::uint32_t>(d[0]) | (static_cast<std::uint32_t>(d[15]) << 24);
      });
      const auto after = m.stats();
      // Average lanes filled per vector slice: 4000 lanes over 500 slices print as 8.0. When no
      // vector slice ran, the figure is 0 instead of a division by zero.
      const double slices = static_cast<double>(after.vectorSlices - before.vectorSlices);
      const double lanes =
          slices > 0 ? static_cast<double>(after.vectorLanes - before.vectorLanes) / slices : 0;
      std::printf("%-8d %-10s %9.2f %9.2f %12.2f %10.2f %10.1f\n", streams,
                  tessaline::security::Md5EngineName(e), r.wallGBs, r.cpuCores, r.perCoreGBs,
                  r.perCoreGBs / base.perCoreGBs, lanes);
    }
  }
  return 0;
}
