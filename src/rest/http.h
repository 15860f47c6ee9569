#pragma once
// The request and response types that handlers see, independent of how the
// server reads and writes them. A handler is a function of a response writer
// and a request; the server (server.h) feeds it from a socket, tests and the
// fuzz targets from memory.

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/buffer_pool.h"
#include "src/platform/result.h"

namespace tessaline::rest {

using Fields = boost::beast::http::fields;

// Where a request's body comes from. Read fills up to `size` bytes and returns
// how many it wrote; 0 means the body has ended. A failure (the read time-out
// passed, the client went away, a malformed chunk) is returned as a plain
// error and every later Read fails the same way.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual platform::Result<std::size_t> Read(char* dst, std::size_t size) = 0;
};

// A body held in memory.
class StringBodySource : public BodySource {
 public:
  explicit StringBodySource(std::string body) : body_(std::move(body)) {}
  platform::Result<std::size_t> Read(char* dst, std::size_t size) override;

 private:
  std::string body_;
  std::size_t pos_ = 0;
};

// Decoded query or form values: every value of each key, in arrival order.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses "a=1&b=x+y%21" as a URL query. Pairs that do not decode (a bad
// escape, a ';' in the key) are skipped; the rest are kept.
Values ParseQuery(std::string_view query);

// Undoes %XX escapes (and '+' as a blank when `plusIsSpace`); nullopt on a
// malformed escape.
std::optional<std::string> Unescape(std::string_view text, bool plusIsSpace);

// The request target split as the router needs it.
struct Target {
  std::string path;      // decoded path, always starting with '/'
  std::string rawQuery;  // the text after the first '?', undecoded
};

// Accepts the origin form "/p?q" and the absolute form "http://host/p?q"; any
// other target (or a path with a malformed escape) is an error.
platform::Result<Target> ParseTarget(std::string_view target);

// The value of a Content-Length field as an unsigned decimal number; nullopt
// when it is empty, not a number, or too large for 64 bits.
std::optional<std::uint64_t> ParseLength(std::string_view value);

// Whether a request's Transfer-Encoding lets its body be framed: nullopt
// when there is none, or when it is "chunked" alone (any letter case, empty
// list elements ignored, over any number of fields); else the status to
// answer before closing: 501 for a coding other than "chunked" ahead of a
// final "chunked" (none is implemented), 400 for anything else ("chunked"
// not last or twice, "identity", an empty value, or Transfer-Encoding in an
// HTTP/1.0 request). Such a body's end cannot be told, so whatever follows
// the head must never be read as the next request.
std::optional<int> TransferEncodingRefusal(const Fields& fields, unsigned version);

// The largest body FormValue reads as a form. It runs before the token
// check, so it reads no more than the few KiB that a "timeout" and an
// "access_token" need.
inline constexpr std::size_t kMaxFormBodyBytes = 8 << 10;

class Request {
 public:
  // `fields` and `body` must outlive the request.
  Request(std::string method, std::string requestURI, Target target, unsigned version,
          const Fields& fields, BodySource& body, std::string remoteAddr);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& Method() const { return method_; }
  // The request target exactly as received ("/p/q?x=1").
  const std::string& RequestURI() const { return requestURI_; }
  const std::string& Path() const { return target_.path; }
  const std::string& RawQuery() const { return target_.rawQuery; }
  // "HTTP/1.1" or "HTTP/1.0".
  std::string Proto() const;
  const Fields& Headers() const { return *fields_; }
  // The first value of a header, or "" (names compare without letter case).
  std::string_view Header(std::string_view name) const;
  // The announced body length, or -1 when unknown (chunked, or a length
  // beyond what a signed 64-bit number holds) and 0 for none.
  std::int64_t ContentLength() const;
  // The Content-Length, read as an unsigned decimal number with an overflow
  // check; nullopt when there is none, when the body is chunked, or when it
  // is not a number or does not fit in 64 bits.
  std::optional<std::uint64_t> DeclaredLength() const;
  const std::string& RemoteAddr() const { return remoteAddr_; }

  // The first value of `key`: from a form-encoded body of a POST, PUT or
  // PATCH first, then from the URL query; "" when absent. The first call on
  // such a request reads the body when it is at most kMaxFormBodyBytes long
  // (one declared longer is not read at all); the bytes read stay in the
  // request, so the handler still reads the whole body. A body longer than
  // the limit, or one that fails to read, contributes nothing.
  std::string FormValue(std::string_view key);

