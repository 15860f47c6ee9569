/*
 * Keeps one process-wide master key behind a mutex and hands out copies of it;
 * CheckMasterKeyLength is separate, so SetMasterKey stores whatever it is given.
 */
#include "src/security/master_key.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <mutex>

namespace tessaline::security {
namespace {

std::mutex g_mu;
std::string g_key;

}  // namespace

void SetMasterKey(std::string_view key) {
  std::lock_guard lock(g_mu);
  // Wipe before assign: a longer key can make the string reallocate and free the old buffer with
  // its bytes intact.
  if (!g_key.empty()) OPENSSL_cleanse(g_key.data(), g_key.size());
  g_key.assign(key);
}

std::string MasterKey() {
  std::lock_guard lock(g_mu);
  return g_key;
}

bool HasMasterKey() {
  std::lock_guard lock(g_mu);
  return !g_key.empty();
}

platform::Status CheckMasterKeyLength(std::string_view key) {
  if (key.size() == 16 || key.size() == 24 || key.size() == 32) return platform::Ok();
  return platform::ErrorT::Plain(
      fmt::format("master key is {} bytes long; 16, 24 or 32 expected", key.size()));
}

}  // namespace tessaline::security
