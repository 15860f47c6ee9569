// The request builders of the S3 client: endpoints, paths, headers and
// bodies, without a network.

#include "src/providers/s3/requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/providers/s3/sigv4.h"
#include "src/providers/http/xml.h"

namespace tessaline::providers::s3 {
namespace {

using http::ParseXml;
using http::XmlElement;

// The marker keeps a missing header apart from one that is present but empty, and spares the
// callers a null check.
std::string HeaderOf(const S3Request& r, std::string_view name) {
  const std::string* v = http::FindHeader(r.http.headers, name);
  return v == nullptr ? "<none>" : *v;
}

TEST(EndpointTest, AccountUriOrAmazonDefault) {
  struct Case {
    const char* uri;
    const char* region;
    const char* base;
    const char* host;
  };
  // With no URI the region picks the Amazon host: us-east-1 has the short name, others carry the
  // region, and the cn- region ends in .com.cn. A given URI wins over the region, and one without
  // a scheme gets https. Default ports and trailing slashes are dropped, and a path stays in the
  // base but not in the host.
  const Case cases[] = {
      {"", "us-east-1", "https://s3.amazonaws.com", "s3.amazonaws.com"},
      {"", "eu-west-1", "https://s3.eu-west-1.amazonaws.com", "s3.eu-west-1.amazonaws.com"},
      {"", "cn-north-1", "https://s3.cn-north-1.amazonaws.com.cn",
       "s3.cn-north-1.amazonaws.com.cn"},
      {"http://127.0.0.1:9000", "us-east-1", "http://127.0.0.1:9000", "127.0.0.1:9000"},
      {"http://127.0.0.1:9000/", "r", "http://127.0.0.1:9000", "127.0.0.1:9000"},
      {"https://store.example:443/base/", "r", "https://store.example/base", "store.example"},
      {"store.example:8443", "r", "https://store.example:8443", "store.example:8443"},
      {"HTTP://Store.Example", "r", "http://store.example", "store.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto ep = ResolveEndpoint(c.uri, c.region);
    ASSERT_TRUE(ep.ok()) << ep.error().Error();
    EXPECT_EQ(ep->base, c.base);
    EXPECT_EQ(ep->host, c.host);
  }
  // The region matters here because there is no URI; with one, it is not needed to find the host.
  auto noRegion = ResolveEndpoint("", "");
  ASSERT_FALSE(noRegion.ok());
  EXPECT_EQ(noRegion.error().Code().String(), "MissingRegion");
  for (const char* bad : {"ftp://h", "http://", "http://h:99999", "http://h/?q=1"}) {
    auto r = ResolveEndpoint(bad, "r");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Code().String(), "InvalidEndpointURL");
  }
}

// The base has a path of its own, so the expected URLs also show that bucket and key are appended
// to it and do not replace it.
const Endpoint kEp{"http://127.0.0.1:9000/base", "127.0.0.1:9000"};

TEST(RequestsTest, PathStyleUrlsWithEncodedNames) {
  struct Case {
    const char* name;
    platform::Result<S3Request> built;
    const char* method;
    const char* url;
    std::string payloadHash;
  };
  // Declared before the table because the put request refers to these bytes in place and must not
  // outlive them.
  const std::vector<std::uint8_t> data = {1, 2, 3};
  // Slashes in a key stay as path separators, but other reserved characters are encoded, so the
  // "?" in "k?x=1" becomes %3F and cannot start a query. In the continuation token the slash is
  // encoded too. Parameters without a value keep their "=", as in "location=". The put carries the
  // unsigned-payload marker where the others carry the hash of an empty body.
  Case cases[] = {
      {"list buckets", BuildListBuckets(kEp), "GET", "http://127.0.0.1:9000/base/",
       std::string(kEmptySha256)},
      {"location", BuildGetBucketLocation(kEp, "bkt"), "GET",
       "http://127.0.0.1:9000/base/bkt?location=", std::string(kEmptySha256)},
      {"delete bucket", BuildDeleteBucket(kEp, "bkt"), "DELETE", "http://127.0.0.1:9000/base/bkt",
       std::string(kEmptySha256)},
      {"put", BuildPutObject(kEp, "bkt", "dir/a b+c", data, "md5=="), "PUT",
       "http://127.0.0.1:9000/base/bkt/dir/a%20b%2Bc", std::string(kUnsignedPayload)},
      {"get", BuildGetObject(kEp, "b k", "\xc3\xa9/%"), "GET",
       "http://127.0.0.1:9000/base/b%20k/%C3%A9/%25", std::string(kEmptySha256)},
      {"head", BuildHeadObject(kEp, "bkt", "k"), "HEAD", "http://127.0.0.1:9000/base/bkt/k",
       std::string(kEmptySha256)},
      {"delete", BuildDeleteObject(kEp, "bkt", "k?x=1"), "DELETE",
       "http://127.0.0.1:9000/base/bkt/k%3Fx%3D1", std::string(kEmptySha256)},
      {"list first page", BuildListObjectsV2(kEp, "bkt", ""), "GET",
       "http://127.0.0.1:9000/base/bkt?list-type=2", std::string(kEmptySha256)},
      {"list next page", BuildListObjectsV2(kEp, "bkt", "1/a+b=="), "GET",
       "http://127.0.0.1:9000/base/bkt?list-type=2&continuation-token=1%2Fa%2Bb%3D%3D",
       std::string(kEmptySha256)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.built.ok()) << c.built.error().Error();
    EXPECT_EQ(c.built->http.method, c.method);
    EXPECT_EQ(c.built->http.url, c.url);
    EXPECT_EQ(c.built->payloadHash, c.payloadHash);
    EXPECT_EQ(HeaderOf(*c.built, "host"), "127.0.0.1:9000");
  }
}

TEST(RequestsTest, PutSendsTheCallersBytesWithChecksumHeaders) {
  const std::vector<std::uint8_t> data(1000, 7);
  // The digest is computed by the caller and passed in; the builder puts the same text into
  // Content-MD5 and into the object's metadata, where a later read can find it.
  auto r = BuildPutObject(kEp, "bkt", "k", data, Md5Base64(data));
  ASSERT_TRUE(r.ok());
  // The body is the caller's memory, not a copy.
  EXPECT_EQ(r->http.body.data(), data.data());
  EXPECT_EQ(r->http.body.size(), data.size());
  EXPECT_EQ(HeaderOf(*r, "Content-MD5"), Md5Base64(data));
  EXPECT_EQ(HeaderOf(*r, "x-amz-meta-md5chksum"), Md5Base64(data));
  // No content type is set for a chunk, in contrast to the XML body of the batch delete.
  EXPECT_EQ(HeaderOf(*r, "Content-Type"), "<none>");
}

TEST(RequestsTest, Md5IsStandardBase64OfTheDigest) {
  struct Case {
    std::string in;
    const char* want;
  };
  // A digest is 16 bytes, so its Base64 text is 24 characters and ends in "==". The empty input is
  // a valid case with a digest of its own.
  const Case cases[] = {
      {"", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"hello\n", "sZRqySSS0jR8YjW00mERhA=="},
      {"The quick brown fox jumps over the lazy dog", "nhB9nTcrtoJr2B01QqQZ1g=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Md5Base64(std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size())),
              c.want);
  }
}

TEST(RequestsTest, BatchDeleteListsKeysInOrderWithAnIntegrityHeader) {
  // The second key holds characters that XML reserves. It comes back intact from the parser only
  // if the builder escaped it, and the unsorted order shows that keys are sent as given.
  const std::vector<std::string> keys = {"b", "a&<x>", "c"};
  auto r = BuildDeleteObjects(kEp, "bkt", keys);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->http.method, "POST");
  EXPECT_EQ(r->http.url, "http://127.0.0.1:9000/base/bkt?delete=");
  auto doc = ParseXml(*r->ownedBody);
  ASSERT_TRUE(doc.ok());
  std::vector<std::string> listed;
  for (const XmlElement& o : doc->children) {
    // The root also holds the Quiet element, so children are filtered by name.
    if (o.name == "Object") listed.push_back(o.ChildText("Key"));
  }
  EXPECT_EQ(listed, keys);
  EXPECT_EQ(doc->ChildText("Quiet"), "false");
  // The checksum must cover the body as sent, after escaping. The payload hash below covers the
  // same bytes, this time as SHA-256 in hex.
  EXPECT_EQ(HeaderOf(*r, "Content-MD5"), Md5Base64(r->http.body));
  EXPECT_EQ(HeaderOf(*r, "Content-Type"), "application/xml");
  EXPECT_EQ(r->payloadHash, Sha256Hex(*r->ownedBody));
  // The body outlives copies of the request.
  S3Request copy = *r;
  // Assigning over r gives up its hold on the old body. The body in the copy is just a view, so it
  // stays valid because the copy's ownedBody keeps the bytes alive.
  r = BuildListBuckets(kEp);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(copy.http.body.data()), copy.http.body.size()),
      *copy.ownedBody);
}

