// Signature V4 against the examples AWS publishes: the S3 examples of the
// header-based authentication page and cases of the generic SigV4 test suite.

#include "src/providers/s3/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/providers/http/url.h"

namespace tessaline::providers::s3 {
namespace {

const Credentials kS3Example{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                             ""};
const Credentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

struct VectorCase {
  const char* name;
  const Credentials* credentials;
  const char* method;
  const char* path;   // as the URL carries it (already encoded)
  const char* query;  // as the URL carries it
  std::vector<http::Header> headers;
  std::string payloadHash;
  const char* service;
  const char* amzDate;
  const char* signedHeaders;
  const char* signature;
};

TEST(SigV4Test, PublishedVectors) {
  const std::string putBody = "Welcome to Amazon S3.";
  const std::vector<VectorCase> cases = {
      {"S3 GET object with a range",
       &kS3Example,
       "GET",
       "/test.txt",
       "",
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"Range", "bytes=0-9"},
        {"x-amz-content-sha256", std::string(kEmptySha256)},
        {"x-amz-date", "20130524T000000Z"}},
       std::string(kEmptySha256),
       "s3",
       "20130524T000000Z",
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"S3 PUT object, '$' in the key",
       &kS3Example,
       "PUT",
       "/test%24file.text",
       "",
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256", Sha256Hex(putBody)}},
       Sha256Hex(putBody),
       "s3",
       "20130524T000000Z",
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"S3 GET bucket lifecycle, a parameter without value",
       &kS3Example,
       "GET",
       "/",
       "lifecycle",
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-content-sha256", std::string(kEmptySha256)}},
       std::string(kEmptySha256),
       "s3",
       "20130524T000000Z",
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"S3 GET bucket listing, parameters given out of order",
       &kS3Example,
       "GET",
       "/",
       "prefix=J&max-keys=2",
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-content-sha256", std::string(kEmptySha256)}},
       std::string(kEmptySha256),
       "s3",
       "20130524T000000Z",
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
      {"suite get-vanilla",
       &kSuite,
       "GET",
       "/",
       "",
       {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
       std::string(kEmptySha256),
       "service",
       "20150830T123600Z",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"suite post-vanilla",
       &kSuite,
       "POST",
       "/",
       "",
       {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
       std::string(kEmptySha256),
       "service",
       "20150830T123600Z",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"suite get-vanilla-query-order-key-case",
       &kSuite,
       "GET",
       "/",
       "Param2=value2&Param1=value1",
       {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
       std::string(kEmptySha256),
       "service",
       "20150830T123600Z",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  for (const VectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string query = CanonicalQuery(c.query);
    SigningInput in;
    in.method = c.method;
    in.canonicalUri = c.path;
    in.canonicalQuery = query;
    in.headers = &c.headers;
    in.payloadHash = c.payloadHash;
    in.region = "us-east-1";
    in.service = c.service;
    in.amzDate = c.amzDate;
    const SigningResult r = ComputeSignature(in, *c.credentials);
    EXPECT_EQ(r.signedHeaders, c.signedHeaders);
    EXPECT_EQ(r.signature, c.signature);
    EXPECT_EQ(r.authorization, "AWS4-HMAC-SHA256 Credential=" + c.credentials->AccessKeyId + "/" +
                                   std::string(c.amzDate).substr(0, 8) + "/us-east-1/" + c.service +
                                   "/aws4_request, SignedHeaders=" + c.signedHeaders +
                                   ", Signature=" + c.signature);
  }
}

// The intermediate texts of the GET object example, as the page shows them.
TEST(SigV4Test, GetObjectExampleIntermediates) {
  const std::vector<http::Header> headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                                             {"Range", "bytes=0-9"},
                                             {"x-amz-content-sha256", std::string(kEmptySha256)},
                                             {"x-amz-date", "20130524T000000Z"}};
  SigningInput in;
  in.method = "GET";
  in.canonicalUri = "/test.txt";
  in.headers = &headers;
  in.payloadHash = kEmptySha256;
  in.region = "us-east-1";
  in.service = "s3";
  in.amzDate = "20130524T000000Z";
  const SigningResult r = ComputeSignature(in, kS3Example);
  EXPECT_EQ(r.canonicalRequest,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:" +
                std::string(kEmptySha256) +
                "\nx-amz-date:20130524T000000Z\n\nhost;range;x-amz-content-sha256;x-amz-date\n" +
                std::string(kEmptySha256));
  EXPECT_EQ(Sha256Hex(r.canonicalRequest),
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(r.stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
}

TEST(SigV4Test, HeaderValuesAreTrimmedFoldedAndRepeatsJoined) {
  const std::vector<http::Header> headers = {
      {"Host", "h"}, {"X-Multi", "  a   b  "}, {"x-multi", "c"}, {"X-Empty", ""}};
  SigningInput in;
  in.method = "GET";
  in.canonicalUri = "";
  in.headers = &headers;
  in.payloadHash = kUnsignedPayload;
  in.region = "r";
  in.service = "s3";
  in.amzDate = "20200101T000000Z";
  const SigningResult r = ComputeSignature(in, kSuite);
  EXPECT_EQ(r.canonicalRequest,
            "GET\n/\n\nhost:h\nx-empty:\nx-multi:a b,c\n\nhost;x-empty;x-multi\nUNSIGNED-PAYLOAD");
}

TEST(SigV4Test, CanonicalQuerySortsByNameThenValue) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"location=", "location="},
      {"location", "location="},
      {"list-type=2&continuation-token=a%2Fb", "continuation-token=a%2Fb&list-type=2"},
      {"b=2&a=3&a=1", "a=1&a=3&b=2"},
      {"&a=1&&", "a=1"},
      // Sorted by the encoded bytes: upper-case letters before lower-case.
      {"b=1&B=2", "B=2&b=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalQuery(c.in), c.want) << c.in;
}

TEST(SigV4Test, SignRequestAddsDateHashTokenAndAuthorization) {
  http::Request r;
  r.method = "PUT";
  r.url = "http://127.0.0.1:9000/bucket/a%20b?x=1";
  r.headers = {{"Host", "127.0.0.1:9000"}, {"Content-MD5", "md5"}};
  const auto at = std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) + std::chrono::hours(13) +
                  std::chrono::minutes(5) + std::chrono::seconds(9);
  Credentials withToken = kSuite;
  withToken.Token = "tok";
  SignRequest(r, withToken, "eu-west-1", kUnsignedPayload, at);
  ASSERT_EQ(r.headers.size(), 6u);
  EXPECT_EQ(r.headers[2].name, "X-Amz-Date");
  EXPECT_EQ(r.headers[2].value, "20240301T130509Z");
  EXPECT_EQ(r.headers[3].value, "UNSIGNED-PAYLOAD");
  EXPECT_EQ(r.headers[4].name, "X-Amz-Security-Token");
  EXPECT_EQ(r.headers[5].name, "Authorization");
  // The same request signed by hand: path as encoded in the URL, every header signed.
  const std::vector<http::Header> signedHeaders(r.headers.begin(), r.headers.begin() + 5);
  SigningInput in;
  in.method = "PUT";
  in.canonicalUri = "/bucket/a%20b";
  in.canonicalQuery = "x=1";
  in.headers = &signedHeaders;
  in.payloadHash = kUnsignedPayload;
  in.region = "eu-west-1";
  in.service = "s3";
  in.amzDate = "20240301T130509Z";
  const SigningResult want = ComputeSignature(in, withToken);
  EXPECT_EQ(r.headers[5].value, want.authorization);
  EXPECT_EQ(want.signedHeaders,
            "content-md5;host;x-amz-content-sha256;x-amz-date;x-amz-security-token");
  EXPECT_NE(r.headers[5].value.find("Credential=AKIDEXAMPLE/20240301/eu-west-1/s3/aws4_request"),
            std::string::npos);
}

TEST(SigV4Test, DigestsOfKnownTexts) {
  EXPECT_EQ(Sha256Hex(std::string_view()), kEmptySha256);
  EXPECT_EQ(Sha256Hex("Welcome to Amazon S3."),
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
}

}  // namespace
}  // namespace tessaline::providers::s3
