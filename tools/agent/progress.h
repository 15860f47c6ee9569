#pragma once
// A one-line progress bar on standard error, redrawn a few times a second
// from its own thread while chunks complete: chunks, MiB done of the total,
// MiB/s and the time left at that rate; for a stream of unknown length, the
// chunks, MiB and MiB/s only. The caller decides whether to show it (a
// terminal, more than a few chunks, not -q or --json).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tessaline::agent {

class Progress {
 public:
  Progress(std::string label, std::size_t chunks, std::uint64_t bytes, bool show);
  ~Progress();  // Finish()
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void ChunkDone(std::uint64_t bytes);
  // Draws the final state and ends the line.
  void Finish();

  // The bar's text for a state, without the leading carriage return.
  static std::string Line(const std::string& label, std::size_t doneChunks, std::size_t chunks,
                          std::uint64_t doneBytes, std::uint64_t bytes, double seconds);

 private:
  void Draw();

  const std::string label_;
  const std::size_t chunks_;
  const std::uint64_t bytes_;
  const bool show_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<std::size_t> doneChunks_{0};
  std::atomic<std::uint64_t> doneBytes_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  bool finished_ = false;
  std::thread drawer_;
};

}  // namespace tessaline::agent
