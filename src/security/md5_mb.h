#pragma once
// MD5 of many chunks at once. One MD5 stream cannot go faster than its chain
// of dependent steps (about 0.8 GB/s a core), but independent streams can run
// side by side in the slots of a vector register: 8 with AVX2, 16 with
// AVX-512. Md5MultiBuffer lets the chunks hashed at the same moment by
// different threads share those lanes; Md5Stream is the digest every caller
// uses (through digest.h), whichever engine runs underneath.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tessaline::security {

// The engines, by lanes: OpenSSL's single-stream MD5 (1), AVX2 (8), AVX-512
// (16).
enum class Md5Engine { kOpenSsl, kAvx2, kAvx512 };

// The widest engine this CPU runs (checked once, at first use).
Md5Engine BestMd5Engine();
bool Md5EngineRuns(Md5Engine engine);
int Md5EngineLanes(Md5Engine engine);
const char* Md5EngineName(Md5Engine engine);

// The engine the process hashes with: the best one unless set. A program
// that must measure single-stream MD5 sets kOpenSsl at start; an engine the
// CPU cannot run falls back to the best one it can.
void SetProcessMd5Engine(Md5Engine engine);
Md5Engine ProcessMd5Engine();

// The chaining value of one MD5 stream (RFC 1321, section 3.3).
struct Md5Words {
  std::uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

// The job manager. A thread that has whole blocks to hash submits them and
// waits until they are done; the lanes are run by one of the waiting threads
// (the runner), so the manager has no thread of its own:
// - while fewer jobs are in flight than there are groups (the cores, by
//   default) or than pay for the vector kernel, each starts a group of its
//   own and runs it through OpenSSL: a job alone on an idle core finishes
//   about three times sooner than in a lane, and lanes pay only once the
//   jobs outnumber the cores;
// - from then on, a job that finds a group of lanes running with a free lane
//   waits for that group to take it, at the end of its current slice, and a
//   group left with too few jobs gives them to another that has room;
// - otherwise it starts a group and runs it itself, with whatever has been
//   submitted meanwhile;
// - a group runs in slices (at most kSliceBytes a lane), refilling lanes as
//   jobs finish and taking newcomers between slices;
// - a slice with one job alone runs through OpenSSL, so a chunk that hashes
//   alone goes at the single-stream speed; a group with a few jobs runs
//   them through OpenSSL one after the other (a vector lane is slower than
//   one stream, so the kernel pays only from three jobs on with AVX-512,
//   four with AVX2); with more the vector kernel runs them all;
// - when the runner's own job is done it hands the group to a thread whose
//   job is still in it, and returns.
// No job waits for company: a group starts at once with what it has. A job
// that arrives while one runs waits at most one slice (some 20 to 40 us) for
// a lane. The manager holds no memory per job beyond the caller's stack.
class Md5MultiBuffer {
 public:
  // Bytes of one lane per slice: 16 KiB take about 20 us alone through
  // OpenSSL and 20 to 40 us in a full vector slice.
  static constexpr std::size_t kSliceBytes = 16 * 1024;

  // `groups`: how many groups of lanes may run at once (each on its own
  // runner thread); 0 takes one per hardware thread.
  explicit Md5MultiBuffer(Md5Engine engine, unsigned groups = 0);
  ~Md5MultiBuffer();
  Md5MultiBuffer(const Md5MultiBuffer&) = delete;
  Md5MultiBuffer& operator=(const Md5MultiBuffer&) = delete;

  // The manager of each engine, shared by the process.
  static Md5MultiBuffer& For(Md5Engine engine);

  Md5Engine engine() const { return engine_; }

  // What the lanes have run so far: slices through OpenSSL (one or two
  // jobs), vector slices, and the lanes in use summed over the vector slices.
  struct Stats {
    std::uint64_t loneSlices = 0;
    std::uint64_t vectorSlices = 0;
    std::uint64_t vectorLanes = 0;
  };
  Stats stats() const;

  // Hashes `blocks` 64-byte blocks from `data` into `state`; returns when
  // they are done. Safe from any number of threads.
  void Hash(Md5Words& state, const std::uint8_t* data, std::size_t blocks);

 private:
  struct Impl;
  Md5Engine engine_;
  std::unique_ptr<Impl> impl_;
};

// One MD5 digest over bytes given in pieces.
class Md5Stream {
 public:
  Md5Stream();  // through the process's engine
  explicit Md5Stream(Md5MultiBuffer& manager);

  void Update(std::span<const std::uint8_t> bytes);
  // The 16-byte digest; the stream is finished after it.
  std::array<std::uint8_t, 16> Final();

 private:
  Md5MultiBuffer* manager_;
  Md5Words words_;
  std::uint64_t total_ = 0;
  std::array<std::uint8_t, 64> tail_{};
  std::size_t tailSize_ = 0;
};

// The digest of `bytes` in one call.
std::array<std::uint8_t, 16> Md5(std::span<const std::uint8_t> bytes);

}  // namespace tessaline::security
