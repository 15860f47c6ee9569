#pragma once
// Shared Key authorisation of Blob service requests.
//
// The string to sign is the method, eleven standard headers (Content-Length
// empty when it is 0, Date empty since x-ms-date is sent), the canonicalised
// x-ms- headers and the canonicalised resource:
//   "/" + account + the URL's path exactly as encoded on the wire
//   + "\n" + name:value for each query parameter, names in lower case and
//     sorted, values decoded, several values of one name sorted and joined
//     with ",".
// The path is the one on the wire, so a path-style address (an emulator
// serving the account under "/{account}") names the account twice:
// "/account/account/container/blob".
//
// The signature is the Base64 HMAC-SHA256 of that string under the account
// key (the Base64-decoded storage-account key), sent as
// "Authorization: SharedKey account:signature".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/platform/result.h"
#include "src/providers/http/message.h"

namespace tessaline::providers::azure {

// The service version every request asks for.
inline constexpr std::string_view kServiceVersion = "2021-08-06";

// The account key as bytes, from its standard Base64 text (line breaks are
// skipped, as Azure's own clients do). A text that does not decode fails with
// the text Azure's Go client gives: "decode account key: illegal base64 data
// at input byte N", N being where the decoding broke.
platform::Result<std::vector<std::uint8_t>> DecodeAccountKey(std::string_view base64);

// A query parameter as the request carries it, decoded.
using QueryParam = std::pair<std::string, std::string>;

// The canonicalised resource of a request on `account` whose URL path is
// `escapedPath` (as sent; "" means "/") and whose query holds `query`.
std::string CanonicalizedResource(std::string_view account, std::string_view escapedPath,
                                  const std::vector<QueryParam>& query);

// The canonicalised x-ms- headers: names in lower case, sorted, each
// "name:value\n" with the value trimmed.
std::string CanonicalizedHeaders(const std::vector<http::Header>& headers);

// The string to sign of `request`, whose body size gives Content-Length.
std::string StringToSign(const http::Request& request, std::string_view account,
                         std::string_view escapedPath, const std::vector<QueryParam>& query);

// Base64 of HMAC-SHA256(key, text).
std::string SignText(const std::vector<std::uint8_t>& key, std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point time);

// Adds x-ms-date (at `time`) and the Authorization header to `request`.
// Returns the string that was signed (for a refused request's debug line).
std::string SignRequest(http::Request& request, std::string_view account,
                        const std::vector<std::uint8_t>& key, std::string_view escapedPath,
                        const std::vector<QueryParam>& query,
                        std::chrono::system_clock::time_point time);

}  // namespace tessaline::providers::azure
