#include "src/security/hmac.h"

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <array>

namespace tessaline::security {
namespace {

// Fetched once; never freed (threads may use it until the process exits).
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// A thread's prepared contexts, one per digest it has used (the service uses
// one or two).
class ThreadContexts {
 public:
  ThreadContexts() = default;
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;
  ~ThreadContexts() {
    for (Slot& slot : slots_) EVP_MAC_CTX_free(slot.ctx);
  }

  // The context set up for `digest`, or null when none can be made.
  EVP_MAC_CTX* For(const EVP_MD* digest) {
    for (Slot& slot : slots_) {
      if (slot.digest == digest) return slot.ctx;
    }
    for (Slot& slot : slots_) {
      if (slot.digest == nullptr) {
        slot.ctx = Make(digest);
        if (slot.ctx != nullptr) slot.digest = digest;
        return slot.ctx;
      }
    }
    return nullptr;  // more digests than slots: the caller falls back
  }

 private:
  struct Slot {
    const EVP_MD* digest = nullptr;
    EVP_MAC_CTX* ctx = nullptr;
  };

  static EVP_MAC_CTX* Make(const EVP_MD* digest) {
    if (HmacAlgorithm() == nullptr) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(HmacAlgorithm());
    if (ctx == nullptr) return nullptr;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char*>(EVP_MD_get0_name(digest)), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    return ctx;
  }

  std::array<Slot, 4> slots_{};
};

// The key the context is left with after each call.
constexpr unsigned char kDummyKey[1] = {0};

}  // namespace

std::size_t Hmac(const EVP_MD* digest, std::string_view key, std::string_view data,
                 unsigned char* out) {
  thread_local ThreadContexts contexts;
  EVP_MAC_CTX* ctx = contexts.For(digest);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (ctx == nullptr) {
    unsigned int length = 0;
    if (HMAC(digest, key.data(), static_cast<int>(key.size()), bytes, data.size(), out, &length) ==
        nullptr) {
      return 0;
    }
    return length;
  }
  std::size_t length = 0;
  const bool ok = EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                               nullptr) == 1 &&
                  EVP_MAC_update(ctx, bytes, data.size()) == 1 &&
                  EVP_MAC_final(ctx, out, &length, EVP_MAX_MD_SIZE) == 1;
  (void)EVP_MAC_init(ctx, kDummyKey, sizeof kDummyKey, nullptr);
  return ok ? length : 0;
}

}  // namespace tessaline::security
