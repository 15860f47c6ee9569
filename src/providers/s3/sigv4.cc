/*
 * Signs an S3 request by AWS Signature Version 4 and stores the result as its Authorization
 * header. SignRequest adds the date, payload hash and token headers, then passes views of the
 * request to ComputeSignature, which builds the canonical request, hashes it into the string to
 * sign and signs that with a key derived from the secret. A header added after signing is not
 * covered by the signature.
 */
#include "src/providers/s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <utility>

#include "src/platform/strings.h"
#include "src/providers/http/url.h"

namespace tessaline::providers::s3 {

namespace {

using Digest = std::array<unsigned char, 32>;

std::string Hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

Digest Hmac(std::span<const unsigned char> key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

// Trims the value and folds inner runs of blanks into one blank.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only noted here and written before the next other character, so leading and
      // trailing ones never come out: "  a   b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string AmzDate(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[20];
  // Sixteen characters and the terminating zero fit in buf; ComputeSignature takes the first eight
  // as the date.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(item, std::string_view());
    } else {
      pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
  }
  // Sorting pairs differs from sorting whole items: as text "a-b=2" comes before "a=1", because
  // '-' is less than '=', but the name "a" has to come before "a-b".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out.append(name).append("=").append(value);
  }
  return out;
}

SigningResult ComputeSignature(const SigningInput& in, const Credentials& credentials) {
  // Headers by lower-case name; repeated names join their values with ",".
  std::map<std::string, std::string> canonical;
  for (const http::Header& h : *in.headers) {
    std::string name = platform::ToLower(h.name);
    std::string value = CanonicalValue(h.value);
    auto [it, inserted] = canonical.emplace(name, value);
    // emplace leaves an existing entry alone, so later values are joined on in request order: 1
    // and then 2 become "1,2".
    if (!inserted) it->second += "," + value;
  }
  SigningResult r;
  std::string headerBlock;
  for (const auto& [name, value] : canonical) {
    headerBlock += name + ":" + value + "\n";
    if (!r.signedHeaders.empty()) r.signedHeaders += ';';
    r.signedHeaders += name;
  }
  r.canonicalRequest.append(in.method).append("\n");
  r.canonicalRequest.append(in.canonicalUri.empty() ? "/" : in.canonicalUri).append("\n");
  r.canonicalRequest.append(in.canonicalQuery).append("\n");
  // headerBlock already ends in a newline, so this one makes the empty line that the format wants
  // before the signed header list.
  r.canonicalRequest.append(headerBlock).append("\n");
  r.canonicalRequest.append(r.signedHeaders).append("\n");
  r.canonicalRequest.append(in.payloadHash);

  const std::string_view date = in.amzDate.substr(0, 8);
  std::string scope;
  scope.append(date).append("/").append(in.region).append("/").append(in.service);
  scope.append("/aws4_request");
  r.stringToSign = "AWS4-HMAC-SHA256\n";
  r.stringToSign.append(in.amzDate).append("\n").append(scope).append("\n");
  r.stringToSign.append(Sha256Hex(r.canonicalRequest));

  const std::string secret = "AWS4" + credentials.SecretKey;
  // Each digest is the key of the next step, in raw bytes; only the final one is turned into hex.
  // Date, region and service must be those in scope, or the store derives another key and refuses
  // the signature.
  Digest key =
      Hmac(std::span(reinterpret_cast<const unsigned char*>(secret.data()), secret.size()), date);
  key = Hmac(key, in.region);
  key = Hmac(key, in.service);
  key = Hmac(key, "aws4_request");
  r.signature = Hex(Hmac(key, r.stringToSign));
  r.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.AccessKeyId + "/" + scope +
                    ", SignedHeaders=" + r.signedHeaders + ", Signature=" + r.signature;
  return r;
}

// Call it once per request: a second call would append a second set of headers and sign the old
// Authorization too.
void SignRequest(http::Request& request, const Credentials& credentials, std::string_view region,
                 std::string_view payloadHash, std::chrono::system_clock::time_point time) {
  const std::string amzDate = AmzDate(time);
  request.headers.push_back({"X-Amz-Date", amzDate});
  request.headers.push_back({"X-Amz-Content-Sha256", std::string(payloadHash)});
  if (!credentials.Token.empty()) {
    request.headers.push_back({"X-Amz-Security-Token", credentials.Token});
  }
  const std::optional<http::UrlParts> url = http::ParseUrl(request.url);
  const std::string query = url ? CanonicalQuery(url->query) : std::string();
  // SigningInput holds views and a pointer, so amzDate, query, url and the request must outlive
  // the ComputeSignature call.
  SigningInput in;
  in.method = request.method;
  in.canonicalUri = url ? std::string_view(url->path) : std::string_view("/");
  in.canonicalQuery = query;
  in.headers = &request.headers;
  in.payloadHash = payloadHash;
  in.region = region;
  in.service = "s3";
  in.amzDate = amzDate;
  // The signature is computed before push_back grows the vector, so Authorization itself is not
  // among the signed headers.
  request.headers.push_back({"Authorization", ComputeSignature(in, credentials).authorization});
}

}  // namespace tessaline::providers::s3
