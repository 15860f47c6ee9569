#pragma once
// AWS Signature Version 4 for S3 requests sent with an Authorization header.
//
// The canonical request is built from the request as it goes on the wire:
// the method, the path exactly as encoded in the URL (S3 paths are encoded
// once, never twice), the query parameters sorted by name and value, every
// header of the request (names in lower case, values trimmed with inner runs
// of blanks folded), the signed header list and the payload hash.
//
// Payload hash: object bodies are sent as "UNSIGNED-PAYLOAD". Their integrity
// is covered by Content-MD5, which is a signed header, so the store refuses a
// damaged body just the same, and we save a SHA-256 pass over every chunk.
// Small XML bodies (batch delete, bucket creation) are signed with their
// SHA-256; bodiless requests with the hash of the empty string.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/providers/http/message.h"
#include "src/providers/provider.h"
#include "src/security/digest.h"

namespace tessaline::providers::s3 {

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Lower-case hex SHA-256 of `bytes`.
using security::Sha256Hex;

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string AmzDate(std::chrono::system_clock::time_point time);

// The query of a URL ("b=2&a=1&flag") as the canonical request writes it:
// pairs sorted by name, then value; a name without "=" gets an empty value.
// The names and values must already be encoded as in UriEncode.
std::string CanonicalQuery(std::string_view query);

struct SigningInput {
  std::string_view method;
  std::string_view canonicalUri;                       // the encoded path; "" means "/"
  std::string_view canonicalQuery;                     // from CanonicalQuery
  const std::vector<http::Header>* headers = nullptr;  // all signed; must include host
  std::string_view payloadHash;
  std::string_view region;
  std::string_view service;
  std::string_view amzDate;  // from AmzDate; the date part scopes the key
};

struct SigningResult {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signedHeaders;  // "host;x-amz-date"
  std::string signature;      // lower-case hex
  std::string authorization;  // the Authorization header's value
};

SigningResult ComputeSignature(const SigningInput& input, const Credentials& credentials);

// Signs `request` for S3 at `time`: adds X-Amz-Date, X-Amz-Content-Sha256
// (= `payloadHash`), X-Amz-Security-Token when the credentials carry a token,
// and Authorization. `request` must already carry its Host header.
void SignRequest(http::Request& request, const Credentials& credentials, std::string_view region,
                 std::string_view payloadHash, std::chrono::system_clock::time_point time);

}  // namespace tessaline::providers::s3
