/*
 * Lets provider tests share one store and one process without disturbing each other. The peer's
 * env file becomes an address and keys, generated names and filtered listings keep tests apart,
 * and seeded data is repeatable. LogCapture and ScopedEnv change process-wide state for their
 * lifetime; the logger is reset afterwards, not restored, so captures are not meant to nest.
 */
#include "tests/integration/providers/s3_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>

#include "src/platform/log.h"
#include "tests/support/peers_env.h"

namespace tessaline::providers::testing {

namespace clog = platform::clog;

std::optional<S3Peer> S3Peer::Load() {
  auto env = tessaline::testing::ReadPeerEnv("s3");
  if (env.empty()) return std::nullopt;
  S3Peer p;
  p.endpoint = env["S3_ENDPOINT"];
  p.region = env["S3_REGION"];
  p.accessKey = env["S3_ACCESS_KEY"];
  p.secretKey = env["S3_SECRET_KEY"];
  p.bucket = env["S3_BUCKET"];
  const std::size_t colon = p.endpoint.rfind(':');
  p.port = std::atoi(p.endpoint.c_str() + colon + 1);
  return p;
}

std::string UniqueName(const std::string& prefix) {
  // The counter separates calls within a process, the process id and salt separate processes:
  // "ra-4711-52033-0".
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(salt % 100000) + "-" +
         std::to_string(counter++);
}

std::vector<std::string> OnlyThese(const std::vector<std::string>& listed,
                                   const std::vector<std::string>& ours) {
  std::vector<std::string> kept;
  for (const std::string& name : listed) {
    if (std::find(ours.begin(), ours.end(), name) != ours.end()) kept.push_back(name);
  }
  return kept;
}

std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> out(n);
  // Unsigned arithmetic wraps modulo 2^32, so the same seed gives the same bytes. The top byte is
  // used because the low bits of such a generator repeat quickly.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

LogCapture::LogCapture() {
  clog::ResetForTesting();
  // The sink holds `this`, so the destructor has to reset the logger before the members go away.
  clog::SetSinkForTesting([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { clog::ResetForTesting(); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LogCapture::Has(const std::string& text) const {
  std::lock_guard lock(mu_);
  for (const std::string& l : lines_) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string LogCapture::Dump() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const std::string& l : lines_) out += l;
  return out;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before the change, since setenv may invalidate the pointer. An empty old_ means the
  // variable was unset.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 makes the kernel choose a free port, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tessaline::providers::testing