TEST(RequestsTest, CreateBucketNamesTheLocationExceptForTheDefaultRegion) {
  auto r = BuildCreateBucket(kEp, "bkt", "eu-west-1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->http.method, "PUT");
  auto doc = ParseXml(*r->ownedBody);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->ChildText("LocationConstraint"), "eu-west-1");
  // For the default region, and for an empty one, no XML is sent at all: the body is empty and the
  // payload hash is the one for no bytes.
  for (const char* region : {"us-east-1", ""}) {
    auto plain = BuildCreateBucket(kEp, "bkt", region);
    ASSERT_TRUE(plain.ok());
    EXPECT_TRUE(plain->http.body.empty()) << region;
    EXPECT_EQ(plain->payloadHash, kEmptySha256);
  }
}

TEST(RequestsTest, EmptyNamesAreRefusedBeforeAnyRequest) {
  const std::vector<std::uint8_t> data = {1};
  // Bucket and key are left empty in separate rows, with the other name valid, so that each check
  // is reached on its own. The empty token in the last row is not at fault, as it just asks for
  // the first page.
  platform::Result<S3Request> refused[] = {
      BuildGetBucketLocation(kEp, ""),
      BuildCreateBucket(kEp, "", "r"),
      BuildDeleteBucket(kEp, ""),
      BuildPutObject(kEp, "", "k", data, "m"),
      BuildPutObject(kEp, "b", "", data, "m"),
      BuildGetObject(kEp, "b", ""),
      BuildHeadObject(kEp, "", "k"),
      BuildDeleteObject(kEp, "b", ""),
      BuildDeleteObjects(kEp, "", {"k"}),
      BuildListObjectsV2(kEp, "", ""),
  };
  // The builders report the problem as an error result, so a caller must test ok() before it uses
  // the request.
  for (const auto& r : refused) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Code().String(), "InvalidParameter");
  }
}

}  // namespace
}  // namespace tessaline::providers::s3
