// MD5_Update on a context we fill ourselves is the one way to run OpenSSL's
// MD5 blocks from a chaining value kept outside it (EVP hides its state), so
// this file uses the low-level MD5 calls.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "src/security/md5_mb.h"

#include <openssl/md5.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "src/security/md5_lanes.h"

namespace tessaline::security {
namespace {

using md5::kBlock;
using md5::kMaxLanes;
using md5::LaneState;

// Whole blocks through OpenSSL's single-stream code, from and into `words`.
void OpenSslBlocks(Md5Words& words, const std::uint8_t* data, std::size_t blocks) {
  MD5_CTX ctx{};
  ctx.A = words.a;
  ctx.B = words.b;
  ctx.C = words.c;
  ctx.D = words.d;
  MD5_Update(&ctx, data, blocks * kBlock);
  words = Md5Words{ctx.A, ctx.B, ctx.C, ctx.D};
}

std::atomic<int> g_processEngine{-1};

}  // namespace

bool Md5EngineRuns(Md5Engine engine) {
  static const bool avx2 = md5::CpuHasAvx2();
  static const bool avx512 = md5::CpuHasAvx512();
  switch (engine) {
    case Md5Engine::kOpenSsl:
      return true;
    case Md5Engine::kAvx2:
      return avx2;
    case Md5Engine::kAvx512:
      return avx512;
  }
  return false;
}

Md5Engine BestMd5Engine() {
  if (Md5EngineRuns(Md5Engine::kAvx512)) return Md5Engine::kAvx512;
  if (Md5EngineRuns(Md5Engine::kAvx2)) return Md5Engine::kAvx2;
  return Md5Engine::kOpenSsl;
}

int Md5EngineLanes(Md5Engine engine) {
  switch (engine) {
    case Md5Engine::kOpenSsl:
      return 1;
    case Md5Engine::kAvx2:
      return 8;
    case Md5Engine::kAvx512:
      return 16;
  }
  return 1;
}

const char* Md5EngineName(Md5Engine engine) {
  switch (engine) {
    case Md5Engine::kOpenSsl:
      return "openssl";
    case Md5Engine::kAvx2:
      return "avx2x8";
    case Md5Engine::kAvx512:
      return "avx512x16";
  }
  return "?";
}

void SetProcessMd5Engine(Md5Engine engine) {
  g_processEngine.store(static_cast<int>(Md5EngineRuns(engine) ? engine : BestMd5Engine()));
}

Md5Engine ProcessMd5Engine() {
  const int set = g_processEngine.load(std::memory_order_relaxed);
  return set < 0 ? BestMd5Engine() : static_cast<Md5Engine>(set);
}

// ---------------------------------------------------------------------------
// The job manager.

namespace {

struct Job {
  Md5Words* words;
  const std::uint8_t* data;
  std::size_t blocks;
  bool done = false;
  // The group this job's thread is asked to run, or -1.
  int takeOver = -1;
  // Released when the job is done, or when its thread is to run the group
  // the job is in.
  std::binary_semaphore wake{0};
};

struct Group {
  bool running = false;
  int used = 0;
  Job* lane[kMaxLanes] = {};
  LaneState state;
};

}  // namespace

// The vector kernel runs a slice when it holds at least this many jobs.
// Each lane of it is slower than one stream through OpenSSL (the rounds are a
// chain of dependent vector operations): md5_mb_bench on an AMD EPYC (Zen 5)
// gave 0.75 GB/s a core for OpenSSL, and for the kernels with 3 and 4 jobs
// 0.91 and 1.12 (AVX-512), 0.66 and 0.84 (AVX2). With fewer, the jobs cost
// less CPU and finish sooner one after the other through OpenSSL.
namespace {
int MinVectorJobs(Md5Engine engine) { return engine == Md5Engine::kAvx512 ? 3 : 4; }
}  // namespace

struct Md5MultiBuffer::Impl {
  int lanes;
  int minVectorJobs;
  // While fewer jobs than this are in flight, each runs alone through
  // OpenSSL: as many as there are groups (one a hardware thread unless told
  // otherwise), since a job alone on an idle core finishes about three times
  // sooner than in a lane. Lanes pay once the jobs outnumber the cores: then
  // they hash more bytes for the same CPU.
  int spreadJobs;
  md5::Kernel kernel;
  std::mutex mu;
  std::deque<Job*> pending;  // submitted, not yet in a lane
  std::vector<std::unique_ptr<Group>> groups;
  std::atomic<std::uint64_t> loneSlices{0};
  std::atomic<std::uint64_t> vectorSlices{0};
  std::atomic<std::uint64_t> vectorLanes{0};

  // Under mu: the jobs submitted and not done.
  int InFlight() const {
    int n = static_cast<int>(pending.size());
    for (const auto& g : groups) n += g->used;
    return n;
  }

