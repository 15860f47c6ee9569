#pragma once
// Extra trusted certificates for the store clients: a PEM file whose
// certificates are added to the system's pool in every TLS handshake, for
// stores whose certificates a private authority signed.

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::providers::http {

class CaPool {
 public:
  CaPool() = default;

  // Every certificate of the PEM file at `path`. A file that cannot be read
  // is logged as an error ("Failed to append %q to RootCAs: %v") and gives an
  // empty pool; a file without certificates is logged at debug level ("No
  // RootCA certificates found to be appended."). Never fails.
  static CaPool LoadPem(const std::string& path, std::string_view logModule,
                        std::string_view logOperation);

  // Adds the certificates to `store`; one it holds already is skipped.
  void AddTo(X509_STORE* store) const;
  std::size_t size() const { return certs_.size(); }

 private:
  struct Free {
    void operator()(X509* cert) const { X509_free(cert); }
  };
  std::vector<std::unique_ptr<X509, Free>> certs_;
};

// Which of curl's built-in CA locations (the system's trusted pool) can be
// read. One that cannot is switched off for the clients, which then start
// from what is left, or from an empty pool, instead of failing every
// handshake.
struct SystemCa {
  bool fileUsable = false;
  bool dirUsable = false;
};
SystemCa ProbeSystemCa();

}  // namespace tessaline::providers::http
