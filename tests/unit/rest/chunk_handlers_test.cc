// The chunk endpoints up to their cloud-layer call: every answer a caller can
// provoke before the layer is reached, byte for byte, through the service's
// own routes and chains. The handlers are bound to no cloud layer at all, so
// a request that wrongly got as far as the call would crash the test. The
// stored-chunk paths are covered by the end-to-end tests against the peers.

#include "src/rest/handlers/chunk_handlers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "src/platform/buffer_pool.h"
#include "src/platform/error.h"
#include "src/rest/http_rest.h"
#include "src/rest/router.h"
#include "src/security/master_key.h"
#include "tests/unit/rest/test_http.h"
#include "tests/unit/rest/token_maker.h"

namespace tessaline::rest {
namespace {

using testing::PieceBody;

using namespace std::chrono_literals;
using testing::Curl;
using testing::ErrorBody;
using testing::HmacToken;
using testing::RawClient;
using testing::TestServer;

// Installed by SetUp and used to sign every token in these tests. With two different keys each
// request would stop at the token check.
constexpr std::string_view kKey = "a master key of thirty-two bytes";
constexpr char kUpload[] = "/api/v1/objects/upload_chunk";
constexpr char kDownload[] = "/api/v1/objects/download_chunk";
constexpr char kDelete[] = "/api/v1/objects/delete_chunk";
constexpr char kDeleteNow[] = "/api/v1/objects/delete_chunk_immediate";
// This route differs from the other deletions in three ways the tests rely on: it asks for another
// role, reads its list from "Chunks", and accepts nothing but white space around the JSON value.
constexpr char kDeleteMOM[] = "/api/v1/data/delete_chunk";

// The generic messages of the codes these endpoints answer with.
constexpr char kFormat[] = "ErrInvalidInputFormat";
constexpr char kFormatMsg[] = "Input data format is invalid";
constexpr char kInput[] = "ErrInputError";
constexpr char kInputMsg[] = "An error occurred while reading the input request";
constexpr char kUnmarshal[] = "ErrUnmarshallingFailed";
constexpr char kUnmarshalMsg[] = "An error occurred while unmarshalling the data";

// Adds the prefix that the chunk handlers put before a decoding error, so the cases below need to
// spell out just the cause.
std::string Decoding(const std::string& cause) { return "Error decoding the input json, " + cause; }

// The service's routes and chains, every handler bound to no cloud layer.
class ChunkRoutesTest : public ::testing::Test {
 protected:
  // Gives one list with both groups of routes, so the tests go through the same chains as a
  // request to the service.
  static Routes AllRoutes(HTTPRest& rest) {
    Routes routes = InternalRoutes(rest);
    for (Route& route : ExternalRoutes(rest)) routes.push_back(std::move(route));
    return routes;
  }

  // Runs after the constructor, so the server below already exists when the key is set. This works
  // as long as the token check reads the key for each request and not while the routes are built.
  void SetUp() override { security::SetMasterKey(kKey); }
  void TearDown() override { security::SetMasterKey(""); }

  // A token whose role the route asks for.
  static std::string Auth(const std::string& path) {
    // Compares text, since path is a std::string. A role of the wrong kind would turn each
    // expected answer into a 401.
    const std::string role = path == kDeleteMOM ? "executeadmin" : "server";
    return "Authorization: Bearer " +
           HmacToken({{"type", "sauth"}, {"sub", "agent-1"}, {"roles", role}}, kKey);
  }

