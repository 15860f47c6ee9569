// What is particular to the S3 provider, against the real store (versitygw,
// which checks every Signature V4 and Content-MD5), with the fault proxy for
// the answers the store cannot give. What every store does alike (round
// trips, checksum refusal, download rules, deletes, listing, validation,
// retries) is in store_contract_test.cc.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/buffer_pool.h"
#include "src/platform/channel.h"
#include "src/platform/error_codes.h"
#include "src/providers/s3/errors.h"
#include "src/providers/s3/requests.h"
#include "src/providers/s3/s3_connecter.h"
#include "src/providers/s3/s3_object.h"
#include "tests/integration/providers/s3_env.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::providers::s3 {
namespace {

namespace codes = platform::codes;
using namespace std::chrono_literals;
using platform::Context;
using platform::kUnbounded;
using providers::testing::LogCapture;
using providers::testing::Pattern;
using providers::testing::S3Peer;
using providers::testing::UniqueName;
using tessaline::testing::HttpAnswer;
using tessaline::testing::S3ErrorAnswer;
using tessaline::testing::TcpProxy;

// The account id given to the object client's per-object calls. No test here compares a result
// with its value.
constexpr CloudAccountIDT kAccount = 7;

// One bucket of its own per test, on the account object and a connector.
class S3ProviderTest : public ::testing::Test {
 protected:
  // The order matters. The peer is loaded first because all later steps read it, and the bucket
  // name is set before Connector() runs, because the connector is built with it.
  void SetUp() override {
    peer_ = S3Peer::Load();
    // GTEST_SKIP returns from SetUp at once, so object_ and connector_ stay null and the test body
    // does not run.
    if (!peer_) GTEST_SKIP() << "S3 peer not running (tests/peers/s3.sh start)";
    const Credentials creds = peer_->Creds();
    auto object = S3Object::Initialize(peer_->endpoint, peer_->region, &creds, ProviderDeps{});
    ASSERT_TRUE(object.ok()) << object.error().Error();
    object_ = *object;
    bucket_ = UniqueName("tb");
    platform::Status created = object_->CreateBucket(ctx_, bucket_, peer_->region);
    ASSERT_TRUE(created.ok()) << created.error().Error();
    connector_ = Connector(peer_->endpoint);
    // Object calls on object_ find their connector by bucket name. Without this entry Put() would
    // fail the way BucketWithoutConnectorFailsWithoutARequest expects.
    object_->AddConnector(bucket_, connector_);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp was skipped or stopped at a failed ASSERT, so
    // either pointer can be null here.
    if (!object_ || !connector_) return;
    // Empty and remove the bucket.
    auto queue = std::make_shared<ObjectQueue>(kUnbounded);
    // S3 refuses to delete a bucket that still holds objects, so they go first. The listing fills
    // the queue before this thread takes anything out, which works because the queue is unbounded.
    if (connector_->ListObjects(ctx_, bucket_, *queue).ok()) {
      std::vector<std::string> keys;
      while (auto info = queue->TryRecv()) keys.push_back(info->Key);
      (void)connector_->DeleteObjects(ctx_, bucket_, keys);
    }
    (void)object_->DeleteBuckets(ctx_, bucket_);
  }

  // Builds a connector for the fixture's bucket at the given endpoint, which may be a proxy, with
  // the peer's own keys unless others are passed. A failure is recorded with EXPECT, since ASSERT
  // cannot be used in a function that returns a value, and the caller then gets null.
  std::shared_ptr<S3Connecter> Connector(const std::string& endpoint,
                                         std::optional<Credentials> creds = std::nullopt) {
    const Credentials c = creds.value_or(peer_->Creds());
    auto connector = S3Connecter::InitializeS3Connector(endpoint, peer_->region, bucket_, &c, {});
    EXPECT_TRUE(connector.ok());
    return connector.ok() ? *connector : nullptr;
  }

  // Uploads through the account object, so the bucket map is used as well. A failed ASSERT leaves
  // only this helper; the calling test is marked failed but runs on.
  void Put(const std::string& key, const std::vector<std::uint8_t>& data) {
    platform::Status s = object_->PutObject(ctx_, kAccount, bucket_, key, data);
    ASSERT_TRUE(s.ok()) << key << ": " << s.error().Error();
  }

