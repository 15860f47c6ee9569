/*
 * Takes a CPU profile of the whole process by letting the profiler write to a temporary file, then
 * returns that file's bytes and removes it. A mutex admits one capture at a time, and the calling
 * thread is blocked for the length of the profile.
 */
#include "src/service/cpu_profile.h"

#include <gperftools/profiler.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "src/platform/error_codes.h"

namespace tessaline::service {
namespace {

// The profiler is process-wide: one profile at a time.
std::mutex g_profiling;

platform::ErrorT ProfileError(std::string message) {
  return platform::New(platform::codes::ErrInternalError, std::move(message));
}

}  // namespace

platform::Result<std::string> CaptureCpuProfile(const platform::Context& ctx,
                                                std::chrono::seconds duration) {
  if (duration <= std::chrono::seconds(0) || duration > kMaxCpuProfile) {
    return platform::New(platform::codes::ErrInvalidInput,
                         "profile duration must be between 1 and 300 seconds");
  }
  // try_lock, not lock: a second caller gets an error at once instead of waiting up to 300 seconds
  // for its turn.
  std::unique_lock lock(g_profiling, std::try_to_lock);
  if (!lock.owns_lock()) return ProfileError("a CPU profile is already being taken");

  char path[] = "/tmp/tessaline-cpu-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0)
    return ProfileError(std::string("cannot create the profile file: ") + std::strerror(errno));
  ::close(fd);

  if (ProfilerStart(path) == 0) {
    ::unlink(path);
    return ProfileError("the CPU profiler did not start");
  }
  // Ends early when the caller's context ends.
  (void)ctx.WaitFor(duration);
  // The profiler flushes its samples to the file when it stops, so the file is read after this
  // call.
  ProfilerStop();

  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  ::unlink(path);
  if (!in && !in.eof()) return ProfileError("cannot read the profile file");
  return bytes.str();
}

}  // namespace tessaline::service
