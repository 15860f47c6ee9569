#pragma once
// The agent's three jobs over the chunk routes, each chunk on one of
// `concurrency` workers with its own connection and one chunk-sized buffer:
//
//   PutFile:    cut a file (or standard input) into chunks, upload each with
//               its Base64 MD5 and write the manifest (put.cc). An empty file has no chunk: its
//               manifest lists none and nothing is sent. Each acknowledged
//               chunk goes into the partial manifest MANIFEST.partial first
//               (partial_manifest.h), removed once the manifest is written.
//               When a chunk fails for good, the chunks already stored are
//               deleted at once (best effort) and no manifest is written;
//               when the run is interrupted, the partial manifest stays for
//               `--resume`.
//   GetFile:    download every chunk of a manifest, check the SHA-256 of the
//               answer against the bytes and the MD5 against the manifest,
//               and write each at its offset into OUT.part, renamed to OUT
//               once complete and matching the manifest's SHA-256 (get.cc); an interrupted get
//               keeps OUT.part and its record for the next one.
//   RemoveFile: delete a manifest's chunks by use count, or at once
//               (remove.cc).
//   Verify...:  check a local file, or the stored chunks, against a
//               manifest (verify.cc).
//
// Failed requests are retried by the rules of retry.h, with backoff.
// Once `stop` is done (SIGINT, SIGTERM) no new request starts; cancelling the
// client's context ends the requests in flight; either fails the job as
// interrupted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "tools/agent/client.h"
#include "tools/agent/manifest.h"
#include "tools/agent/rate_limit.h"

namespace tessaline::agent {

struct TransferOptions {
  ClientOptions client;
  int concurrency = 8;
  int retries = 3;
  std::chrono::milliseconds backoffBase{200};
  std::chrono::milliseconds backoffCap{5000};
  bool progress = false;  // draw a progress bar on standard error
  // Done once the run is to stop: no new request starts, waits end. A child
  // of client.ctx (which cancels the requests in flight), or the background.
  platform::Context stop;
  // --bwlimit: the cap on the bytes per second of all workers; none when null.
  std::shared_ptr<RateLimiter> limiter;
  // Called with one line for each retried or failed attempt (never with the
  // token); standard error by default.
  std::function<void(const std::string&)> note;
  // Called with the lines that belong to a failure (the chunks in doubt),
  // which even a quiet run prints; `note` when unset.
  std::function<void(const std::string&)> error;
  // A note for each chunk stored or fetched.
  bool verbose = false;
  // Attempts repeated, over the run (for the summary of --json).
  std::shared_ptr<std::atomic<std::uint64_t>> retried =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

struct Summary {
  std::uint64_t bytes = 0;
  std::size_t chunks = 0;
  double seconds = 0;
};

struct PutArgs {
  std::string path;  // "-": standard input, read to its end (no seek needed)
  std::uint32_t tierId = 0;
  std::uint64_t runId = 0;  // 0: a random one
  std::uint64_t chunkSize = 4194304;
  std::string manifestPath;
  // The partial manifest of an interrupted put of the same file, to finish;
  // its tier, run id and chunk size are used.
  std::string resumePath;
  bool tierSet = true;  // false: --tier not given (taken from resumePath)
};

platform::Result<Summary> PutFile(const TransferOptions& o, const PutArgs& a);
platform::Result<Summary> GetFile(const TransferOptions& o, const Manifest& m,
                                  const std::string& outPath);
platform::Result<Summary> RemoveFile(const TransferOptions& o, const Manifest& m, bool now);
// verify (verify.cc): a local file against the manifest (its size, each
// chunk's MD5, the SHA-256 of the whole file), naming the chunks that
// differ; or every chunk downloaded and checked as get checks it, nothing
// written.
platform::Result<Summary> VerifyFile(const TransferOptions& o, const Manifest& m,
                                     const std::string& path);
platform::Result<Summary> VerifyChunks(const TransferOptions& o, const Manifest& m);

// Ids per delete request.
inline constexpr std::size_t kDeleteBatch = 1000;

// One line: "<what>: <bytes> bytes in <n> chunks, <s> s, <r> MiB/s"
// (MiB = 2^20 bytes); without the rate for work that moves no bytes.
std::string SummaryLine(const std::string& what, const Summary& s, bool withRate = true);

}  // namespace tessaline::agent
