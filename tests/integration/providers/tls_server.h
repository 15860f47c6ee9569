#pragma once
// A small HTTPS server on 127.0.0.1 (port chosen by the kernel) with a
// self-signed certificate for 127.0.0.1 made at start, answering every
// request on a connection with the same canned answer. For the TLS side of
// the store clients: trust, protocol versions, kept-alive TLS connections.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::providers::testing {

class TlsServer {
 public:
  // `maxVersion`: the highest protocol version offered (TLS1_2_VERSION, ...).
  TlsServer(std::string answer, int maxVersion);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The certificate (PEM) that clients must trust.
  const std::string& CertPem() const { return certPem_; }
  int Accepts() const { return accepts_.load(); }
  int Handshakes() const { return handshakes_.load(); }
  int Requests() const { return requests_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::string answer_;
  std::string certPem_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepts_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tessaline::providers::testing