  Context ctx_;
  // Empty when the peer is not running; the tests dereference it unchecked because SetUp has
  // skipped them in that case.
  std::optional<S3Peer> peer_;
  std::shared_ptr<S3Object> object_;
  // Goes straight to the peer. Tests that put a proxy in between build a second connector and can
  // use this one to look at the store itself.
  std::shared_ptr<S3Connecter> connector_;
  std::string bucket_;
};

TEST_F(S3ProviderTest, EmptyBatchDeleteMakesNoRequest) {
  // The proxy leads to the real peer, so a request made by mistake would get through and be
  // counted instead of just failing.
  TcpProxy proxy("127.0.0.1", peer_->port);
  auto connector = Connector(proxy.Url());
  EXPECT_TRUE(connector->DeleteObjects(ctx_, bucket_, {}).ok());
  // The variant with a time limit has to give the same result, even with a limit of 1 ms.
  EXPECT_TRUE(connector->DeleteObjectsWithTimeOut(Context().WithCancel(), 1ms, bucket_, {}).ok());
  EXPECT_EQ(proxy.Accepts(), 0);
}

TEST_F(S3ProviderTest, ListingFollowsContinuationTokens) {
  // No peer port is given, as the answers of this test all come from the script.
  TcpProxy proxy("127.0.0.1", 0);
  auto page = [](const std::string& contents, const std::string& tail) {
    return HttpAnswer(200, {{"Content-Type", "application/xml"}},
                      "<ListBucketResult>" + contents + tail + "</ListBucketResult>");
  };
  // The two pages are served in order. Object b has no LastModified, to cover a missing date, and
  // the token holds three characters that must be escaped in a query.
  proxy.Script({
      TcpProxy::Canned(page("<Contents><Key>a</Key><Size>1</Size>"
                            "<LastModified>2024-03-01T10:00:00.500Z</LastModified></Contents>"
                            "<Contents><Key>b</Key><Size>2</Size></Contents>",
                            "<IsTruncated>true</IsTruncated>"
                            "<NextContinuationToken>t/1+=</NextContinuationToken>")),
      TcpProxy::Canned(page("<Contents><Key>c</Key><Size>3</Size></Contents>",
                            "<IsTruncated>false</IsTruncated>")),
  });
  auto connector = Connector(proxy.Url());
  auto queue = std::make_shared<ObjectQueue>(kUnbounded);
  // The bucket named in the call is the one requested: the connector was built for bucket_, yet
  // the request lines checked below ask for bkt.
  ASSERT_TRUE(connector->ListObjects(ctx_, "bkt", *queue).ok());
  std::vector<ObjectInfo> got;
  while (auto info = queue->TryRecv()) got.push_back(*info);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Key, "a");
  EXPECT_EQ(got[1].Key, "b");
  EXPECT_EQ(got[2].Key, "c");
  EXPECT_EQ(got[2].Size, 3);
  // The fraction of the timestamp has to survive: 10:00:00.500Z becomes 10 h plus 500 ms after
  // midnight UTC.
  EXPECT_EQ(got[0].LastModified,
            std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) + 10h + 500ms);
  // A missing date yields the default time point and does not fail the listing.
  EXPECT_EQ(got[1].LastModified, std::chrono::system_clock::time_point());
  const auto requests = proxy.CannedRequests();
  ASSERT_EQ(requests.size(), 2u);
  // Matching up to the protocol version shows that nothing follows list-type, so the first request
  // carries no token.
  EXPECT_NE(requests[0].find("GET /bkt?list-type=2 HTTP/1.1"), std::string::npos) << requests[0];
  // In the token t/1+= the slash becomes %2F, the plus %2B and the equals sign %3D. A bare plus
  // could be read as a space by the receiver.
  EXPECT_NE(requests[1].find("GET /bkt?list-type=2&continuation-token=t%2F1%2B%3D HTTP/1.1"),
            std::string::npos)
      << requests[1];
}

