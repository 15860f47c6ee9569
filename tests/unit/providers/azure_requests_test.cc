// The Azure Blob client without a network: Shared Key canonicalisation
// against the examples of Azure's documentation, the account-key decoding
// with the error offsets of Azure's Go client, the request builders and the
// error texts and retry verdicts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/providers/azure/blob_client.h"
#include "src/providers/azure/errors.h"
#include "src/providers/azure/requests.h"
#include "src/providers/azure/shared_key.h"

namespace tessaline::providers::azure {
namespace {

std::string HeaderOf(const http::Request& r, std::string_view name) {
  const std::string* v = http::FindHeader(r.headers, name);
  return v == nullptr ? "<none>" : *v;
}

// The canonicalised resources of the "Authorize with Shared Key" page.
TEST(SharedKeyTest, CanonicalizedResourceAsDocumented) {
  // The pairs go in with restype before comp and come out sorted by name, each on its own line.
  // The newline stands before each parameter, so the text has none at its end.
  EXPECT_EQ(CanonicalizedResource("myaccount", "/mycontainer",
                                  {{"restype", "container"}, {"comp", "metadata"}}),
            "/myaccount/mycontainer\ncomp:metadata\nrestype:container");
  // Repeated names: one line, values sorted and joined.
  EXPECT_EQ(CanonicalizedResource("myaccount", "/mycontainer",
                                  {{"restype", "container"},
                                   {"comp", "list"},
                                   {"include", "snapshots"},
                                   {"include", "metadata"},
                                   {"include", "uncommittedblobs"}}),
            "/myaccount/mycontainer\ncomp:list\ninclude:metadata,snapshots,uncommittedblobs\n"
            "restype:container");
  // With no query the resource stops after the path, without a trailing newline.
  EXPECT_EQ(CanonicalizedResource("myaccount", "/mycontainer/myblob", {}),
            "/myaccount/mycontainer/myblob");
  // The account root, and names in lower case.
  EXPECT_EQ(CanonicalizedResource("myaccount", "", {{"COMP", "list"}}), "/myaccount/\ncomp:list");
  // Path-style (an emulator): the path on the wire already names the account.
  EXPECT_EQ(CanonicalizedResource("acct", "/acct/c/b%20x", {}), "/acct/acct/c/b%20x");
}

// The documented string to sign of a Get Container Metadata request.
TEST(SharedKeyTest, StringToSignAsDocumented) {
  http::Request r;
  r.method = "GET";
  // The version header is listed before the date on purpose: the expected text has them sorted by
  // name. The twelve newlines after GET end the method line and eleven standard header lines, all
  // empty here, since x-ms-date carries the date.
  r.headers = {{"x-ms-version", "2015-02-21"}, {"x-ms-date", "Fri, 26 Jun 2015 23:39:12 GMT"}};
  EXPECT_EQ(StringToSign(r, "myaccount", "/mycontainer",
                         {{"restype", "container"}, {"comp", "metadata"}, {"timeout", "20"}}),
            "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Fri, 26 Jun 2015 23:39:12 GMT\n"
            "x-ms-version:2015-02-21\n/myaccount/mycontainer\ncomp:metadata\nrestype:container\n"
            "timeout:20");
}

TEST(SharedKeyTest, StringToSignOfAnUpload) {
  const std::string body = "hello";
  http::Request r;
  r.method = "PUT";
  // The request only views these bytes, so `body` has to stay alive and unchanged until the last
  // StringToSign that reads them.
  r.body = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // The mixed-case name and the padded value check normalisation: X-Ms-Meta-Md5chksum must be
  // signed in lower case, with its value trimmed, and sorted among the x-ms- headers by that form.
  // Content-MD5 lacks the prefix, so it fills its fixed line instead of joining that list.
  r.headers = {{"x-ms-version", "2021-08-06"},
               {"X-Ms-Meta-Md5chksum", " XUFAKrxLKna5cZ2REBfFkg== "},
               {"Content-MD5", "XUFAKrxLKna5cZ2REBfFkg=="},
               {"x-ms-blob-type", "BlockBlob"},
               {"x-ms-date", "Tue, 15 Dec 2026 12:58:53 GMT"}};
  // No Content-Length header is set, so the 5 on the fourth line comes from the size of the body,
  // "hello".
  EXPECT_EQ(
      StringToSign(r, "acct", "/acct/c/b", {}),
      "PUT\n\n\n5\nXUFAKrxLKna5cZ2REBfFkg==\n\n\n\n\n\n\n\n"
      "x-ms-blob-type:BlockBlob\nx-ms-date:Tue, 15 Dec 2026 12:58:53 GMT\n"
      "x-ms-meta-md5chksum:XUFAKrxLKna5cZ2REBfFkg==\nx-ms-version:2021-08-06\n/acct/acct/c/b");
  // An empty body leaves Content-Length empty.
  r.body = {};
  // The length line must be blank, not "0": PUT, two blank lines, the blank length, then the
  // digest, which makes four newlines before "XUFA".
  EXPECT_TRUE(StringToSign(r, "acct", "/acct/c/b", {}).starts_with("PUT\n\n\n\nXUFA"));
}

TEST(SharedKeyTest, SignatureIsBase64HmacSha256) {
  // RFC 4231, test case 2.
  const std::string key = "Jefe";
  // SignText takes the key as raw bytes, not as base64 text; decoding an account key is a separate
  // step, done by DecodeAccountKey.
  EXPECT_EQ(
      SignText(std::vector<std::uint8_t>(key.begin(), key.end()), "what do ya want for nothing?"),
      "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM=");
  EXPECT_EQ(HttpDate(std::chrono::system_clock::from_time_t(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HttpDate(std::chrono::system_clock::from_time_t(1797339533)),
            "Tue, 15 Dec 2026 12:58:53 GMT");
}

// Where decoding breaks, as Go's encoding/base64 reports it.
TEST(SharedKeyTest, AccountKeyDecoding) {
  // `badAt` picks the branch in the loop: below zero, `decoded` is compared; otherwise only the
  // error is, and `decoded` is ignored. Offsets count from zero.
  struct Case {
    std::string key;
    std::string decoded;  // when it decodes
    int badAt;            // -1 when it decodes
  };
  // CR and LF are skipped, but a space is an error at its own position. The offset depends on the
  // kind of fault: '-' in "not-base64!" is byte 3; "abc" ends inside a group of four and reports
  // the group's start, 0; "YWJjZA=" lacks its second '=' and reports the input's length, 7;
  // "YQ==YQ==" goes on after its padding, so the first extra byte, 4, is named.
  const Case cases[] = {
      {"YWJjZA==", "abcd", -1},
      {"YWJjZGU=", "abcde", -1},
      {"YWJj\r\nZGVm\n", "abcdef", -1},
      {"", "", -1},
      {"not-base64!", "", 3},
      {"abc", "", 0},
      {"YWJjZA=", "", 7},
      {"ab=c", "", 2},
      {"=AAA", "", 0},
      {"YQ==YQ==", "", 4},
      {"YWJj ZA==", "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = DecodeAccountKey(c.key);
    if (c.badAt < 0) {
      ASSERT_TRUE(r.ok()) << r.error().Error();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Error(),
                "decode account key: illegal base64 data at input byte " + std::to_string(c.badAt));
    }
  }
}

TEST(AzureEndpointTest, OnlyTheAccountNameChoosesTheEndpoint) {
  auto pub = EndpointFor(kPublicEndpointTemplate, "acct1");
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(pub->origin, "https://acct1.blob.core.windows.net");
  EXPECT_EQ(pub->basePath, "");
  // The placeholder may stand in the path as well as in the host. The template's trailing slash is
  // dropped, giving "/acct1", so that builders can append "/container" without doubling it.
  auto emulator = EndpointFor("http://127.0.0.1:10000/{account}/", "acct1");
  ASSERT_TRUE(emulator.ok());
  EXPECT_EQ(emulator->origin, "http://127.0.0.1:10000");
  EXPECT_EQ(emulator->basePath, "/acct1");
  // Refused in turn: a scheme other than http or https, no scheme at all, and a template with a
  // query.
  for (const char* bad : {"ftp://{account}.example", "{account}", "https://x/{account}?a=b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(EndpointFor(bad, "acct1").ok());
  }
}

// Storage-account names meet the endpoint only in the form Azure gives them:
// anything else would move the signed requests to another host or path.
TEST(AzureEndpointTest, OnlyAzuresFormOfAccountNames) {
  // Valid names are 3 to 24 lower-case ASCII letters and digits, with the lengths 2, 3, 24 and 25
  // tried on both sides of the limits. `name` is a std::string so that the case with an embedded
  // NUL keeps its 8 bytes; as a C string it would shrink to "acct", which is valid.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"abc", true},
      {"devstoreaccount1", true},
      {"0123456789abcdefghijklmn", true},  // 24
      {"ab", false},
      {"0123456789abcdefghijklmno", false},  // 25
      {"", false},
      {"Acct1", false},
      {"acct-1", false},
      {"acct_1", false},
      {"attacker.example#", false},
      {"attacker.example", false},
      {"a/b", false},
      {"user@evil", false},
      {"acct:1", false},
      {"acct1?x", false},
      {"acct 1", false},
      {"acct1\n", false},
      {std::string("acct\0one", 8), false},
      {"\xc3\xa9tude", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidStorageAccountName(c.name), c.valid);
    // One template puts the account in the host, the other in the path; the name check has to hold
    // for both.
    for (const char* urlTemplate :
         {kPublicEndpointTemplate.data(), "http://127.0.0.1:10000/{account}"}) {
      auto ep = EndpointFor(urlTemplate, c.name);
      EXPECT_EQ(ep.ok(), c.valid);
      if (!c.valid) {
        ASSERT_FALSE(ep.ok());
        // The prefix proves that the name check refused it, not some later failure to parse the
        // resulting URL.
        EXPECT_TRUE(ep.error().Error().starts_with("azblob: invalid storage account name "))
            << ep.error().Error();
      }
    }
  }
  // The constructor refuses it before any request exists.
  EXPECT_FALSE(BlobClient::New("attacker.example#", "a2V5a2V5a2V5a2V5").ok());
  // The key is the same as in the refused call, so the name alone makes the difference.
  EXPECT_TRUE(BlobClient::New("acct1", "a2V5a2V5a2V5a2V5").ok());
}

TEST(AzureRequestsTest, BuildersOnAPathStyleEndpoint) {
  const Endpoint ep{"http://127.0.0.1:10000", "/acct"};
  const std::string body = "abc";
  const auto data = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());

  // The slash in a blob name stays a separator, while space, '+' and '%' become %20, %2B and %25.
  // `escapedPath` must carry the same escaping as the URL, because it is the path that gets
  // signed.
  auto put = BuildPutBlob(ep, "c1", "dir/a b+%.bin", data, "kAFQmDzST7DWlj99KOF/cg==");
  ASSERT_TRUE(put.ok());
  EXPECT_EQ(put->http.method, "PUT");
  EXPECT_EQ(put->http.url, "http://127.0.0.1:10000/acct/c1/dir/a%20b%2B%25.bin");
  EXPECT_EQ(put->escapedPath, "/acct/c1/dir/a%20b%2B%25.bin");
  EXPECT_EQ(HeaderOf(put->http, "x-ms-blob-type"), "BlockBlob");
  // The one digest argument is sent twice: as metadata stored with the blob and as Content-MD5 for
  // the upload itself.
  EXPECT_EQ(HeaderOf(put->http, "x-ms-meta-md5chksum"), "kAFQmDzST7DWlj99KOF/cg==");
  EXPECT_EQ(HeaderOf(put->http, "Content-MD5"), "kAFQmDzST7DWlj99KOF/cg==");
  EXPECT_EQ(HeaderOf(put->http, "x-ms-version"), std::string(kServiceVersion));
  EXPECT_EQ(HeaderOf(put->http, "Content-Type"), "<none>");
  EXPECT_EQ(put->http.body.data(), data.data());  // the caller's bytes, not a copy

  // The URL holds the escaped values (%2C, %2F), whereas `query` keeps them plain, as the
  // canonicalised resource below needs them: "next%2Fmarker" on the wire is signed as
  // "next/marker". Signing the escaped form would give another signature.
  auto list = BuildListBlobs(ep, "c1", "next/marker", 2);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->http.url,
            "http://127.0.0.1:10000/acct/c1?restype=container&comp=list&include=snapshots%2C"
            "versions&marker=next%2Fmarker&maxresults=2");
  EXPECT_EQ(CanonicalizedResource("acct", list->escapedPath, list->query),
            "/acct/acct/c1\ncomp:list\ninclude:snapshots,versions\nmarker:next/marker\n"
            "maxresults:2\nrestype:container");

  // An empty marker and a maximum of 0 mean "not given", and both parameters are left out. The
  // slash after the account stays, as this request addresses the account root.
  auto containers = BuildListContainers(ep, "", 0);
  ASSERT_TRUE(containers.ok());
  EXPECT_EQ(containers->http.url, "http://127.0.0.1:10000/acct/?comp=list");

  for (auto [r, method] : std::vector<std::pair<platform::Result<BlobRequest>, const char*>>{
           {BuildGetBlob(ep, "c1", "k"), "GET"},
           {BuildGetBlobProperties(ep, "c1", "k"), "HEAD"},
           {BuildDeleteBlob(ep, "c1", "k"), "DELETE"}}) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->http.method, method);
    EXPECT_EQ(r->http.url, "http://127.0.0.1:10000/acct/c1/k");
    EXPECT_TRUE(r->query.empty());
  }
}

