#include "src/security/master_key.h"

#include <openssl/crypto.h>

#include <mutex>

namespace tessaline::security {
namespace {

std::mutex g_mu;
std::string g_key;

}  // namespace

void SetMasterKey(std::string_view key) {
  std::lock_guard lock(g_mu);
  if (!g_key.empty()) OPENSSL_cleanse(g_key.data(), g_key.size());
  g_key.assign(key);
}

std::string MasterKey() {
  std::lock_guard lock(g_mu);
  return g_key;
}

}  // namespace tessaline::security
