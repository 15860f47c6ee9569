/*
 * Turns a rate text into bytes per second and spaces transfers so that together they keep to it.
 * Take reserves a slot under the mutex, then sleeps outside it, so other workers can queue behind
 * that slot meanwhile.
 */
#include "tools/agent/rate_limit.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

namespace tessaline::agent {

platform::Result<std::uint64_t> ParseRate(std::string_view text) {
  const std::string original(text);
  auto bad = [&] {
    return platform::ErrorT::Plain(fmt::format(
        "rate \"{}\": give bytes per second, e.g. 500K, 10M or 1.5G (powers of 1024)", original));
  };
  // The suffixes come off from the end inwards: "10MB/s" becomes "10MB", "10M", then "10" with a
  // scale of 1048576, giving 10485760.
  if (text.ends_with("/s")) text.remove_suffix(2);
  if (!text.empty() && (text.back() == 'B' || text.back() == 'b')) text.remove_suffix(1);
  double scale = 1;
  if (!text.empty()) {
    switch (std::toupper(static_cast<unsigned char>(text.back()))) {
      case 'K':
        scale = 1024.0;
        break;
      case 'M':
        scale = 1024.0 * 1024;
        break;
      case 'G':
        scale = 1024.0 * 1024 * 1024;
        break;
      default:
        break;
    }
    if (scale != 1) text.remove_suffix(1);
  }
  if (text.empty()) return bad();
  for (char c : text) {
    // Keeps out forms that from_chars would accept, such as "-1", "1e5" and "inf".
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return bad();
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return bad();
  const double bytes = std::floor(value * scale);
  if (!(bytes >= 0) || bytes > 1e18) return bad();
  return static_cast<std::uint64_t>(bytes);
}

RateLimiter::Clock::duration RateLimiter::Reserve(Clock::time_point now, std::uint64_t bytes) {
  if (rate_ == 0) return Clock::duration::zero();
  const auto length = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate_)));
  std::lock_guard lock(mu_);
  // At 1000 bytes per second, two requests for 500 bytes at time 0 wait 0 and 0.5 s, and the
  // timeline is taken until 1 s. A third at 2 s starts at once: idle time is not saved up for a
  // later burst.
  const Clock::time_point start = free_ && *free_ > now ? *free_ : now;
  free_ = start + length;
  return start - now;
}

bool RateLimiter::Take(const platform::Context& ctx, std::uint64_t bytes) {
  const Clock::duration wait = Reserve(Clock::now(), bytes);
  if (wait <= Clock::duration::zero()) return !ctx.Done();
  return ctx.Sleep(wait) == platform::ContextErr::kNone;
}

}  // namespace tessaline::agent