// An empty name would make a blob request address the container.
TEST(AzureRequestsTest, EmptyNamesAreRefused) {
  // Both the container and the blob name are checked, and the refusal comes from the builder, so
  // no request exists to be signed or sent.
  const Endpoint ep{"https://a.blob.core.windows.net", ""};
  EXPECT_FALSE(BuildDeleteBlob(ep, "c", "").ok());
  EXPECT_FALSE(BuildDeleteBlob(ep, "", "k").ok());
  EXPECT_FALSE(BuildGetBlob(ep, "c", "").ok());
  EXPECT_FALSE(BuildPutBlob(ep, "c", "", {}, "x").ok());
  EXPECT_FALSE(BuildListBlobs(ep, "", "", 0).ok());
}

// An attempt whose response head arrived in full. `failure` keeps its default; a test that wants a
// connection broken after the head sets it afterwards.
http::Attempt Answer(long status, std::vector<http::Header> headers = {}, std::string body = "") {
  http::Attempt a;
  a.headComplete = true;
  a.head.status = status;
  a.head.headers = std::move(headers);
  a.errorBody = std::move(body);
  return a;
}

TEST(AzureErrorsTest, WhatIsRetried) {
  struct Case {
    long status;
    http::Verdict verdict;
  };
  // 429 has a verdict of its own, apart from the plain retry of 408. Not every 5xx is retried: 501
  // is final.
  const Case cases[] = {{200, http::Verdict::kFinal}, {201, http::Verdict::kFinal},
                        {400, http::Verdict::kFinal}, {403, http::Verdict::kFinal},
                        {404, http::Verdict::kFinal}, {409, http::Verdict::kFinal},
                        {408, http::Verdict::kRetry}, {429, http::Verdict::kRetryThrottled},
                        {500, http::Verdict::kRetry}, {502, http::Verdict::kRetry},
                        {503, http::Verdict::kRetry}, {504, http::Verdict::kRetry},
                        {501, http::Verdict::kFinal}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(Classify(Answer(c.status)), c.verdict);
  }
  // No head arrived in these two attempts, so the kind of failure decides instead of a status.
  http::Attempt refused;
  refused.failure = http::Failure::kConnect;
  EXPECT_EQ(Classify(refused), http::Verdict::kRetry);
  http::Attempt broken;
  broken.failure = http::Failure::kConnection;
  EXPECT_EQ(Classify(broken), http::Verdict::kRetry);
  // The same kConnection failure as above, but after a complete 200 head: the verdict turns from
  // retry to final.
  http::Attempt cutBody = Answer(200);
  cutBody.failure = http::Failure::kConnection;
  EXPECT_EQ(Classify(cutBody), http::Verdict::kFinal);
  // These failures are final even though no answer came, unlike a refused or broken connection.
  for (http::Failure f : {http::Failure::kCanceled, http::Failure::kDeadline,
                          http::Failure::kResolve, http::Failure::kTls}) {
    http::Attempt a;
    a.failure = f;
    EXPECT_EQ(Classify(a), http::Verdict::kFinal) << http::FailureName(f);
  }
}

