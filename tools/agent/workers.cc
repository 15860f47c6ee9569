#include "tools/agent/workers.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include "tools/agent/chunking.h"

namespace tessaline::agent {

std::uint64_t RandomSeed() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

void Note(const TransferOptions& o, const std::string& line) {
  if (o.note) {
    o.note(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void NoteError(const TransferOptions& o, const std::string& line) {
  if (o.error) {
    o.error(line);
  } else {
    Note(o, line);
  }
}

void NoteVerbose(const TransferOptions& o, const std::string& line) {
  if (o.verbose) Note(o, line);
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool Interrupted(const TransferOptions& o) {
  return o.stop.Err() == platform::ContextErr::kCanceled ||
         o.client.ctx.Err() == platform::ContextErr::kCanceled;
}

platform::ErrorT InterruptedError(const std::string& text) {
  return Failure(Exit::kInterrupted, text);
}

platform::Result<std::unique_ptr<Worker>> MakeWorker(const TransferOptions& o) {
  auto client = DataClient::Create(o.client);
  if (!client.ok()) return client.error();
  auto w = std::make_unique<Worker>(std::move(*client), o.backoffBase, o.backoffCap, RandomSeed());
  return w;
}

}  // namespace tessaline::agent
