/*
 * Opens byte streams to a host:port address, as plain TCP or TLS, and wraps each in a Conn whose
 * reads and writes never block. Both dial functions go through ConnectSocket, which resolves the
 * host and tries its addresses in turn; DialTLS then runs the handshake on the same socket under
 * the same deadline. While dialing, waits for the socket go through WaitFd. After that, Read and
 * Write report what happened as an IoResult kind, and waiting for readiness is left to the caller.
 * A descriptor has one OwnedFd owner at a time, so a failed attempt closes its socket on return.
 */
#include "src/platform/zk/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/platform/tls/openssl_errors.h"

namespace tessaline::platform::zk {
namespace {

using Clock = std::chrono::steady_clock;

// Owns a socket descriptor.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.Release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { Reset(); }

  int Get() const { return fd_; }
  // Hands the descriptor to the caller, who must now close it; the -1 left behind makes the
  // destructor do nothing.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Clamped at 0 because poll takes a negative time-out as "wait forever"; with 0 it checks once and
// returns.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MillisLeft(deadline));
    // poll also returns a positive count for POLLERR or POLLHUP, so true means "try the operation
    // now", not that it will succeed.
    if (n > 0) return true;
    if (n == 0) return false;
    // After a signal the loop recomputes the time left, so interruptions do not extend the wait
    // past the deadline.
    if (errno != EINTR) return false;
  }
}

class PlainConn : public Conn {
 public:
  explicit PlainConn(OwnedFd fd) : fd_(std::move(fd)) {}
  int Fd() const override { return fd_.Get(); }

  // The size must not be 0: recv would then return 0, which is reported here as the peer having
  // closed.
  IoResult Read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_.Get(), buffer, size, 0);
      if (n > 0) return {IoResult::Kind::kDone, static_cast<std::size_t>(n), {}};
      if (n == 0) return {IoResult::Kind::kClosed, 0, {}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Kind::kWantRead, 0, {}};
      return {IoResult::Kind::kError, 0, std::strerror(errno)};
    }
  }

  IoResult Write(const char* data, std::size_t size) override {
    for (;;) {
      // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
      // SIGPIPE, which by default ends the process. The count sent may be less than size, and the
      // caller must send the rest.
      ssize_t n = ::send(fd_.Get(), data, size, MSG_NOSIGNAL);
      if (n >= 0) return {IoResult::Kind::kDone, static_cast<std::size_t>(n), {}};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoResult::Kind::kWantWrite, 0, {}};
      return {IoResult::Kind::kError, 0, std::strerror(errno)};
    }
  }

 private:
  OwnedFd fd_;
};

struct SSLDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class TLSConn : public Conn {
 public:
  TLSConn(OwnedFd fd, std::unique_ptr<SSL, SSLDeleter> ssl)
      : fd_(std::move(fd)), ssl_(std::move(ssl)) {}
  ~TLSConn() override {
    // A best-effort close_notify; the socket is non-blocking, so this never
    // waits for the peer.
    SSL_shutdown(ssl_.get());
  }
  int Fd() const override { return fd_.Get(); }
  // Bytes already decrypted inside the SSL object do not make the socket readable, so a caller
  // that only polls Fd() could wait while data is at hand.
  bool HasBuffered() const override { return SSL_pending(ssl_.get()) > 0; }

  IoResult Read(char* buffer, std::size_t size) override {
    std::size_t n = 0;
    // OpenSSL's error queue is per thread and SSL_get_error looks at it, so an entry left by an
    // earlier call could make this result look like a failure.
    ERR_clear_error();
    int rc = SSL_read_ex(ssl_.get(), buffer, size, &n);
    if (rc == 1) return {IoResult::Kind::kDone, n, {}};
    return Failure(rc);
  }

  IoResult Write(const char* data, std::size_t size) override {
    std::size_t n = 0;
    ERR_clear_error();
    int rc = SSL_write_ex(ssl_.get(), data, size, &n);
    if (rc == 1) return {IoResult::Kind::kDone, n, {}};
    return Failure(rc);
  }

 private:
  // Maps a failed read or write to an IoResult. The kind follows what TLS needs rather than the
  // call made: a Read can return kWantWrite and a Write kWantRead, so callers must poll for the
  // kind they get.
  IoResult Failure(int rc) {
    int err = SSL_get_error(ssl_.get(), rc);
    switch (err) {
      case SSL_ERROR_WANT_READ:
        return {IoResult::Kind::kWantRead, 0, {}};
      case SSL_ERROR_WANT_WRITE:
        return {IoResult::Kind::kWantWrite, 0, {}};
      case SSL_ERROR_ZERO_RETURN:
        return {IoResult::Kind::kClosed, 0, {}};
      case SSL_ERROR_SYSCALL:
        if (errno == 0) return {IoResult::Kind::kClosed, 0, {}};
        return {IoResult::Kind::kError, 0, tls::DrainOpenSSLErrors(std::strerror(errno))};
      default:
        return {IoResult::Kind::kError, 0, tls::DrainOpenSSLErrors("TLS failure")};
    }
  }

