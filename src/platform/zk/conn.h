#pragma once
// One byte stream to one ZooKeeper server, plain TCP or TLS, and the dialers
// that open them. A dialer returns a connected (for TLS: handshaken) stream in
// non-blocking mode; the client's I/O thread then drives it with poll().

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/platform/result.h"

namespace tessaline::platform::zk {

// What a non-blocking read or write did.
struct IoResult {
  enum class Kind {
    kDone,       // `bytes` bytes moved (at least one)
    kWantRead,   // retry once the socket is readable
    kWantWrite,  // retry once the socket is writable
    kClosed,     // the peer closed the stream
    kError,      // the stream is broken; `error` says why
  };
  Kind kind = Kind::kDone;
  std::size_t bytes = 0;
  std::string error;
};

class Conn {
 public:
  virtual ~Conn() = default;
  virtual int Fd() const = 0;
  virtual IoResult Read(char* buffer, std::size_t size) = 0;
  virtual IoResult Write(const char* data, std::size_t size) = 0;
  // True when bytes are already decrypted and waiting, so poll() would not
  // report them.
  virtual bool HasBuffered() const { return false; }
};

// Opens a stream to "host:port" within `timeout`.
using Dialer = std::function<Result<std::unique_ptr<Conn>>(const std::string& address,
                                                           std::chrono::milliseconds timeout)>;

// Splits "host:port" or "[v6-host]:port".
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view address);

// A TCP connection to `address` within `timeout`.
Result<std::unique_ptr<Conn>> DialTCP(const std::string& address,
                                      std::chrono::milliseconds timeout);

// Owning handle of an OpenSSL client context.
struct SSLCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SSLCtxPtr = std::unique_ptr<SSL_CTX, SSLCtxDeleter>;

// A TLS connection to `address` over TCP: the handshake completes within the
// same `timeout` as the TCP connect. The server's certificate must match
// `serverName` (a host name, or an IP address checked against the
// certificate's IP entries); when `serverName` is empty, the host part of
// `address` is used. Verification itself is whatever `ctx` says.
// OpenSSL writes without MSG_NOSIGNAL, so the thread that uses the stream
// must block SIGPIPE (the client's I/O thread does).
Result<std::unique_ptr<Conn>> DialTLS(const std::string& address, std::chrono::milliseconds timeout,
                                      SSL_CTX* ctx, const std::string& serverName);

}  // namespace tessaline::platform::zk