TEST(AzureErrorsTest, ErrorTexts) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>BlobNotFound</Code>"
      "<Message>The specified blob does not exist.</Message></Error>";
  http::Exchange x;
  x.last = Answer(404, {}, body);  // the code from the body
  // The query is cut from the URL in the message: "?x=1" goes in, and the expected text ends the
  // address at "/c/k".
  platform::ErrorT err = ExchangeError(x, "DELETE", "https://a.blob.core.windows.net/c/k?x=1");
  const std::string sep(80, '-');
  EXPECT_EQ(err.Error(), "DELETE https://a.blob.core.windows.net/c/k\n" + sep +
                             "\nRESPONSE 404: 404 Not Found\nERROR CODE: BlobNotFound\n" + sep +
                             "\n" + body + "\n" + sep + "\n");
  // The code is read back from the error value alone, so callers can branch on it without the
  // exchange or the message text.
  EXPECT_EQ(StorageErrorCode(err), "BlobNotFound");
  EXPECT_FALSE(IsAuthenticationError(err));

  // The header's code wins; a body-less answer says so.
  x.last = Answer(403, {{"x-ms-error-code", "AuthorizationFailure"}});
  // An answer to HEAD carries no body, so the header is the only place the code can come from.
  err = ExchangeError(x, "HEAD", "http://h/a/c/k");
  EXPECT_NE(err.Error().find("ERROR CODE: AuthorizationFailure\n" + sep +
                             "\nResponse contained no body\n"),
            std::string::npos)
      << err.Error();
  // Both 403 codes, AuthorizationFailure here and AuthenticationFailed below, count as
  // authentication errors; the 404 above does not.
  EXPECT_TRUE(IsAuthenticationError(err));
  x.last = Answer(403, {{"x-ms-error-code", "AuthenticationFailed"}});
  EXPECT_TRUE(IsAuthenticationError(ExchangeError(x, "GET", "http://h/")));
  // Neither a header nor a body names a code, so the text says so in place of the "ERROR CODE:"
  // line.
  x.last = Answer(500);
  EXPECT_NE(ExchangeError(x, "GET", "http://h/").Error().find("ERROR CODE UNAVAILABLE"),
            std::string::npos);

  // No response at all: the message is the method written as "Get", the quoted URL and the
  // transport's own text, without the RESPONSE block, and the store code is empty.
  http::Exchange dead;
  dead.last.failure = http::Failure::kConnect;
  dead.last.failureText = "Failed to connect to 127.0.0.1 port 1: Connection refused";
  EXPECT_EQ(ExchangeError(dead, "GET", "http://127.0.0.1:1/a/").Error(),
            "Get \"http://127.0.0.1:1/a/\": Failed to connect to 127.0.0.1 port 1: Connection "
            "refused");
  EXPECT_EQ(StorageErrorCode(ExchangeError(dead, "GET", "http://127.0.0.1:1/a/")), "");
  // `stoppedBy` outranks the last attempt: `last.failure` is still kConnect, yet the deadline is
  // what gets reported, without method or URL.
  dead.stoppedBy = http::Failure::kDeadline;
  EXPECT_EQ(ExchangeError(dead, "GET", "u").Error(), "context deadline exceeded");
  // Cleared so that the cancellation has to be found in the last attempt itself; either field is
  // enough to give a context error.
  dead.stoppedBy = http::Failure::kNone;
  dead.last.failure = http::Failure::kCanceled;
  EXPECT_EQ(ExchangeError(dead, "GET", "u").Error(), "context canceled");
}

}  // namespace
}  // namespace tessaline::providers::azure
