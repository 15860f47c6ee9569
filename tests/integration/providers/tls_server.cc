/*
 * Runs a TLS server inside the test process. The constructor makes a key and a self-signed
 * certificate, listens on a loopback port and starts an accepting thread, which starts one more
 * thread per connection. Each connection thread finishes the handshake, then sends the canned
 * answer once for each blank line that ends a request head. Stopping is cooperative: the
 * destructor sets stopping_, which the loops check between short waits, then joins the threads
 * before freeing what they use.
 */
#include "tests/integration/providers/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tessaline::providers::testing {

namespace {

constexpr int kPollMs = 50;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("tls server: ") + what);
}

}  // namespace

TlsServer::TlsServer(std::string answer, int maxVersion) : answer_(std::move(answer)) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Check(key != nullptr, "keygen");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tessaline test store"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Clients connect by address, so the name check needs an IP entry; the CN does not serve for
  // that.
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    Check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after the last change, since the signature covers the extensions too. The result
  // is the signature's size, hence > 0.
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO, so they are copied out before it is freed.
  certPem_.assign(data, static_cast<std::size_t>(len));
  BIO_free(bio);

  ctx_ = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx_, cert);
  SSL_CTX_use_PrivateKey(ctx_, key);
  SSL_CTX_set_max_proto_version(ctx_, maxVersion);
  // The context holds its own references to both.
  X509_free(cert);
  EVP_PKEY_free(key);

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  Check(::listen(listenFd_, 16) == 0, "listen");
  socklen_t alen = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &alen);
  // The bind asked for port 0, so the real port is known only now.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TlsServer::~TlsServer() {
  stopping_ = true;
  // The acceptor alone adds to threads_, so once it has ended the list is final.
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  SSL_CTX_free(ctx_);
}

void TlsServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // A time-out (0) and an error (-1) both lead back to the stopping_ check.
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepts_++;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TlsServer::Serve(int fd) {
  // Blocking reads with a short time-out, so the server notices its stop.
  timeval tv{0, kPollMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  int r = 0;
  // A read time-out shows up as WANT_READ and is retried. A refused handshake leaves r at 0 or
  // below, so it counts in accepts_ but not in handshakes_.
  while (!stopping_ && (r = SSL_accept(ssl)) <= 0) {
    const int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
  }
  if (r == 1) {
    handshakes_++;
    std::string in;
    char buf[16384];
    while (!stopping_) {
      // The buffer is searched before reading again, so two requests that arrive in one read get
      // two answers.
      const std::size_t end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        in.erase(0, end + 4);  // the canned requests carry no body
        requests_++;
        if (SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size())) <= 0) break;
        continue;
      }
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      const int e = SSL_get_error(ssl, n);
      if (e != SSL_ERROR_WANT_READ) break;
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace tessaline::providers::testing