  // Under mu. The group a newly submitted job's thread should run. While
  // fewer jobs than spreadJobs are in flight, each runs its own group
  // (OpenSSL on its own core, the soonest a job can finish); from then on
  // none while the running groups have a free lane for every pending job.
  Group* GroupToStart() {
    std::size_t free = 0;
    Group* idle = nullptr;
    for (auto& g : groups) {
      if (g->running) {
        free += static_cast<std::size_t>(lanes - g->used);
      } else if (idle == nullptr) {
        idle = g.get();
      }
    }
    if (InFlight() < spreadJobs) return idle;
    return free >= pending.size() ? nullptr : idle;
  }

  // Under mu, between slices: whether `g`, holding too few jobs for the
  // vector kernel while spreadJobs or more are in flight, should give them back so that
  // another running group with room takes them at its next slice. The small
  // groups that started one job each thus merge once company arrives.
  bool ShouldMerge(const Group& g) const {
    if (g.used >= minVectorJobs || InFlight() < spreadJobs) return false;
    for (const auto& h : groups) {
      if (h.get() != &g && h->running && lanes - h->used >= g.used) return true;
    }
    return false;
  }

  // Under mu: the jobs of `g`, with their chaining values, back to pending;
  // the group stops.
  void GiveBack(Group& g) {
    for (int l = 0; l < lanes; ++l) {
      Job* j = g.lane[l];
      if (j == nullptr) continue;
      *j->words = Md5Words{g.state.a[l], g.state.b[l], g.state.c[l], g.state.d[l]};
      g.lane[l] = nullptr;
      pending.push_back(j);
    }
    g.used = 0;
    g.running = false;
  }

  int IndexOf(const Group& g) const {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (groups[i].get() == &g) return static_cast<int>(i);
    }
    return -1;
  }

  // Under mu: pending jobs into the free lanes.
  void Fill(Group& g) {
    for (int l = 0; l < lanes && !pending.empty(); ++l) {
      if (g.lane[l] != nullptr) continue;
      Job* j = pending.front();
      pending.pop_front();
      g.lane[l] = j;
      g.state.a[l] = j->words->a;
      g.state.b[l] = j->words->b;
      g.state.c[l] = j->words->c;
      g.state.d[l] = j->words->d;
      ++g.used;
    }
  }

  // Without mu: one slice of every lane in use; returns its blocks.
  std::size_t RunSlice(Group& g) {
    std::size_t n = Md5MultiBuffer::kSliceBytes / kBlock;
    int some = -1;  // a lane in use
    for (int l = 0; l < lanes; ++l) {
      if (g.lane[l] == nullptr) continue;
      n = std::min(n, g.lane[l]->blocks);
      some = l;
    }
    if (g.used < minVectorJobs) {
      // Too few to pay for the vector kernel: each through OpenSSL in turn.
      for (int l = 0; l < lanes; ++l) {
        if (g.lane[l] == nullptr) continue;
        Md5Words w{g.state.a[l], g.state.b[l], g.state.c[l], g.state.d[l]};
        OpenSslBlocks(w, g.lane[l]->data, n);
        g.state.a[l] = w.a;
        g.state.b[l] = w.b;
        g.state.c[l] = w.c;
        g.state.d[l] = w.d;
      }
      loneSlices.fetch_add(1, std::memory_order_relaxed);
      return n;
    }
    const std::uint8_t* ptrs[kMaxLanes];
    for (int l = 0; l < lanes; ++l) {
      ptrs[l] = g.lane[l] != nullptr ? g.lane[l]->data : g.lane[some]->data;
    }
    kernel(g.state, ptrs, n);
    vectorSlices.fetch_add(1, std::memory_order_relaxed);
    vectorLanes.fetch_add(static_cast<std::uint64_t>(g.used), std::memory_order_relaxed);
    return n;
  }

  // Under mu: moves every lane on by `n` blocks and lets the finished jobs go.
  void Advance(Group& g, std::size_t n, Job& own) {
    for (int l = 0; l < lanes; ++l) {
      Job* j = g.lane[l];
      if (j == nullptr) continue;
      j->data += n * kBlock;
      j->blocks -= n;
      if (j->blocks != 0) continue;
      *j->words = Md5Words{g.state.a[l], g.state.b[l], g.state.c[l], g.state.d[l]};
      g.lane[l] = nullptr;
      --g.used;
      j->done = true;
      // The job's thread may return (and its Job go) as soon as it is
      // released: nothing touches it after this.
      if (j != &own) j->wake.release();
    }
  }

  // Under mu, with a lane of `g` in use: the runner leaves, and the thread of
  // a job still in the group runs it next.
  void Leave(Group& g) {
    Job* next = nullptr;
    for (int l = 0; l < lanes && next == nullptr; ++l) next = g.lane[l];
    next->takeOver = IndexOf(g);
    next->wake.release();
  }

  // Under mu (released while hashing): runs `g` until `own` is done.
  void RunGroup(Group& g, Job& own, std::unique_lock<std::mutex>& lk) {
    for (;;) {
      Fill(g);
      if (g.used == 0) {
        g.running = false;
        return;
      }
      if (ShouldMerge(g)) {
        GiveBack(g);
        return;
      }
      if (own.done) {
        Leave(g);
        return;
      }
      lk.unlock();
      const std::size_t n = RunSlice(g);
      lk.lock();
      Advance(g, n, own);
    }
  }

