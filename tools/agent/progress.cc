/*
 * Repaints a status line on standard error while other threads add to two atomic counters. When
 * the line is shown, the constructor starts a drawing thread that repaints about every 250 ms
 * until Finish sets a flag, wakes it and joins it. Finish then paints the last state itself, after
 * the thread has ended, so the two never draw at once.
 */
#include "tools/agent/progress.h"

#include <fmt/format.h>

#include <cstdio>

namespace tessaline::agent {

Progress::Progress(std::string label, std::size_t chunks, std::uint64_t bytes, bool show)
    : label_(std::move(label)),
      chunks_(chunks),
      bytes_(bytes),
      show_(show),
      start_(std::chrono::steady_clock::now()) {
  if (!show_) return;
  drawer_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!finished_) {
      // Drawing without the lock keeps a slow terminal from blocking Finish. A wake-up sent
      // meanwhile is not lost, since wait_for tests finished_ before it sleeps.
      lock.unlock();
      Draw();
      lock.lock();
      wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return finished_; });
    }
  });
}

Progress::~Progress() { Finish(); }

void Progress::ChunkDone(std::uint64_t bytes) {
  doneBytes_ += bytes;
  ++doneChunks_;
}

void Progress::Finish() {
  {
    std::lock_guard lock(mu_);
    // The destructor calls Finish again after an explicit call; this keeps the final line from
    // being printed twice.
    if (finished_) return;
    finished_ = true;
  }
  wake_.notify_all();
  if (drawer_.joinable()) drawer_.join();
  if (show_) {
    Draw();
    std::fputc('\n', stderr);
  }
}

namespace {

// Rounds to the nearest second: 59.6 gives "1:00", 3725 gives "1:02:05".
std::string Clock(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

std::string Progress::Line(const std::string& label, std::size_t doneChunks, std::size_t chunks,
                           std::uint64_t doneBytes, std::uint64_t bytes, double seconds) {
  constexpr double kMiB = 1 << 20;
  const double rate = seconds > 0 ? static_cast<double>(doneBytes) / kMiB / seconds : 0;
  const double done = static_cast<double>(doneBytes) / kMiB;
  if (chunks == 0 && bytes == 0) {
    // A stream: no total, so no bar and no ETA.
    return fmt::format("{} {} chunks {:.1f} MiB {:.1f} MiB/s", label, doneChunks, done, rate);
  }
  constexpr int kWidth = 30;
  // Rounds down, so 7 of 9 chunks fill 23 of the 30 places.
  const int filled = chunks == 0 ? kWidth : static_cast<int>(kWidth * doneChunks / chunks);
  // 10 of 40 MiB done in 5 s is 2 MiB/s, so the remaining 30 MiB show as "0:15". The finished case
  // comes first to keep the unsigned subtraction from wrapping.
  const std::string eta = doneBytes >= bytes ? Clock(0)
                          : rate > 0 ? Clock(static_cast<double>(bytes - doneBytes) / kMiB / rate)
                                     : std::string("--:--");
  return fmt::format("{} [{}{}] {}/{} chunks {:.1f}/{:.1f} MiB {:.1f} MiB/s ETA {}", label,
                     std::string(static_cast<std::size_t>(filled), '#'),
                     std::string(static_cast<std::size_t>(kWidth - filled), '.'), doneChunks,
                     chunks, done, static_cast<double>(bytes) / kMiB, rate, eta);
}

void Progress::Draw() {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string line = Line(label_, doneChunks_.load(), chunks_, doneBytes_.load(), bytes_, seconds);
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
}

}  // namespace tessaline::agent