  // Declared ahead of the server, whose routes are built from it. Members are destroyed in reverse
  // order, so the server goes first and this object outlives it.
  std::shared_ptr<HTTPRest> rest_ = NewHTTPRest(nullptr);
  TestServer server_{NewRouter(AllRoutes(*rest_))};
};

TEST_F(ChunkRoutesTest, AnswersBeforeTheCloudLayerCall) {
  // One byte over the limit of 32 MiB: 33554432 + 1 = 33554433, the length quoted in the expected
  // answer. The content is irrelevant, as the length alone leads to the refusal.
  const std::string bigBody(kMaxDeleteBodyBytes + 1, ' ');
  // Several cases pin down the order of the checks. For an upload the argument is decoded first,
  // then the run id, the checksum and at last the body are looked at. So a run id of 0 is reported
  // even with a good checksum, and an empty body shows up only when the argument is in order. A
  // null argument decodes to a record with run id 0.
  struct Case {
    const char* name;
    std::string path;
    // Upload and download take their parameters from this header; the deletions take theirs from
    // the body and leave it out. Keys match in whatever case they are written, and unknown keys
    // are skipped. The tier id 4294967296 is 2^32, one more than a uint32 can hold.
    std::optional<std::string> arg;  // the HLX-Arg header; nullopt: none
    // The delete route reads the first JSON value and ignores what follows, while the route for
    // modified files treats a second value or trailing text as invalid JSON. A null list entry
    // decodes to a record with an empty id and is refused like one.
    std::string body;
    // All cases here end in 400, so the response text is what shows which check refused the
    // request.
    long status;
    std::string response;
  } cases[] = {
      // upload
      {"upload without argument", kUpload, std::nullopt, "x", 400,
       ErrorBody(kFormat, kFormatMsg, "No Run id in the request")},
      {"upload with an empty argument", kUpload, "", "x", 400,
       ErrorBody(kFormat, kFormatMsg, "No Run id in the request")},
      {"upload argument not JSON", kUpload, "{runid:1}", "x", 400,
       ErrorBody(kFormat, kFormatMsg, Decoding("invalid JSON"))},
      {"upload argument a number", kUpload, "5", "x", 400,
       ErrorBody(kFormat, kFormatMsg, Decoding("json: cannot unmarshal number into a record"))},
      {"upload run id as a text", kUpload, R"({"runid":"5","tierid":1,"checksum":"c"})", "x", 400,
       ErrorBody(kFormat, kFormatMsg,
                 Decoding("json: cannot unmarshal string into field runid of type uint64"))},
      {"upload negative run id", kUpload, R"({"runid":-5,"tierid":1,"checksum":"c"})", "x", 400,
       ErrorBody(kFormat, kFormatMsg,
                 Decoding("json: cannot unmarshal number into field runid of type uint64"))},
      {"upload fractional run id", kUpload, R"({"runid":5.5,"tierid":1,"checksum":"c"})", "x", 400,
       ErrorBody(kFormat, kFormatMsg,
                 Decoding("json: cannot unmarshal number into field runid of type uint64"))},
      {"upload tier id past 32 bits", kUpload, R"({"runid":5,"tierid":4294967296,"checksum":"c"})",
       "x", 400,
       ErrorBody(kFormat, kFormatMsg,
                 Decoding("json: cannot unmarshal number into field tierid of type uint32"))},
      {"upload checksum a number", kUpload, R"({"runid":5,"tierid":1,"checksum":7})", "x", 400,
       ErrorBody(kFormat, kFormatMsg,
                 Decoding("json: cannot unmarshal number into field checksum of type string"))},
      {"upload run id 0", kUpload, R"({"runid":0,"tierid":1,"checksum":"c"})", "x", 400,
       ErrorBody(kInput, kInputMsg, "Invalid run id in the request")},
      {"upload null argument", kUpload, "null", "x", 400,
       ErrorBody(kInput, kInputMsg, "Invalid run id in the request")},
      {"upload empty checksum", kUpload, R"({"runid":5,"tierid":1,"checksum":""})", "x", 400,
       ErrorBody(kInput, kInputMsg, "Invalid checksum in the request")},
      {"upload keys in another case", kUpload, R"({"RunID":5,"TIERID":1,"CheckSum":""})", "x", 400,
       ErrorBody(kInput, kInputMsg, "Invalid checksum in the request")},
      {"upload unknown keys ignored", kUpload,
       R"({"runid":5,"extra":[1,{"a":2}],"runidx":"t","checksum":""})", "x", 400,
       ErrorBody(kInput, kInputMsg, "Invalid checksum in the request")},
      {"upload reads the first value only", kUpload,
       R"({"runid":0,"tierid":1,"checksum":"c"} {"runid":5} garbage)", "x", 400,
       ErrorBody(kInput, kInputMsg, "Invalid run id in the request")},
      {"upload with an empty body", kUpload, R"({"runid":5,"tierid":1,"checksum":"c"})", "", 400,
       ErrorBody(kUnmarshal, kUnmarshalMsg, "Error reading the data, EOF")},
      // download
      {"download without argument", kDownload, std::nullopt, "", 400,
       ErrorBody(kFormat, kFormatMsg, "No argument header in the request")},
      {"download with an empty argument", kDownload, "", "", 400,
       ErrorBody(kFormat, kFormatMsg, "No argument header in the request")},
      {"download argument not JSON", kDownload, "chunkid", "", 400,
       ErrorBody(kFormat, kFormatMsg, Decoding("invalid JSON"))},
      {"download chunk id a number", kDownload, R"({"chunkid":12})", "", 400,
       ErrorBody(kFormat, kFormatMsg,
                 Decoding("json: cannot unmarshal number into field chunkid of type string"))},
      {"download empty chunk id", kDownload, R"({"chunkid":""})", "", 400,
       ErrorBody(kFormat, kFormatMsg, "No chunkid in the request")},
      {"download without chunk id", kDownload, R"({"chunk":"a"} trailing)", "", 400,
       ErrorBody(kFormat, kFormatMsg, "No chunkid in the request")},
      // delete by use count
      {"delete with an empty body", kDelete, std::nullopt, "", 400,
       ErrorBody(kFormat, kFormatMsg, Decoding("unexpected end of JSON input"))},
      {"delete body not JSON", kDelete, std::nullopt, "{\"runid\":1,", 400,
       ErrorBody(kFormat, kFormatMsg, Decoding("invalid JSON"))},
      {"delete negative run id", kDelete, std::nullopt, R"({"runid":-1,"chunkids":[]})", 400,
       ErrorBody(kFormat, kFormatMsg,
                 Decoding("json: cannot unmarshal number into field runid of type uint64"))},
      {"delete list not a list", kDelete, std::nullopt, R"({"runid":1,"chunkids":"a"})", 400,
       ErrorBody(kFormat, kFormatMsg,
                 Decoding("json: cannot unmarshal string into field chunkids of type []Chunk"))},
      {"delete list of texts", kDelete, std::nullopt, R"({"runid":1,"chunkids":["a"]})", 400,
       ErrorBody(kFormat, kFormatMsg, Decoding("json: cannot unmarshal string into a record"))},
      {"delete empty list", kDelete, std::nullopt, R"({"runid":1,"chunkids":[]})", 400,
       ErrorBody(kFormat, kFormatMsg, "No chunk details in the request")},
      {"delete without list", kDelete, std::nullopt, R"({"runid":1})", 400,
       ErrorBody(kFormat, kFormatMsg, "No chunk details in the request")},
      {"delete uses chunkids, not Chunks", kDelete, std::nullopt,
       R"({"runid":1,"Chunks":[{"chunkid":"a"}]})", 400,
       ErrorBody(kFormat, kFormatMsg, "No chunk details in the request")},
      {"delete reads the first value only", kDelete, std::nullopt,
       R"({"runid":1,"chunkids":[]} {"chunkids":[{"chunkid":"a"}]})", 400,
       ErrorBody(kFormat, kFormatMsg, "No chunk details in the request")},
      {"delete second id empty", kDelete, std::nullopt,
       R"({"runid":1,"chunkids":[{"chunkid":"a"},{"chunkid":""}]})", 400,
       ErrorBody(kInput, kInputMsg, "Invalid chunk details in the request")},
      {"delete second entry null", kDelete, std::nullopt,
       R"({"runid":1,"CHUNKIDS":[{"ChunkId":"a"},null]})", 400,
       ErrorBody(kInput, kInputMsg, "Invalid chunk details in the request")},
      // delete at once: only decoding failures come before the layer
      {"delete now with an empty body", kDeleteNow, std::nullopt, "", 400,
       ErrorBody(kFormat, kFormatMsg, Decoding("unexpected end of JSON input"))},
      {"delete now list entry a number", kDeleteNow, std::nullopt, R"({"runid":1,"chunkids":[7]})",
       400,
       ErrorBody(kFormat, kFormatMsg, Decoding("json: cannot unmarshal number into a record"))},
      {"delete now run id as a text", kDeleteNow, std::nullopt, R"({"runid":"1"})", 400,
       ErrorBody(kFormat, kFormatMsg,
                 Decoding("json: cannot unmarshal string into field runid of type uint64"))},
      // delete the chunks of modified files
      {"modified files with an empty body", kDeleteMOM, std::nullopt, "", 400,
       ErrorBody(kFormat, kFormatMsg, Decoding("unexpected end of JSON input"))},
      {"modified files with two values", kDeleteMOM, std::nullopt,
       R"({"Chunks":[{"chunkid":"a"}]} {"Chunks":[]})", 400,
       ErrorBody(kFormat, kFormatMsg, Decoding("invalid JSON"))},
      {"modified files with trailing text", kDeleteMOM, std::nullopt,
       R"({"Chunks":[{"chunkid":"a"}]} x)", 400,
       ErrorBody(kFormat, kFormatMsg, Decoding("invalid JSON"))},
      {"modified files with white space around", kDeleteMOM, std::nullopt, " \n{\"Chunks\":[]}\n ",
       400, ErrorBody(kFormat, kFormatMsg, "No chunk details in the request")},
      {"modified files use Chunks, not chunkids", kDeleteMOM, std::nullopt,
       R"({"runid":1,"chunkids":[{"chunkid":"a"}]})", 400,
       ErrorBody(kFormat, kFormatMsg, "No chunk details in the request")},
      {"modified files second id empty", kDeleteMOM, std::nullopt,
       R"({"chunks":[{"chunkid":"a"},{"chunkid":""}],"runid":3})", 400,
       ErrorBody(kInput, kInputMsg, "Invalid chunk details in the request")},
      // Refused by its announced length before anything reads it.
      {"modified files body too large", kDeleteMOM, std::nullopt, bigBody, 400,
       ErrorBody(kInput, kInputMsg,
                 "Request body too large, Content-Length 33554433 exceeds the limit of 33554432 "
                 "bytes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case carries a token with the right role, so the answer comes from behind the token
    // check.
    std::vector<std::string> headers = {Auth(c.path), "Content-Type: application/octet-stream"};
    // "Name;" is how libcurl sends a header with an empty value.
    if (c.arg) headers.push_back(c.arg->empty() ? "HLX-Arg;" : "HLX-Arg: " + *c.arg);
    auto result = Curl("POST", server_.URL(c.path), c.body, headers);
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.response);
    // An error is always sent as JSON, although the requests announce a binary body. The nosniff
    // header keeps browsers from guessing another type.
    EXPECT_EQ(result.Header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(result.Header("X-Content-Type-Options"), "nosniff");
  }
}

// Each chunk route needs its own role; the check comes before the handler.
TEST_F(ChunkRoutesTest, RoutesCarryTheirTokenCheck) {
  for (const char* path : {kUpload, kDownload, kDelete, kDeleteNow, kDeleteMOM}) {
    SCOPED_TRACE(path);
    // Without a token, the header and body do not matter: the request is refused before they are
    // looked at.
    auto none = Curl("POST", server_.URL(path), "{}", {"HLX-Arg: {}"});
    EXPECT_EQ(none.status, 401);
    // The token is correctly signed and its role is a real one of the service, but it belongs to
    // other routes. The refusal is therefore due to the role, and for the modified-files route it
    // is exactly the role that the other four accept.
    const std::string wrongRole = path == std::string(kDeleteMOM) ? "server" : "rootadmin";
    auto wrong =
        Curl("POST", server_.URL(path), "{}",
             {"HLX-Arg: {}",
              "Authorization: Bearer " +
                  HmacToken({{"type", "sauth"}, {"sub", "agent-1"}, {"roles", wrongRole}}, kKey)});
    EXPECT_EQ(wrong.status, 401);
    // Looks for the code alone, so the wording of the message may change without breaking this
    // test.
    EXPECT_NE(wrong.body.find("ErrAccessDenied"), std::string::npos) << wrong.body;
  }
}

// The three deletion routes share one admission, taken after the token check:
// over its limit each answers 503 at once, unread, and the chunk routes are
// not counted in it.
TEST_F(ChunkRoutesTest, DeletionsOverTheirLimitAreRefused) {
  // The fixture's server is already built from rest_, so this test makes its own object, replaces
  // the admission in it and builds a second server afterwards.
  auto rest = NewHTTPRest(nullptr);
  rest->deleteAdmission = std::make_shared<Admission>(1, std::string(kDeleteRequests));
  TestServer server(NewRouter(AllRoutes(*rest)));
  // Holds the single place by hand, so the requests below meet a full admission without any
  // parallel client.
  ASSERT_TRUE(rest->deleteAdmission->TryEnter());  // one deletion in progress
  for (const char* path : {kDelete, kDeleteNow, kDeleteMOM}) {
    SCOPED_TRACE(path);
    // The body holds a chunk list and the token fits the route, so the full admission is what
    // stands in the way.
    auto busy = Curl("POST", server.URL(path), R"({"chunkids":[{"chunkid":"a"}]})", {Auth(path)});
    ASSERT_EQ(busy.error, "");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.Header("Retry-After"), "1");
    EXPECT_EQ(busy.body, ErrorBody("ErrServiceBusy", "The service is busy, try again later",
                                   "Too many deletion requests in progress (limit 1)"));
    // Without a token the check answers first and takes no place.
    EXPECT_EQ(Curl("POST", server.URL(path), "{}").status, 401);
  }
  // Three requests with a token were refused for lack of a place. The three without a token were
  // turned away earlier and must not add to the count.
  EXPECT_EQ(rest->deleteAdmission->Refused(), 3u);
  // An upload still reaches its handler and gets the usual complaint about its argument, though
  // the place for deletions is taken.
  auto upload = Curl("POST", server.URL(kUpload), "x", {Auth(kUpload)});
  EXPECT_EQ(upload.status, 400);
  EXPECT_EQ(upload.body, ErrorBody(kFormat, kFormatMsg, "No Run id in the request"));

  // Once the deletion in progress has left, the next one is decoded.
  rest->deleteAdmission->Leave();
  // An empty body fails in decoding, which happens after admission, so this answer proves that the
  // request was let in. As the limit is 1, the second and third requests also depend on the one
  // before having left.
  for (const char* path : {kDelete, kDeleteNow, kDeleteMOM}) {
    SCOPED_TRACE(path);
    auto decoded = Curl("POST", server.URL(path), "", {Auth(path)});
    EXPECT_EQ(decoded.status, 400);
    EXPECT_EQ(decoded.body,
              ErrorBody(kFormat, kFormatMsg, Decoding("unexpected end of JSON input")));
  }
  // Leaving must also happen when the handler answers with an error; a place lost here would block
  // deletions for good.
  EXPECT_EQ(rest->deleteAdmission->InUse(), 0u);
  EXPECT_EQ(rest->deleteAdmission->Refused(), 3u);
}

// A body that stops arriving fails the read with the listener's time-out.
TEST_F(ChunkRoutesTest, UploadBodyReadTimeOutIsReadingError) {
  ServerOptions options;
  // Much shorter than the 5 seconds the client waits below, so the answer arrives while the client
  // is still listening.
  options.readTimeout = 300ms;
  TestServer server(NewRouter(AllRoutes(*rest_)), options);
  RawClient client(server.Port());
  // Announces 100 bytes but sends the 7 of "partial" and keeps the connection open. The server
  // waits for the other 93 until its read time runs out. Closing the connection instead would test
  // a different failure.
  ASSERT_TRUE(client.Send(std::string("POST ") + kUpload + " HTTP/1.1\r\nHost: x\r\n" +
                          Auth(kUpload) +
                          "\r\nHLX-Arg: {\"runid\":5,\"tierid\":1,\"checksum\":\"c\"}\r\n"
                          "Content-Length: 100\r\n\r\npartial"));
  auto response = client.ReadResponse(5s);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(testing::StatusOf(*response), 400);
  // The time-out is reported like other failed body reads, with the same code as an empty body;
  // the cause at the end of the text differs.
  EXPECT_EQ(testing::BodyOf(*response),
            ErrorBody(kUnmarshal, kUnmarshalMsg, "Error reading the data, i/o timeout"));
}

// The length is also the seed, so a given size yields the same bytes in every run and a failure
// can be repeated. Of each generated number the low eight bits are kept.
std::string RandomBytes(std::size_t n) {
  std::mt19937 gen(static_cast<unsigned>(n));
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(ReadChunkBodyTest, ReadsUpToTheBufferAndNoFurther) {
  // The capacity of a pool buffer, and so the most that one call can take from a body.
  constexpr std::size_t kFull = platform::kChunkBufSize;
  // The sizes sit around the capacity: one byte fewer, exactly full and ten bytes more. In the
  // gathering case, pieces of 999 bytes make 70 whole pieces, 69930 bytes, and a last one of 71 to
  // reach 70001. A short piece must therefore not be taken for the end of the body.
  struct Case {
    const char* name;
    std::size_t bodyLength;
    std::size_t piece;
    // The number of bytes after which the body reports an error; SIZE_MAX means that it does not
    // fail. With 3000 of 5000 bytes delivered, the call must still fail and not pass on the part
    // it has.
    std::size_t failAfter;
    std::optional<std::size_t> length;  // nullopt: the read fails
    std::string error;
  } cases[] = {
      {"exactly 5 MiB is passed on whole", kFull, 1 << 20, SIZE_MAX, kFull, ""},
      {"one byte fewer is passed on with its length", kFull - 1, 1 << 20, SIZE_MAX, kFull - 1, ""},
      {"a longer body contributes its first 5 MiB", kFull + 10, 1 << 20, SIZE_MAX, kFull, ""},
      {"small pieces are gathered", 70001, 999, SIZE_MAX, 70001, ""},
      {"one byte", 1, 1, SIZE_MAX, 1, ""},
      {"empty body", 0, 1 << 20, SIZE_MAX, std::nullopt, "EOF"},
      {"failure after some bytes", 5000, 1000, 3000, std::nullopt, "connection reset by peer"},
      {"failure before any byte", 5000, 1000, 0, std::nullopt, "connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = RandomBytes(c.bodyLength);
    // Replaces the network connection, so piece sizes and failures are exact and need no server or
    // timing.
    PieceBody body(bytes, c.piece, c.failAfter);
    Fields fields;
    Request request("POST", "/", Target{"/", ""}, 11, fields, body, "127.0.0.1:1");
    platform::PooledBuffer buf = platform::GetBufFromPool();
    security::StreamDigest md5(security::StreamDigest::Kind::kMd5);
    // Fills the buffer and feeds the digest in the same pass; the result is the number of bytes
    // read, or the error of the body.
    auto got = ReadChunkBody(request, buf, &md5);
    // A failed read has no length to compare, so the checks after this block do not apply. An
    // empty body belongs here too: it is the error "EOF", which the upload route passes on in its
    // answer.
    if (!c.length) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Error();
    // For the body with ten extra bytes this is the capacity, not the body's length: the rest is
    // cut off without an error.
    EXPECT_EQ(*got, *c.length);
    EXPECT_EQ(std::memcmp(buf.data(), bytes.data(), *got), 0);
    // Hashed as it arrived: the digest of exactly the bytes passed on.
    EXPECT_EQ(md5.Text(), security::Md5Base64(std::string_view(bytes).substr(0, *got)));
    // Nothing past the buffer was taken from the body.
    EXPECT_EQ(body.Position(), *c.length);
  }
}

TEST(DecodeTest, RecordsAndTheirLogText) {
  // Keys match in any case. The null entry and the one with an unknown key both become records
  // with an empty id, shown as {}. Decoding accepts them; it is the handler of the delete route
  // that refuses empty ids afterwards.
  auto del = DecodeDeleteChunk(R"({"RUNID":9,"chunkIDs":[{"chunkid":"a"},null,{"x":1}]})");
  ASSERT_TRUE(del.ok()) << del.error().Error();
  EXPECT_EQ(del->RunID, 9u);
  EXPECT_EQ(ChunkListText(del->ChunkIDs), "[{a} {} {}]");

  // This record reads its list from "Chunks" instead of "chunkids". The run id is 2^64 - 1, the
  // largest a uint64 holds, and must come through without rounding, as it would not if it passed
  // through a double.
  auto mom = DecodeDeleteChunkObjectsInput(R"({"Chunks":[{"chunkid":"b"},{"chunkid":"c"}],
                                               "runid":18446744073709551615})");
  ASSERT_TRUE(mom.ok()) << mom.error().Error();
  EXPECT_EQ(mom->RunID, 18446744073709551615u);
  EXPECT_EQ(ChunkListText(mom->Chunks), "[{b} {c}]");

  // The tier id is 2^32 - 1, the largest value accepted and one below the value refused in the
  // route test above. The checksum is taken over as text.
  auto up = DecodeJob(R"({"runid":1,"tierid":4294967295,"checksum":"q83vEjRWeJA="})");
  ASSERT_TRUE(up.ok()) << up.error().Error();
  EXPECT_EQ(up->Tierid, 4294967295u);
  EXPECT_EQ(up->CheckSum, "q83vEjRWeJA=");
  EXPECT_EQ(ChunkListText({}), "[]");
}

// A handler that answers from a pool buffer the request keeps: the bytes go
// out as they lie in the buffer (also through the Logger adapter's writer),
// and the buffer is back in the pool once the answer has been sent.
TEST(PooledBodyTest, KeptBufferIsSentAndReturned) {
  // 3 MiB, which fits into a pool buffer of 5 MiB; the handler copies all of it in without a check
  // of its own. The string is declared before the server because the handler refers to it while
  // requests are served.
  const std::string bytes = RandomBytes(3 << 20);
  Handler handler = Adapt(
      [&](ResponseWriter& w, Request& r) {
        platform::PooledBuffer buf = platform::GetBufFromPool();
        std::memcpy(buf.data(), bytes.data(), bytes.size());
        // Sets the length after the bytes are in place, so the view made next covers these bytes
        // and not the whole capacity. A failed assertion here leaves the handler, not the test.
        ASSERT_TRUE(buf.resize(bytes.size()));
        // Ownership moves to the request, so buf must not be used after this line. The returned
        // view points into the kept buffer and stays valid until the answer has been sent.
        std::string_view view = r.KeepUntilSent(std::move(buf));
        // The question is where the memory lies, not what it contains: a part of the view is
        // recognised, while the original string with the same bytes is not.
        EXPECT_TRUE(r.Keeps(view.substr(10, 100)));
        EXPECT_FALSE(r.Keeps(std::string_view(bytes)));
        w.Header().set("Content-Type", "binary/octet-stream");
        // Text from outside the kept buffer is written between two parts of it. The answer must
        // still hold the three in the order of the calls, whichever of them are copied.
        w.Write(view.substr(0, 1000));
        w.Write("-copied-");
        w.Write(view.substr(1000));
      },
      {Logger});
  TestServer server(NewRouter({{"P", "POST", "/p", handler}}));
  // Earlier tests in the same process use the pool as well. Trimming it first lets the idle count
  // below speak for this handler's buffer alone.
  platform::TrimBufPool();
  // More than one round is needed to see reuse: a buffer that did not come back would make the
  // next round allocate another, or leave the count at 0.
  for (int round = 0; round < 3; ++round) {
    auto result = Curl("POST", server.URL("/p"));
    ASSERT_EQ(result.error, "");
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, bytes.substr(0, 1000) + "-copied-" + bytes.substr(1000));
    // The kept bytes plus the 8 of the inserted text: 3145728 + 8 = 3145736. The length must count
    // borrowed and copied parts alike.
    EXPECT_EQ(result.Header("Content-Length"), std::to_string(bytes.size() + 8));
    // The same buffer serves every round: it goes back once the answer has
    // been written, which may be a moment after the client has read it.
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Waits up to five seconds for the buffer to come back, in steps of a millisecond. The check
    // after the loop makes the decision, so a buffer that stays away is a failure and not an
    // endless wait.
    while (platform::IdleBufCount() != 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(platform::IdleBufCount(), 1u);
  }
}

// A writer without a request to refer to copies what it is given.
TEST(PooledBodyTest, WriterWithoutRequestCopies) {
  // Stands alone, without a request that could keep memory alive until the answer is sent, so it
  // cannot refer to the caller's bytes.
  BufferedResponse response;
  std::string text = "abc";
  response.Write(text);
  // Changes the source after the write. A response that merely pointed to it would now read
  // "xbcdef".
  text[0] = 'x';
  response.Write("def");
  EXPECT_EQ(response.Body(), "abcdef");
  EXPECT_FALSE(response.Borrows());
  // Hands the body over and leaves the response empty, which is why the size is 0 afterwards. Read
  // whatever else is needed from the body before this call.
  EXPECT_EQ(response.TakeBody(), "abcdef");
  EXPECT_EQ(response.BodySize(), 0u);
}

}  // namespace
}  // namespace tessaline::rest