  OwnedFd fd_;
  // Declared after fd_ so that it is destroyed first: the SSL object is freed while its socket is
  // still open.
  std::unique_ptr<SSL, SSLDeleter> ssl_;
};

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// A non-blocking socket connected to one of the addresses of host:port.
Result<OwnedFd> ConnectSocket(const std::string& address, Clock::time_point deadline) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int gai = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &raw);
  if (gai != 0) {
    return ErrorT::Plain(
        fmt::format("dial tcp {}: lookup {}: {}", address, hp->host, ::gai_strerror(gai)));
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  std::string lastError = "no address";
  // The first address that connects wins. Each continue destroys fd and so closes that attempt's
  // socket; if none connects, only the last reason is reported.
  for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    OwnedFd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.Get() < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    // On a non-blocking socket EINPROGRESS is the normal answer: the connection is still being set
    // up.
    if (errno != EINPROGRESS) {
      lastError = std::strerror(errno);
      continue;
    }
    if (!WaitFd(fd.Get(), POLLOUT, deadline)) {
      lastError = "i/o timeout";
      continue;
    }
    // The socket becomes writable when the attempt ends either way; SO_ERROR tells success (0)
    // from, say, a refused connection.
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soError, &len);
    if (soError == 0) return fd;
    lastError = std::strerror(soError);
  }
  return ErrorT::Plain(fmt::format("dial tcp {}: {}", address, lastError));
}

bool IsIPAddress(const std::string& host) {
  // An in6_addr is large enough for both families, so one buffer serves both calls; only the
  // return values matter.
  in6_addr buf{};
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return ErrorT::Plain(fmt::format("address {}: {}", address, why));
  };
  // Splits at the last colon, so "[::1]:2281" gives host "[::1]" and port "2281", and the brackets
  // are then removed. An unbracketed "::1:2281" leaves host "::1", which still holds a colon and
  // is rejected as ambiguous. The port is checked only for being non-empty.
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons");
  }
  if (host.empty()) return bad("missing host");
  if (port.empty()) return bad("missing port");
  return HostPort{std::string(host), std::string(port)};
}

Result<std::unique_ptr<Conn>> DialTCP(const std::string& address,
                                      std::chrono::milliseconds timeout) {
  auto fd = ConnectSocket(address, Clock::now() + timeout);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<Conn>(std::make_unique<PlainConn>(std::move(*fd)));
}

Result<std::unique_ptr<Conn>> DialTLS(const std::string& address, std::chrono::milliseconds timeout,
                                      SSL_CTX* ctx, const std::string& serverName) {
  auto deadline = Clock::now() + timeout;
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  auto fd = ConnectSocket(address, deadline);
  if (!fd.ok()) return fd.error();

  auto fail = [&](std::string_view why) {
    return ErrorT::Plain(fmt::format("tls handshake with {}: {}", address, why));
  };
  ERR_clear_error();
  std::unique_ptr<SSL, SSLDeleter> ssl(SSL_new(ctx));
  if (!ssl) return fail(tls::DrainOpenSSLErrors("cannot create a TLS session"));
  const std::string& name = serverName.empty() ? hp->host : serverName;
  // SNI carries host names only, so for an IP address no name is sent and the certificate is
  // matched against the address instead. For a host name, both SNI and the name to match are set.
  if (IsIPAddress(name)) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return fail(tls::DrainOpenSSLErrors("bad server address"));
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), name.c_str()) != 1) {
      return fail(tls::DrainOpenSSLErrors("bad server name"));
    }
  }
  if (SSL_set_fd(ssl.get(), fd->Get()) != 1) return fail(tls::DrainOpenSSLErrors("SSL_set_fd"));
  // Partial writes let Write report progress after some of the data has gone out. The
  // moving-buffer mode lets a write be retried from another address, provided the bytes are the
  // same.
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  // SSL_connect resumes where it stopped, so it is called again each time the socket is ready in
  // the direction it asked for.
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      // A rejected certificate is checked for first, since its verify result names the cause more
      // precisely than the general handshake error.
      long verify = SSL_get_verify_result(ssl.get());
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return fail(
            fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
      }
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return fail(errno != 0 ? std::strerror(errno) : "connection closed by the server");
      }
      return fail(tls::DrainOpenSSLErrors("handshake failed"));
    }
    if (!WaitFd(fd->Get(), events, deadline)) return fail("i/o timeout");
  }
  // Moving fd keeps the descriptor number, so the one given to SSL_set_fd stays valid. The SSL
  // object does not close it; the TLSConn's OwnedFd does.
  return std::unique_ptr<Conn>(std::make_unique<TLSConn>(std::move(*fd), std::move(ssl)));
}

}  // namespace tessaline::platform::zk