// The page claims to be truncated but has neither objects nor a token to go on with. The listing
// must end there with success, after one connection, and not ask again.
TEST_F(S3ProviderTest, EmptyFirstPageEndsTheListing) {
  TcpProxy proxy("127.0.0.1", 0);
  proxy.Script({TcpProxy::Canned(HttpAnswer(
      200, {}, "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"))});
  auto connector = Connector(proxy.Url());
  auto queue = std::make_shared<ObjectQueue>(kUnbounded);
  ASSERT_TRUE(connector->ListObjects(ctx_, "bkt", *queue).ok());
  EXPECT_EQ(queue->Len(), 0u);
  EXPECT_EQ(proxy.Accepts(), 1);
}

TEST_F(S3ProviderTest, AccountOperations) {
  auto buckets = connector_->ListBuckets(ctx_);
  ASSERT_TRUE(buckets.ok());
  // Other tests may create buckets in the same store at the same time, so the test looks for its
  // own name and does not compare the whole list.
  EXPECT_NE(std::find(buckets->begin(), buckets->end(), bucket_), buckets->end());

  const std::string extra = UniqueName("tx");
  ASSERT_TRUE(connector_->CreateBucket(ctx_, extra, peer_->region).ok());
  // The bucket was made through the connector and is made again through the account object. Both
  // use the same keys, hence the "owned by you" form of the conflict.
  auto again = object_->CreateBucket(ctx_, extra, peer_->region);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(StoreErrorCode(again.error()), "BucketAlreadyOwnedByYou");
  ASSERT_TRUE(connector_->DeleteBuckets(ctx_, extra).ok());
  auto gone = object_->DeleteBuckets(ctx_, extra);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(StoreErrorCode(gone.error()), "NoSuchBucket");
  // A name the store refuses still gets a correctly signed request.
  auto bad = object_->CreateBucket(ctx_, "Bad Name!", peer_->region);
  ASSERT_FALSE(bad.ok());
  // The space and the exclamation mark must be escaped alike in the path that is sent and the path
  // that is signed; otherwise the store would answer SignatureDoesNotMatch.
  EXPECT_EQ(StoreErrorCode(bad.error()), "InvalidBucketName");
}

TEST_F(S3ProviderTest, CompletionLinesCarryTheRequestIdAndTime) {
  LogCapture log;
  const std::string key = UniqueName("hook");
  Put(key, Pattern(10, 1));
  ASSERT_TRUE(object_->GetObject(ctx_, kAccount, bucket_, 10, key, "c").ok());
  ASSERT_TRUE(object_->DeleteObject(ctx_, kAccount, bucket_, key).ok());
  ASSERT_TRUE(object_->Ping(ctx_).ok());
  // These are the names in the log, not those of the calls: PutObject is logged as UploadObject
  // and GetObject as DownloadObject.
  for (const char* name : {"UploadObject", "DownloadObject", "DeleteObject", "Ping"}) {
    bool found = false;
    for (const std::string& line : log.Lines()) {
      const std::string prefix = std::string("msg=\"") + name + " request ";
      const std::size_t at = line.find(prefix);
      if (at == std::string::npos) continue;
      // "<name> request <id> took <duration> to complete", with a real id.
      const std::size_t took = line.find(" took ", at);
      ASSERT_NE(took, std::string::npos) << line;
      // The prefix ends in a space and " took " starts with one. With an empty id, took equals at
      // + prefix.size(); an id of 8 characters puts it 8 further on.
      EXPECT_GT(took, at + prefix.size()) << "no request id: " << line;
      EXPECT_NE(line.find(" to complete\"", took), std::string::npos) << line;
      // There is no break here, so each matching line is checked, not just the first.
      found = true;
    }
    EXPECT_TRUE(found) << name << "\n" << log.Dump();
  }
  // The doubled backslash matches a backslash and an n: the message contains a line break, which
  // the logger escapes.
  EXPECT_TRUE(log.Has("PutObject Bucket=" + bucket_ + "\\n"));
  EXPECT_TRUE(log.Has("GetObject ObjectID= " + key + "\\n"));
  EXPECT_TRUE(log.Has("Chunk downloaded with count 10 and hash " + Md5Base64(Pattern(10, 1))));
}

