/*
 * Turns bytes into digest text, in one call or piece by piece, and into Base64url. The one-shot
 * functions and StreamDigest share Base64Text and HexText, so their texts for the same bytes can
 * be compared directly. In StreamDigest a null context stands for both a failed set-up and a text
 * already taken; Update then does nothing and Text answers empty.
 */
#include "src/security/digest.h"

#include <openssl/evp.h>

#include <array>

namespace tessaline::security {
namespace {

// Makes a view without copying, so the text must outlive the span.
std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string Base64Text(const unsigned char* digest, std::size_t size) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends and the resize drops. A 16-byte MD5 needs 4 * 6 + 1 = 25 and ends as
  // 24.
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
  std::array<unsigned char, 16> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_md5(), nullptr);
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
  // The bytes FB FF encode as "+/8=" and leave here as "-_8".
  std::string out = Base64Text(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

struct StreamDigest::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

StreamDigest::StreamDigest(Kind kind) : kind_(kind), state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = kind == Kind::kMd5 ? EVP_md5() : EVP_sha256();
  // A context that cannot be initialised is freed and set to null, so the other methods need to
  // test only the pointer.
  if (state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(state_->ctx);
    state_->ctx = nullptr;
  }
}

// Defaulted here and not in the header because unique_ptr needs the complete State to delete it.
StreamDigest::~StreamDigest() = default;
StreamDigest::StreamDigest(StreamDigest&&) noexcept = default;
StreamDigest& StreamDigest::operator=(StreamDigest&&) noexcept = default;

void StreamDigest::Update(std::span<const std::uint8_t> bytes) {
  // `state_` itself is null once the object has been moved from.
  if (state_ && state_->ctx != nullptr && !bytes.empty()) {
    EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
  }
}

std::string StreamDigest::Text() {
  if (!state_ || state_->ctx == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const bool done = EVP_DigestFinal_ex(state_->ctx, digest, &len) == 1;
  // Finalising ends the context, so it is released at once: a second call to Text returns empty,
  // and later updates are ignored.
  EVP_MD_CTX_free(state_->ctx);
  state_->ctx = nullptr;
  if (!done) return {};
  return kind_ == Kind::kMd5 ? Base64Text(digest, len) : HexText(digest, len);
}

}  // namespace tessaline::security