  // For routes whose body is data (a chunk, a list of chunks): FormValue
  // reads the URL query only, whatever the Content-Type says, so that the
  // bytes of a chunk are never taken for parameters. Call before the first
  // FormValue.
  void LeaveBodyToHandler() { bodyIsData_ = true; }

  // When the answer to this request must have been written (the
  // connection's write deadline); none when the server sets no limit. Work
  // done for the request after it is wasted: nobody reads the answer.
  std::optional<std::chrono::steady_clock::time_point> ResponseDeadline() const {
    return responseDeadline_;
  }
  void SetResponseDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    responseDeadline_ = deadline;
  }

  // The path of the route that took the request (set by the router); empty
  // when none did.
  const std::string& Route() const { return route_; }
  void SetRoute(std::string_view pattern) { route_ = pattern; }

  // Reads the body (see BodySource).
  platform::Result<std::size_t> ReadBody(char* dst, std::size_t size);
  // Reads the rest of the body; fails when it is longer than `limit`.
  platform::Result<std::string> ReadAllBody(std::size_t limit);

  // Keeps a pool buffer until the answer to this request has been sent and
  // returns a view of its bytes in use. A body written from that view goes
  // out without a copy when the server's response writer was built for this
  // request (BufferedResponse(&request)); the buffer returns to the pool when
  // the request ends.
  std::string_view KeepUntilSent(platform::PooledBuffer buf);
  // True when `data` lies inside a buffer kept by KeepUntilSent.
  bool Keeps(std::string_view data) const;

 private:
  void ParseFormOnce();

  std::string method_;
  std::string requestURI_;
  Target target_;
  unsigned version_;
  const Fields* fields_;
  BodySource* body_;
  std::string remoteAddr_;
  std::string route_;
  bool formParsed_ = false;
  bool bodyIsData_ = false;
  // What the form parse read of the body, served to the handler first.
  std::string readAhead_;
  std::size_t readAheadPos_ = 0;
  Values form_;
  Values query_;
  std::vector<platform::PooledBuffer> kept_;
  std::optional<std::chrono::steady_clock::time_point> responseDeadline_;
};

// What a handler writes to. Headers set after the status has been written
// (explicitly, or by the first Write, which implies 200) are not sent; a
// second WriteHeader is ignored.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Fields& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
};

// A response collected in memory and sent by the server once the handler has
// returned, with a Content-Length. Built for a request, it refers to the bytes
// of the request's kept buffers (Request::KeepUntilSent) instead of copying
// them; everything else it copies.
class BufferedResponse : public ResponseWriter {
 public:
  explicit BufferedResponse(const Request* request = nullptr) : request_(request) {}
  Fields& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  // 200 when the handler wrote nothing.
  int Status() const { return status_ == 0 ? 200 : status_; }
  bool StatusWritten() const { return status_ != 0; }
  // The headers as they were when the status was written (or now, if never).
  const Fields& SentHeader() const { return status_ == 0 ? header_ : sent_; }
  // The body in pieces, in order: views of kept buffers and copied bytes.
  const std::vector<std::string_view>& Pieces() const { return pieces_; }
  std::size_t BodySize() const { return size_; }
  // True when some of the body refers to a kept buffer.
  bool Borrows() const { return borrows_; }
  // The whole body as one text (a copy of the pieces).
  std::string Body() const;
  // The same, moved out when the body is one copied piece; the response is
  // left without a body.
  std::string TakeBody();

 private:
  const Request* request_;
  Fields header_;
  Fields sent_;
  int status_ = 0;
  // Copied bytes live in `owned_`; a deque never moves what it holds, so the
  // views of `pieces_` stay valid as it grows.
  std::deque<std::string> owned_;
  std::vector<std::string_view> pieces_;
  std::size_t size_ = 0;
  bool borrows_ = false;
  bool lastOwned_ = false;  // the last piece is the back of owned_ and may grow
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The standard reason phrase of a status code ("Not Found"), or "" when the
// code has none.
std::string_view StatusText(int status);

}  // namespace tessaline::rest