TEST_F(S3ProviderTest, WrongSecretIsRefusedByTheStore) {
  Credentials wrong = peer_->Creds();
  // Only the secret is changed. The key id stays valid, so the store knows the account and refuses
  // the signature.
  wrong.SecretKey += "x";
  auto connector = Connector(peer_->endpoint, wrong);
  LogCapture log;
  platform::Status s = connector->UploadObject(ctx_, bucket_, "k", Pattern(10, 1));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(StoreErrorCode(s.error()), "SignatureDoesNotMatch");
  EXPECT_TRUE(log.Has("S3 error while upload, SignatureDoesNotMatch")) << log.Dump();
  // Checked before the ping below, so it covers the lines logged by the refused upload.
  EXPECT_FALSE(log.Has(wrong.SecretKey));
  auto ping = connector->Ping(ctx_);
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(StoreErrorCode(ping.error()), "SignatureDoesNotMatch");
}

TEST_F(S3ProviderTest, DamagedBodyIsRefusedAndNotRetried) {
  TcpProxy proxy("127.0.0.1", peer_->port);
  // The body is changed on its way, after the client has computed its Content-MD5, so the store
  // sees a digest that does not fit the bytes.
  proxy.Script({TcpProxy::CorruptBody()});
  auto connector = Connector(proxy.Url());
  const std::string key = UniqueName("damaged");
  platform::Status s = connector->UploadObject(ctx_, bucket_, key, Pattern(70000, 5));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(StoreErrorCode(s.error()), "BadDigest") << s.error().Error();
  EXPECT_EQ(proxy.Accepts(), 1);
  // Asked past the proxy, at the store itself: the refused upload must not have left an object
  // behind.
  EXPECT_EQ(connector_->IsObjectExists(ctx_, bucket_, key).text, "NotFound");
}

// Each row gives one raw answer and the size the caller expects. If 4096 bytes are announced and
// 4000 arrive, the download fails, and the message names the 4000 received, not the 4096. If 4000
// are announced and 4005 sent, the first 4000 are taken and the rest ignored. Without a length
// header the received size is reported as 0, although 4000 bytes follow.
TEST_F(S3ProviderTest, CannedAnswersTheStoreCannotGive) {
  const std::string body(4000, 'x');
  struct Case {
    const char* name;
    std::string answer;
    // The object size passed to DownloadObject.
    std::uint64_t expected;
    bool ok;
    const char* message;  // the error, or the checksum on success
    // Buffer size on success; not looked at for rows that fail.
    std::size_t bytes;
  };
  const Case cases[] = {
      {"metadata header in capitals", HttpAnswer(200, {{"X-AMZ-META-MD5CHKSUM", "abc=="}}, body),
       4000, true, "abc==", 4000},
      {"metadata header in mixed case", HttpAnswer(200, {{"x-Amz-Meta-Md5ChkSum", "def=="}}, body),
       4000, true, "def==", 4000},
      {"no checksum metadata", HttpAnswer(200, {{"x-amz-meta-other", "1"}}, body), 4000, false,
       "Error fetching the object with key [ k ] from cloud store", 0},
      {"announces more than it sends", HttpAnswer(200, {{"x-amz-meta-md5chksum", "m"}}, body, 4096),
       4000, false, "Size does not match for chunkid c with requested 4000 and received 4000", 0},
      {"sends more than it announces",
       HttpAnswer(200, {{"x-amz-meta-md5chksum", "m"}}, body + "extra", 4000), 4000, true, "m",
       4000},
      {"no length at all",
       "HTTP/1.1 200 OK\r\nx-amz-meta-md5chksum: m\r\nConnection: close\r\n\r\n" + body, 1, false,
       "Size of Object in cloud store does not match for chunkid c, key k with requested 1 and "
       "received 0",
       0},
      {"empty object expected empty", HttpAnswer(200, {{"x-amz-meta-md5chksum", "e"}}, ""), 0, true,
       "e", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new proxy for each row, so that the connection count at the end belongs to this row alone.
    TcpProxy proxy("127.0.0.1", 0);
    proxy.Script({TcpProxy::Canned(c.answer)});
    auto connector = Connector(proxy.Url());
    auto r = connector->DownloadObject(ctx_, "bkt", "k", "c", c.expected);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Error());
    if (c.ok) {
      EXPECT_EQ(r->checksum, c.message);
      EXPECT_EQ(r->buffer.size(), c.bytes);
    } else {
      EXPECT_EQ(r.error().Error(), c.message);
    }
    // None of these answers is retried.
    EXPECT_EQ(proxy.Accepts(), 1);
  }
}

