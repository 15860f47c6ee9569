/*
 * Computes MD5 and SHA-256 digests as text, for whole buffers or for bytes given in pieces. A
 * StreamDigest follows one of two paths fixed by its kind: MD5 gathers adjoining pieces as a view
 * of the caller's memory and hashes them in batches, while SHA-256 feeds OpenSSL at once. Text
 * ends either path, after which Update does nothing and Text gives an empty string.
 */
#include "src/security/digest.h"

#include <openssl/evp.h>

#include <array>
#include <optional>

#include "src/security/md5_mb.h"

namespace tessaline::security {
namespace {

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string Base64Text(const unsigned char* digest, std::size_t size) {
  // The extra byte takes the NUL that EVP_EncodeBlock writes, and the resize drops it. For 16
  // bytes, 4 * (18 / 3) + 1 = 25 are allocated and 24 kept.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string HexText(const unsigned char* digest, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 15]);
  }
  return text;
}

}  // namespace

std::string Md5Base64(std::span<const std::uint8_t> bytes) {
  const std::array<std::uint8_t, 16> digest = Md5(bytes);
  return Base64Text(digest.data(), digest.size());
}

std::string Md5Base64(std::string_view bytes) { return Md5Base64(AsBytes(bytes)); }

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return HexText(digest.data(), digest.size());
}

std::string Sha256Hex(std::string_view bytes) { return Sha256Hex(AsBytes(bytes)); }

std::string Base64Url(std::string_view bytes) {
  // The single byte "A" encodes to "QQ==", which leaves "QQ" once the padding is gone.
  std::string out = Base64Text(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// MD5 pieces are gathered while they follow one another in memory and
// hashed kBatch bytes at a time: a body arrives in pieces of a few KiB, and
// each hand-over to the multi-buffer manager costs a lock and, when another
// thread runs the lanes, a wake-up.
constexpr std::size_t kBatch = 256 * 1024;

struct StreamDigest::State {
  // On the SHA-256 path, null means that set-up failed or the text was taken; Update and Text both
  // test for it.
  EVP_MD_CTX* ctx = nullptr;  // SHA-256
  std::optional<Md5Stream> md5;
  std::span<const std::uint8_t> held;  // MD5 bytes given, not yet hashed
  bool finished = false;
  ~State() { EVP_MD_CTX_free(ctx); }

  void HashHeld() {
    md5->Update(held);
    held = {};
  }
};

StreamDigest::StreamDigest(Kind kind) : kind_(kind), state_(std::make_unique<State>()) {
  if (kind == Kind::kMd5) {
    state_->md5.emplace();
    return;
  }
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(state_->ctx);
    state_->ctx = nullptr;
  }
}

// Defaulted here, where State is complete, because unique_ptr needs that to delete it. A
// moved-from digest has no state, so Update ignores its bytes and Text is empty.
StreamDigest::~StreamDigest() = default;
StreamDigest::StreamDigest(StreamDigest&&) noexcept = default;
StreamDigest& StreamDigest::operator=(StreamDigest&&) noexcept = default;

void StreamDigest::Update(std::span<const std::uint8_t> bytes) {
  if (!state_ || bytes.empty()) return;
  if (state_->md5) {
    State& s = *state_;
    if (s.finished) return;
    // A piece that does not start where the held bytes end forces those out first, which keeps the
    // input in order.
    if (!s.held.empty() && s.held.data() + s.held.size() != bytes.data()) s.HashHeld();
    // Adjoining pieces only lengthen the view, without a copy: 200 KiB held and 60 KiB more make
    // 260 KiB, which passes the 256 KiB batch and is hashed in a single call.
    s.held = s.held.empty() ? bytes : std::span(s.held.data(), s.held.size() + bytes.size());
    if (s.held.size() >= kBatch) s.HashHeld();
    return;
  }
  if (state_->ctx != nullptr) {
    EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
  }
}

std::string StreamDigest::Text() {
  if (!state_) return {};
  if (state_->md5) {
    if (state_->finished) return {};
    // A tail shorter than a batch may still be held and must be hashed before Final.
    state_->HashHeld();
    state_->finished = true;
    const std::array<std::uint8_t, 16> digest = state_->md5->Final();
    return Base64Text(digest.data(), digest.size());
  }
  if (state_->ctx == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool done = EVP_DigestFinal_ex(state_->ctx, digest, &len) == 1;
  EVP_MD_CTX_free(state_->ctx);
  state_->ctx = nullptr;
  if (!done) return {};
  return kind_ == Kind::kMd5 ? Base64Text(digest, len) : HexText(digest, len);
}

}  // namespace tessaline::security
