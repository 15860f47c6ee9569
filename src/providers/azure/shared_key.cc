/*
 * Decodes the account key and signs requests with it under Azure's Shared Key scheme. SignRequest
 * drives the rest: it adds the date header, has StringToSign lay out the method, the standard
 * headers, the x-ms- headers and the resource, and puts the HMAC-SHA256 of that text into the
 * Authorization header. The service builds the same text from what it receives, so each line
 * break, sort order and empty line counts. The functions share only a constant decoding table.
 */
#include "src/providers/azure/shared_key.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <map>

#include "src/platform/error.h"
#include "src/platform/strings.h"

namespace tessaline::providers::azure {

using platform::ErrorT;
using platform::Result;

namespace {

// Base64 digits have the values 0 to 63, so 0xff cannot be mistaken for one. The padding sign and
// line breaks map to it too, and the decoder tells them apart afterwards.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> DecodeMap() {
  std::array<std::uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return map;
}

constexpr std::array<std::uint8_t, 256> kDecodeMap = DecodeMap();

ErrorT CorruptInput(std::size_t offset) {
  return ErrorT::Plain("decode account key: illegal base64 data at input byte " +
                       std::to_string(offset));
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

std::string Base64(const unsigned char* data, std::size_t n) {
  // Three bytes, or a last part of them, give four characters: a 32-byte MAC gives 4 * (34 / 3) =
  // 44. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

std::string_view Trim(std::string_view text) { return platform::Trim(text, platform::kBlanks); }

}  // namespace

// Decodes group by group of four characters, with the offsets of the errors
// Go's encoding/base64 reports (padded standard encoding, line breaks
// skipped, no strict check of the unused bits).
Result<std::vector<std::uint8_t>> DecodeAccountKey(std::string_view src) {
  std::vector<std::uint8_t> out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (si < src.size()) {
    std::array<std::uint8_t, 4> group{};
    std::size_t have = 4;
    bool end = false;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends between groups is complete, so empty input gives an empty key. If it
        // ends inside a group, the error names the group's start when no line break lies within:
        // "QUJDRA" stops at 6 with j = 2 and reports byte 4.
        if (j == 0) return out;
        // Padded input comes in groups of four.
        return CorruptInput(si - j);
      }
      // si moves on before the character is judged, so the errors about this character use si - 1.
      const char in = src[si++];
      const std::uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        group[j] = v;
        continue;
      }
      if (IsLineBreak(in)) {
        // A line break fills no place in the group, so j steps back to cancel the loop's
        // increment. At j = 0 the unsigned value wraps around and the increment brings it back to
        // 0.
        --j;
        continue;
      }
      if (in != '=') return CorruptInput(si - 1);
      // Padding: "xx==" or "xxx=", and nothing but line breaks after it.
      if (j < 2) return CorruptInput(si - 1);
      // With two digits read, a second "=" has to follow, possibly after line breaks; with three
      // digits the one already read is enough.
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return CorruptInput(src.size());
        if (src[si] != '=') return CorruptInput(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return CorruptInput(si);
      // j is the number of digits before the padding: 2 leave one byte and 3 leave two bytes to
      // write below.
      have = j;
      end = true;
      break;
    }
    // Four 6-bit values make 24 bits, the first digit highest. For "QQ==" both digits are 16, so v
    // is 0x410000 and, with have = 2, only 0x41 is written.
    const std::uint32_t v = static_cast<std::uint32_t>(group[0]) << 18 |
                            static_cast<std::uint32_t>(group[1]) << 12 |
                            static_cast<std::uint32_t>(group[2]) << 6 | group[3];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (have >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (have == 4) out.push_back(static_cast<std::uint8_t>(v));
    if (end) break;
  }
  return out;
}

// The path follows the account name as it was sent. Account "acct", path "/c" and the query
// restype=container, comp=list give "/acct/c", then the lines "comp:list" and "restype:container".
// When the base path already holds the account, the name appears twice.
std::string CanonicalizedResource(std::string_view account, std::string_view escapedPath,
                                  const std::vector<QueryParam>& query) {
  std::string out = "/";
  out += account;
  out += escapedPath.empty() ? std::string_view("/") : escapedPath;
  // The map sorts the parameters by lowered name and gathers those that differ only in case; their
  // values are then sorted and joined with commas.
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [name, value] : query) params[platform::ToLower(name)].push_back(value);
  for (auto& [name, values] : params) {
    std::sort(values.begin(), values.end());
    out += '\n';
    out += name;
    out += ':';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      out += values[i];
    }
  }
  return out;
}