TEST_F(S3ProviderTest, ValidateBucketAgainstTheRealStore) {
  auto valid = object_->ValidateBucketWithTimeOut(ctx_, 10s, bucket_, peer_->region);
  ASSERT_TRUE(valid.ok()) << valid.error().Error();
  EXPECT_TRUE(*valid);
  // The connector answers with a plain bool, where the account object returns a Result that can
  // also carry an error.
  EXPECT_TRUE(connector_->ValidateBucket(ctx_, bucket_, peer_->region));

  std::string upper = bucket_;
  // Changes just the case of the first letter, so the lookup must compare names exactly to miss
  // it.
  upper[0] = 'T';
  auto notFound = object_->ValidateBucket(ctx_, upper, peer_->region);
  ASSERT_FALSE(notFound.ok());
  EXPECT_TRUE(notFound.error().Is(codes::ErrInvalidCloudStorageResrcName));
  EXPECT_EQ(notFound.error().Message(), "Bucket is not found");
  ASSERT_EQ(notFound.error().OrigErrs().size(), 1u);
  EXPECT_EQ(notFound.error().OrigErrs()[0].Error(), "Bucket is not found");
  EXPECT_FALSE(connector_->ValidateBucket(ctx_, upper, peer_->region));
}

// The answer to a bucket listing; with no names the Buckets element is there but empty.
std::string BucketList(const std::vector<std::string>& names) {
  std::string xml = "<ListAllMyBucketsResult><Buckets>";
  for (const auto& n : names) xml += "<Bucket><Name>" + n + "</Name></Bucket>";
  return HttpAnswer(200, {}, xml + "</Buckets></ListAllMyBucketsResult>");
}

std::string Location(const std::string& region) {
  return HttpAnswer(200, {}, "<LocationConstraint>" + region + "</LocationConstraint>");
}

// A bucket in another region is no error for the account object: eu-west-1 checked against
// us-west-2 gives success with the value false. The connector has only its bool, so a wrong
// region, a refused listing and a refused location all come out as false.
TEST_F(S3ProviderTest, ValidateBucketLocationRules) {
  struct Case {
    const char* name;
    // Answers in the order the requests are made, the bucket list and then the location. Rows with
    // a single answer are those where validation stops after the list.
    std::vector<TcpProxy::Action> script;
    const char* region;
    bool objectOk;          // S3Object: no error
    bool objectValid;       // S3Object: the truth value when no error
    std::string_view code;  // S3Object: the error's code
    const char* message;    // S3Object: the error's message
    bool connectorValid;
  };
  const Case cases[] = {
      {"same region",
       {TcpProxy::Canned(BucketList({"b"})), TcpProxy::Canned(Location("eu-west-1"))},
       "eu-west-1",
       true,
       true,
       "",
       "",
       true},
      {"other region",
       {TcpProxy::Canned(BucketList({"b"})), TcpProxy::Canned(Location("eu-west-1"))},
       "us-west-2",
       true,
       false,
       "",
       "",
       false},
      {"default region",
       {TcpProxy::Canned(BucketList({"a", "b"})), TcpProxy::Canned(Location(""))},
       "ap-south-1",
       true,
       true,
       "",
       "",
       true},
      {"no bucket at all",
       {TcpProxy::Canned(BucketList({}))},
       "r",
       false,
       false,
       codes::ErrInternalError,
       "Cloud server returned empty bucket list",
       false},
      {"location refused",
       {TcpProxy::Canned(BucketList({"b"})), TcpProxy::Canned(S3ErrorAnswer(403, "AccessDenied"))},
       "r",
       false,
       false,
       codes::ErrInvalidCloudStorageResrcName,
       "Bucket Validation failed",
       false},
      {"list refused",
       {TcpProxy::Canned(S3ErrorAnswer(403, "AccessDenied"))},
       "r",
       false,
       false,
       codes::ErrCloudServerNotReachable,
       "Unable to contact Cloud server configured with the account",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The object and the connector each get a proxy of their own, because each has to see the
      // script from its start.
      TcpProxy proxy("127.0.0.1", 0);
      proxy.Script(c.script);
      const Credentials creds = peer_->Creds();
      // The client's own region differs from the regions in the table, which shows that the
      // location is compared with the region passed to the call.
      auto object = S3Object::Initialize(proxy.Url(), "us-east-1", &creds, ProviderDeps{});
      ASSERT_TRUE(object.ok());
      LogCapture log;
      auto r = (*object)->ValidateBucketWithTimeOut(ctx_, 30s, "b", c.region);
      ASSERT_EQ(r.ok(), c.objectOk) << (r.ok() ? "" : r.error().Error());
      if (c.objectOk) {
        EXPECT_EQ(*r, c.objectValid);
        EXPECT_TRUE(log.Has("Location, ")) << log.Dump();
      } else {
        EXPECT_TRUE(r.error().Is(c.code)) << r.error().Error();
        EXPECT_EQ(r.error().Message(), c.message);
        ASSERT_EQ(r.error().OrigErrs().size(), 1u);
      }
      // Converted to std::string because name is a const char*, and == would compare addresses.
      if (std::string(c.name) == "location refused") {
        EXPECT_TRUE(log.Has("ValidateBucket request failed, AccessDenied")) << log.Dump();
      }
    }
    {
      TcpProxy proxy("127.0.0.1", 0);
      proxy.Script(c.script);
      auto connector = Connector(proxy.Url());
      LogCapture log;
      EXPECT_EQ(connector->ValidateBucketWithTimeOut(ctx_, 30s, "b", c.region), c.connectorValid);
      // A bool cannot tell why validation failed, so the log line is what shows that a location
      // was received in the rows that get that far.
      if (c.objectOk) {
        EXPECT_TRUE(log.Has("Location received, ")) << log.Dump();
      }
    }
  }
}

