#include "tools/agent/chunking.h"

#include <openssl/evp.h>

namespace tessaline::agent {

std::vector<ChunkSpan> PlanChunks(std::uint64_t fileSize, std::uint64_t chunkSize) {
  std::vector<ChunkSpan> chunks;
  if (chunkSize == 0) return chunks;
  chunks.reserve(static_cast<std::size_t>((fileSize + chunkSize - 1) / chunkSize));
  for (std::uint64_t offset = 0; offset < fileSize; offset += chunkSize) {
    chunks.push_back({offset, std::min(chunkSize, fileSize - offset)});
  }
  return chunks;
}

namespace {

std::vector<unsigned char> Digest(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, md, nullptr) != 1) length = 0;
  out.resize(length);
  return out;
}

}  // namespace

std::string Md5Base64(std::span<const std::uint8_t> bytes) {
  std::vector<unsigned char> digest = Digest(EVP_md5(), bytes);
  std::string text(4 * ((digest.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest.data(),
                          static_cast<int>(digest.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> digest = Digest(EVP_sha256(), bytes);
  std::string text;
  text.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

}  // namespace tessaline::agent
