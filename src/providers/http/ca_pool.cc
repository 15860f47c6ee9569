/*
 * Loads extra trusted certificates from a PEM file once and adds them to the certificate store of
 * a TLS context on demand, and finds out which of curl's built-in CA locations are readable. Both
 * clear or avoid leftovers in OpenSSL's per-thread error queue, which later TLS calls would
 * misread.
 */
#include "src/providers/http/ca_pool.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "src/platform/log.h"

namespace tessaline::providers::http {

namespace clog = platform::clog;

CaPool CaPool::LoadPem(const std::string& path, std::string_view logModule,
                       std::string_view logOperation) {
  CaPool pool;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const std::string reason = fmt::format("open {}: {}", path, std::strerror(errno));
    clog::LogFields(logModule, logOperation)
        .Errorf("Failed to append {} to RootCAs: {}", clog::Quoted(path), reason);
    return pool;
  }
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The BIO reads from `pem` without copying it, so the string must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  // Blocks of other kinds are skipped; a damaged certificate ends the file.
  while (bio != nullptr) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    pool.certs_.emplace_back(cert);
  }
  // Reaching the end of the data also counts as an error for the PEM reader and leaves an entry
  // queued.
  ERR_clear_error();
  if (pool.certs_.empty()) {
    clog::LogFields(logModule, logOperation).Debugf("No RootCA certificates found to be appended.");
  }
  return pool;
}

void CaPool::AddTo(X509_STORE* store) const {
  // The store takes its own reference, so the pool keeps its certificates for the next handshake.
  for (const auto& cert : certs_) X509_STORE_add_cert(store, cert.get());
  // Adding a certificate the store holds already leaves an error queued.
  ERR_clear_error();
}

SystemCa ProbeSystemCa() {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (easy == nullptr) return {};
  char* file = nullptr;
  char* dir = nullptr;
  curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &file);
  curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &dir);
  // The strings belong to the handle, so they are used before it is cleaned up. A directory needs
  // search permission as well as read.
  return {file != nullptr && ::access(file, R_OK) == 0,
          dir != nullptr && ::access(dir, R_OK | X_OK) == 0};
}

}  // namespace tessaline::providers::http
