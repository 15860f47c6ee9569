/*
 * Checks how the service writes errors as JSON: the escaping of strings, and the status, headers
 * and body that each kind of handler error leads to. Escaping is tested directly on
 * AppendJSONString; the rest goes through a test server whose handler calls setHTTPErrorResponse.
 */
#include "src/rest/error_response.h"

#include <gtest/gtest.h>

#include <memory>

#include "src/platform/error_codes.h"
#include "tests/unit/rest/test_http.h"

namespace tessaline::rest {
namespace {

namespace codes = platform::codes;
using platform::ErrorT;
using testing::Curl;
using testing::TestServer;

// Stands for an error answered by a peer. Its status and ready-made JSON are passed on as they
// are, plus a newline, and the Error() text does not appear.
class RelayedError : public platform::PeerServiceError {
 public:
  std::string Error() const override { return "peer failed"; }
  int GetHTTPError() const override { return 409; }
  std::string PeerError() const override { return R"({"error":"from peer"})"; }
};

TEST(JSONStringTest, EscapesAsTheServiceWritesJSON) {
  struct Case {
    // A std::string with an explicit length, because one input contains a zero byte.
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash\n\r\t", R"("back\\slash\n\r\t")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Each handler error answered by a real server, read with libcurl.
TEST(SetHTTPErrorResponseTest, BodiesAndHeadersByteForByte) {
  struct Case {
    const char* name;
    // A coded error puts its text in the detail; an uncoded one gives 500 with its text as the
    // message.
    HandlerError err;
    long status;
    std::string body;
  } cases[] = {
      {"database failure",
       platform::New(codes::ErrDBAccessFailed, "Reading <chunk> & object failed",
                     ErrorT::Plain("connection refused")),
       429,
       R"({"error":{"code":"ErrDBAccessFailed","message":"An unknown error occurred while accessing the database","detail":"Reading \u003cchunk\u003e \u0026 object failed, connection refused"}})"
       "\n"},
      {"code without a message",
       platform::New(codes::ErrTokenInvalidOrExpired, "Token validataion failed"), 401,
       R"({"error":{"code":"ErrTokenInvalidOrExpired","message":"Unknown internal error occurred","detail":"Token validataion failed"}})"
       "\n"},
      {"uncoded error", ErrorT::Plain("unexpected EOF <x>"), 500,
       R"({"error":{"code":"ErrInternalError","message":"unexpected EOF \u003cx\u003e","detail":""}})"
       "\n"},
      {"peer answer",
       std::shared_ptr<const platform::PeerServiceError>(std::make_shared<RelayedError>()), 409,
       "{\"error\":\"from peer\"}\n"},
  };
  for (const auto& c : cases) {
    TestServer server([&](ResponseWriter& w, Request&) { setHTTPErrorResponse(w, c.err); });
    auto r = Curl("POST", server.URL("/"));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=UTF-8") << c.name;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.name;
  }
}

TEST(SetHTTPErrorResponseTest, AfterASuccessStartedTheBodyIsAppended) {
  TestServer server([](ResponseWriter& w, Request&) {
    // This write settles the status as 200, so the later error can only add its JSON to the body.
    w.Write("partial");
    setHTTPErrorResponse(w, platform::New(codes::ErrInputError, "late"));
  });
  auto r = Curl("POST", server.URL("/"));
  EXPECT_EQ(r.status, 200);
  // Finding the text at position 0 makes this a test of how the body starts.
  EXPECT_EQ(r.body.rfind("partial{\"error\":{\"code\":\"ErrInputError\"", 0), 0u) << r.body;
}

}  // namespace
}  // namespace tessaline::rest
