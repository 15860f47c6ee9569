#pragma once
// The values a request and its answer are made of: what the caller sends,
// what came back, where the body goes, and how one try of a request ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::providers::http {

using Clock = std::chrono::steady_clock;

struct Header {
  std::string name;
  std::string value;
};

// The value of the first header named `name` (any letter case), or nullptr.
const std::string* FindHeader(const std::vector<Header>& headers, std::string_view name);

struct Request {
  std::string method;  // "GET", "HEAD", "PUT", "POST" or "DELETE"
  std::string url;     // absolute; path and query already percent-encoded
  // Sent exactly as given, in this order. The client adds no header of its
  // own except Content-Length, and suppresses curl's "Expect" and default
  // "Content-Type".
  std::vector<Header> headers;
  // The body, owned by the caller and read in place. It must outlive the call.
  std::span<const std::uint8_t> body;
  // Instead of `body`, when not empty: a body sent as these pieces one after
  // another (a multipart frame around the caller's bytes, say), each read in
  // place like `body`, so that no piece is copied into one buffer first.
  std::vector<std::span<const std::uint8_t>> bodyParts;

  // The length of the body, from `bodyParts` when there are any.
  std::uint64_t BodySize() const;
};

// The head of the final answer (interim 1xx answers are skipped).
struct ResponseHead {
  long status = 0;  // 0 when no answer arrived
  std::vector<Header> headers;
  // From the Content-Length header; nullopt when the answer has none.
  std::optional<std::uint64_t> contentLength;

  const std::string* Find(std::string_view name) const { return FindHeader(headers, name); }
};

// Where the body of a successful (2xx) answer goes. Bodies of other answers
// are kept in Attempt::errorBody for the error classification instead.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called before every attempt; forget what an earlier attempt wrote.
  virtual void Reset() {}
  // Called once per attempt, when the head of a 2xx answer is complete and
  // before its first body byte. False refuses the body: the transfer stops
  // (Failure::kSinkStopped) without reading it.
  virtual bool Begin(const ResponseHead& head) {
    (void)head;
    return true;
  }
  // Body bytes in order. Returns how many were taken; fewer than offered
  // stops the transfer (Failure::kSinkStopped).
  virtual std::size_t Write(std::span<const std::uint8_t> bytes) = 0;
  // Why the sink stopped the transfer, for the try's failure text; empty
  // when it has nothing to add to curl's own words.
  virtual std::string StopReason() const { return {}; }
};

// The most of a store answer that is read into memory to be parsed (an XML
// or JSON document). A listing page of 1,000 keys is about 250 KB and one of
// 10,000 buckets about 1.2 MB, so no answer the stores give comes near it; a
// peer that sends more is refused before it costs more than this.
inline constexpr std::size_t kMaxDocumentBytes = 8 << 20;

// A sink that keeps the body in a string, up to `limit` bytes. A body that
// announces more is refused before its first byte, one that turns out longer
// stops the transfer at the limit (Failure::kSinkStopped, with StopReason
// saying so). For the stores' XML and JSON answers.
class StringSink : public BodySink {
 public:
  explicit StringSink(std::size_t limit = kMaxDocumentBytes) : limit_(limit) {}
  void Reset() override {
    body_.clear();
    overflowed_ = false;
  }
  bool Begin(const ResponseHead& head) override;
  std::size_t Write(std::span<const std::uint8_t> bytes) override;
  std::string StopReason() const override;
  const std::string& body() const { return body_; }
  // Whether the last try's body was longer than the limit.
  bool Overflowed() const { return overflowed_; }

 private:
  std::size_t limit_;
  std::string body_;
  bool overflowed_ = false;
};

// What stopped a transfer before a complete answer was read.
enum class Failure {
  kNone,         // a complete answer arrived (of any status)
  kCanceled,     // the context was cancelled
  kDeadline,     // the context's deadline passed
  kResolve,      // the host name (or the proxy's) did not resolve
  kConnect,      // no connection could be made: refused, unreachable
  kConnection,   // the connection broke or the peer sent garbage mid-exchange
  kTls,          // the TLS handshake failed or the peer's certificate was refused
  kSinkStopped,  // the sink refused the body or further bytes of it
  kOther,        // anything else curl reports (bad URL, out of memory, ...)
};

std::string_view FailureName(Failure failure);
// The text of a try ended by its context, as the stores' clients report it:
// "context canceled" for kCanceled, "context deadline exceeded" otherwise.
std::string_view ContextEndText(Failure failure);

// One try of a request.
struct Attempt {
  Failure failure = Failure::kNone;
  std::string failureText;      // curl's description of the failure
  ResponseHead head;            // what arrived of the answer's head
  bool headComplete = false;    // the final answer's head arrived
  std::string errorBody;        // body of a non-2xx answer, at most kMaxErrorBody bytes
  std::uint64_t bodyBytes = 0;  // bytes of a 2xx body taken by the sink
  long newConnections = 0;      // connections opened for this try (0 on a reused one)
  Clock::duration elapsed{};

  // The final answer's head arrived with a 2xx status (its body may still
  // have broken off).
  bool HeadSucceeded() const { return headComplete && head.status >= 200 && head.status < 300; }
};

inline constexpr std::size_t kMaxErrorBody = 64 << 10;

// How a try, and so an exchange, ended, as a store reads it (its
// classifier decides; see store_answer.h).
enum class Outcome : int {
  kNone = 0,       // no outcome recorded (not an answer of a store)
  kSuccess,        // a 2xx answer
  kRetry,          // transient: worth another try after a backoff
  kThrottled,      // the store asked us to slow down: another try after a longer backoff
  kNotFound,       // the object or container does not exist
  kAccessRefused,  // the credentials or the signature were refused
  kCancelled,      // the context ended (cancelled or past its deadline)
  kFailed,         // any other failure: final
};

// A request with its retries.
struct Exchange {
  Attempt last;               // the final try
  int attempts = 0;           // tries made
  long newConnections = 0;    // over all tries
  Clock::duration elapsed{};  // from the first try's start to the last one's end
  // Set when no further try was made because the context ended during a
  // backoff wait (the last try itself had been retryable).
  Failure stoppedBy = Failure::kNone;
  // The outcome of the last try as the store's classifier read it;
  // kCancelled when the context ended during a backoff wait.
  Outcome outcome = Outcome::kNone;

  // The last try ended with a 2xx answer and nothing failed after it.
  bool Succeeded() const {
    return stoppedBy == Failure::kNone && last.failure == Failure::kNone &&
           last.head.status >= 200 && last.head.status < 300;
  }
};

}  // namespace tessaline::providers::http