  void Submit(Job& job) {
    std::unique_lock lk(mu);
    pending.push_back(&job);
    if (Group* g = GroupToStart()) {
      g->running = true;
      RunGroup(*g, job, lk);
    }
    while (!job.done) {
      lk.unlock();
      job.wake.acquire();
      lk.lock();
      if (job.takeOver >= 0) {
        Group& g = *groups[static_cast<std::size_t>(job.takeOver)];
        job.takeOver = -1;
        RunGroup(g, job, lk);
      }
    }
  }
};

Md5MultiBuffer::Md5MultiBuffer(Md5Engine engine, unsigned groups)
    : engine_(Md5EngineRuns(engine) ? engine : BestMd5Engine()), impl_(std::make_unique<Impl>()) {
  impl_->lanes = Md5EngineLanes(engine_);
  impl_->minVectorJobs = MinVectorJobs(engine_);
  impl_->kernel = engine_ == Md5Engine::kAvx512 ? md5::Avx512Kernel : md5::Avx2Kernel;
  if (groups == 0) groups = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < groups; ++i) impl_->groups.push_back(std::make_unique<Group>());
  impl_->spreadJobs = std::max(impl_->minVectorJobs, static_cast<int>(groups));
}

Md5MultiBuffer::~Md5MultiBuffer() = default;

Md5MultiBuffer::Stats Md5MultiBuffer::stats() const {
  return Stats{impl_->loneSlices.load(), impl_->vectorSlices.load(), impl_->vectorLanes.load()};
}

namespace {

// A manager that is never destroyed: a thread still hashing while the
// process exits must not meet one that static destruction has taken down.
struct ForeverManager {
  union {
    Md5MultiBuffer manager;
  };
  explicit ForeverManager(Md5Engine engine) : manager(engine) {}
  ~ForeverManager() {}
};

}  // namespace

Md5MultiBuffer& Md5MultiBuffer::For(Md5Engine engine) {
  static ForeverManager openssl(Md5Engine::kOpenSsl);
  static ForeverManager avx2(Md5Engine::kAvx2);
  static ForeverManager avx512(Md5Engine::kAvx512);
  switch (engine) {
    case Md5Engine::kAvx2:
      return avx2.manager;
    case Md5Engine::kAvx512:
      return avx512.manager;
    case Md5Engine::kOpenSsl:
      break;
  }
  return openssl.manager;
}

void Md5MultiBuffer::Hash(Md5Words& state, const std::uint8_t* data, std::size_t blocks) {
  if (blocks == 0) return;
  if (impl_->lanes == 1) {
    OpenSslBlocks(state, data, blocks);
    return;
  }
  Job job{&state, data, blocks};
  impl_->Submit(job);
}

// ---------------------------------------------------------------------------
// The stream: whole blocks go to the manager, the last partial block waits in
// tail_ for the next piece or the padding.

Md5Stream::Md5Stream() : Md5Stream(Md5MultiBuffer::For(ProcessMd5Engine())) {}

Md5Stream::Md5Stream(Md5MultiBuffer& manager) : manager_(&manager) {}

void Md5Stream::Update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;  // an empty span may have no data pointer at all
  total_ += bytes.size();
  if (tailSize_ > 0) {
    const std::size_t take = std::min(bytes.size(), kBlock - tailSize_);
    std::memcpy(tail_.data() + tailSize_, bytes.data(), take);
    tailSize_ += take;
    bytes = bytes.subspan(take);
    if (tailSize_ < kBlock) return;
    OpenSslBlocks(words_, tail_.data(), 1);
    tailSize_ = 0;
  }
  const std::size_t blocks = bytes.size() / kBlock;
  manager_->Hash(words_, bytes.data(), blocks);
  const std::size_t rest = bytes.size() - blocks * kBlock;
  if (rest > 0) std::memcpy(tail_.data(), bytes.data() + blocks * kBlock, rest);
  tailSize_ = rest;
}

std::array<std::uint8_t, 16> Md5Stream::Final() {
  // RFC 1321, sections 3.1 and 3.2: a one bit, zeros up to 56 bytes modulo
  // 64, then the length in bits, least significant byte first.
  std::array<std::uint8_t, 2 * kBlock> pad{};
  std::memcpy(pad.data(), tail_.data(), tailSize_);
  pad[tailSize_] = 0x80;
  const std::size_t size = tailSize_ < 56 ? kBlock : 2 * kBlock;
  const std::uint64_t bits = total_ * 8;
  for (int i = 0; i < 8; ++i) pad[size - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  OpenSslBlocks(words_, pad.data(), size / kBlock);
  std::array<std::uint8_t, 16> out{};
  const std::uint32_t w[4] = {words_.a, words_.b, words_.c, words_.d};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(w[i / 4] >> (8 * (i % 4)));
  words_ = Md5Words{};
  total_ = 0;
  tailSize_ = 0;
  return out;
}

std::array<std::uint8_t, 16> Md5(std::span<const std::uint8_t> bytes) {
  Md5Stream s;
  s.Update(bytes);
  return s.Final();
}

}  // namespace tessaline::security