TEST_F(S3ProviderTest, BucketWithoutConnectorFailsWithoutARequest) {
  LogCapture log;
  const std::string other = UniqueName("nomap");
  const auto data = Pattern(10, 1);
  platform::Status s = object_->PutObject(ctx_, kAccount, other, "k", data);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(codes::ErrInvalidCloudStorageResrcName));
  EXPECT_EQ(s.error().Message(), "Error validating Bucket information with cloud account.");
  EXPECT_TRUE(s.error().OrigErrs().empty());
  // An unknown bucket makes the object rebuild its map once more before giving up.
  EXPECT_TRUE(log.Has("BucketName " + other + " not found in BucketMap. Re-creating the Map now."));
  auto keys = object_->BucketMapKeys();
  ASSERT_TRUE(keys.has_value());
  // The rebuild keeps the connector added in SetUp and does not add an entry for the unknown
  // bucket.
  EXPECT_EQ(*keys, std::vector<std::string>{bucket_});
  EXPECT_FALSE(object_->GetObject(ctx_, kAccount, other, 1, "k", "c").ok());
  EXPECT_FALSE(object_->DeleteObject(ctx_, kAccount, other, "k").ok());
  EXPECT_FALSE(object_->DeleteObjects(ctx_, kAccount, other, {"k"}).ok());
  EXPECT_EQ(object_->IsObjectExists(ctx_, kAccount, other, "k").text, "");
}

// A plain TEST without the fixture: it needs no store, so it also runs when the peer is down.
TEST(S3ConstructorTest, IncompleteCredentialsAreRefusedBeforeAnyRequest) {
  const Credentials noKeyId{"", "secret", ""};
  const Credentials noSecret{"AKIA", "", ""};
  // The cast gives all three elements the same type; a bare nullptr would keep the list's type
  // from being deduced.
  for (const Credentials* c : {static_cast<const Credentials*>(nullptr), &noKeyId, &noSecret}) {
    auto object = S3Object::Initialize("http://127.0.0.1:1", "us-east-1", c, ProviderDeps{});
    ASSERT_FALSE(object.ok());
    EXPECT_EQ(object.error().Error(),
              "Invalid Cloud Account credentials. Neither Access Key ID or Secret Key can't be NIL "
              "or Empty");
    auto connector = S3Connecter::InitializeS3Connector("http://127.0.0.1:1", "r", "b", c, {});
    ASSERT_FALSE(connector.ok());
    // Both constructors must give the same text, so it is spelled out once, for the object.
    EXPECT_EQ(connector.error().Error(), object.error().Error());
  }
}

}  // namespace
}  // namespace tessaline::providers::s3
