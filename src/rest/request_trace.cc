/*
 * Keeps a bounded, mutex-guarded history of answered requests and masks the token in their URIs.
 * Connection threads add entries while readers take copies; Record stores the URI as given, so the
 * caller passes it through RedactURI first.
 */
#include "src/rest/request_trace.h"

#include <optional>

#include "src/rest/http.h"

namespace tessaline::rest {

void RequestTrace::Record(TracedRequest request) {
  std::lock_guard lock(mu_);
  // Counts dropped entries too: at capacity 256, 300 calls leave a total of 300 and 256 entries.
  ++total_;
  recent_.push_back(std::move(request));
  while (recent_.size() > capacity_) recent_.pop_front();
}

std::vector<TracedRequest> RequestTrace::Recent() const {
  std::lock_guard lock(mu_);
  return {recent_.begin(), recent_.end()};
}

std::uint64_t RequestTrace::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

// For example, "/a?x=1&access_token=k&y" becomes "/a?x=1&access_token=[redacted]&y".
std::string RedactURI(std::string_view uri) {
  std::size_t question = uri.find('?');
  if (question == std::string_view::npos) return std::string(uri);
  std::string out(uri.substr(0, question + 1));
  std::string_view query = uri.substr(question + 1);
  bool first = true;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // Compare the key as decoded, so that an escaped spelling is caught too.
    std::optional<std::string> decoded = Unescape(key, true);
    if (decoded && *decoded == "access_token" && eq != std::string_view::npos) {
      out.append(key);
      out += "=[redacted]";
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return out;
}

}  // namespace tessaline::rest