// Only x-ms- headers count, sorted by lowered name through the map. Repeated names become one line
// with their values joined by commas in the order they were added.
std::string CanonicalizedHeaders(const std::vector<http::Header>& headers) {
  std::map<std::string, std::string> xms;
  for (const http::Header& h : headers) {
    std::string name = platform::ToLower(Trim(h.name));
    if (!name.starts_with("x-ms-")) continue;
    std::string& value = xms[name];
    if (!value.empty()) value += ',';
    value += Trim(h.value);
  }
  std::string out;
  for (const auto& [name, value] : xms) {
    out += name;
    out += ':';
    // Each header line ends with its own line break, so the resource can follow directly in
    // StringToSign.
    out += value;
    out += '\n';
  }
  return out;
}

std::string StringToSign(const http::Request& request, std::string_view account,
                         std::string_view escapedPath, const std::vector<QueryParam>& query) {
  // A header that is absent yields an empty string, but its line break is still written, because
  // the service tells these fields apart by position alone.
  auto header = [&](std::string_view name) -> std::string {
    const std::string* v = http::FindHeader(request.headers, name);
    return v == nullptr ? std::string() : *v;
  };
  const std::uint64_t length = request.BodySize();
  std::string out = request.method;
  out += '\n';
  for (std::string_view name : {"Content-Encoding", "Content-Language"}) {
    out += header(name);
    out += '\n';
  }
  // A request without a body leaves this line empty; writing "0" would give another text and a
  // refused signature.
  if (length > 0) out += std::to_string(length);
  out += '\n';
  for (std::string_view name : {"Content-MD5", "Content-Type"}) {
    out += header(name);
    out += '\n';
  }
  out += '\n';  // Date: x-ms-date is sent instead
  for (std::string_view name :
       {"If-Modified-Since", "If-Match", "If-None-Match", "If-Unmodified-Since", "Range"}) {
    out += header(name);
    out += '\n';
  }
  out += CanonicalizedHeaders(request.headers);
  out += CanonicalizedResource(account, escapedPath, query);
  return out;
}

std::string SignText(const std::vector<std::uint8_t>& key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  // The key is the decoded bytes, not the Base64 text the account shows. SHA-256 yields 32 bytes,
  // well within the buffer.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &macLen);
  return Base64(mac, macLen);
}

std::string HttpDate(std::chrono::system_clock::time_point time) {
  // Written by hand: strftime's names follow the process's locale.
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // gmtime_r fills the caller's struct instead of a shared one, so concurrent signers do not
  // disturb each other. The epoch comes out as "Thu, 01 Jan 1970 00:00:00 GMT".
  gmtime_r(&t, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              kDays[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                              kMonths[static_cast<std::size_t>(tm.tm_mon)].data(),
                              tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

std::string SignRequest(http::Request& request, std::string_view account,
                        const std::vector<std::uint8_t>& key, std::string_view escapedPath,
                        const std::vector<QueryParam>& query,
                        std::chrono::system_clock::time_point time) {
  // The date has to be added before the text is built, since it is one of the signed x-ms-
  // headers. Each call appends, so every try needs a freshly built request: signing one twice
  // would leave two dates and two Authorization headers.
  request.headers.push_back({"x-ms-date", HttpDate(time)});
  std::string toSign = StringToSign(request, account, escapedPath, query);
  request.headers.push_back(
      {"Authorization", "SharedKey " + std::string(account) + ":" + SignText(key, toSign)});
  // The signed text is returned for the caller to compare or show; it holds neither the key nor
  // the signature.
  return toSign;
}

}  // namespace tessaline::providers::azure
