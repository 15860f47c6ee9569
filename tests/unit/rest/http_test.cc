// The request's own parsing: the announced body length and the form values,
// on requests built in memory.

#include "src/rest/http.h"

#include <gtest/gtest.h>

#include <limits>

namespace tessaline::rest {
namespace {

// A body in memory that counts what was read from it.
class CountingBody : public BodySource {
 public:
  // The count starts at zero, and the text is served by the wrapped in-memory source, so `read()`
  // tells how far into the body a reader has gone.
  explicit CountingBody(std::string body) : inner_(std::move(body)) {}
  platform::Result<std::size_t> Read(char* dst, std::size_t size) override {
    auto n = inner_.Read(dst, size);
    // Failed reads add nothing; the result is passed on unchanged either way.
    if (n.ok()) read_ += *n;
    return n;
  }
  std::size_t read() const { return read_; }

 private:
  StringBodySource inner_;
  std::size_t read_ = 0;
};

// A POST with the given header fields and body.
struct TestRequest {
  TestRequest(std::string uri, const std::vector<std::pair<std::string, std::string>>& headers,
              std::string body)
      : body(std::move(body)) {
    for (const auto& [name, value] : headers) fields.insert(name, value);
    // `this->body` is the counting member; the plain name would be the parameter, already moved
    // from. The target is dereferenced unchecked, so `uri` must parse.
    request.emplace("POST", uri, *ParseTarget(uri), 11, fields, this->body, "127.0.0.1:1");
  }
  Fields fields;
  CountingBody body;
  std::optional<Request> request;
};

// A failed read comes back as its error in angle brackets, so a comparison with the expected body
// fails and does not throw. The limit is 64 MiB.
std::string ReadAll(Request& r) {
  auto body = r.ReadAllBody(64 << 20);
  return body.ok() ? *body : "<" + body.error().Error() + ">";
}

TEST(ContentLengthTest, ReadAsUnsignedWithAnOverflowCheck) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The two expectations part ways above int64: 9223372036854775808 (2^63) is still a declared
  // length, but ContentLength() gives -1. One past `kMax`, the declared length is gone too.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> declared;
    std::int64_t contentLength;  // -1: unknown or beyond int64
  } cases[] = {
      {"0", 0, 0},
      {"4194304", 4194304, 4194304},
      {"9223372036854775807", 9223372036854775807u, 9223372036854775807},
      {"9223372036854775808", 9223372036854775808u, -1},
      {"18446744073709551615", kMax, -1},
      {"18446744073709551616", std::nullopt, -1},
      {"99999999999999999999999", std::nullopt, -1},
      {"-1", std::nullopt, -1},
      {"12a", std::nullopt, -1},
      {"1 2", std::nullopt, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLength(c.text), c.declared) << c.text;
    TestRequest t("/", {{"Content-Length", c.text}}, "");
    EXPECT_EQ(t.request->DeclaredLength(), c.declared) << c.text;
    EXPECT_EQ(t.request->ContentLength(), c.contentLength) << c.text;
  }
  // No length field at all gives 0, unlike a malformed one, which gives -1.
  TestRequest none("/", {}, "");
  EXPECT_EQ(none.request->DeclaredLength(), std::nullopt);
  EXPECT_EQ(none.request->ContentLength(), 0);
  // Transfer-Encoding overrides the Content-Length of 5: the length is unknown.
  TestRequest chunked("/", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, "");
  EXPECT_EQ(chunked.request->DeclaredLength(), std::nullopt);
  EXPECT_EQ(chunked.request->ContentLength(), -1);
}

// The form parse reads at most kMaxFormBodyBytes + 1 bytes and never a body
// declared longer; whatever it reads, the handler still reads the whole body.
// On a data route it reads nothing.
TEST(FormValueTest, ReadsAFewKiBAtMostAndLeavesTheBodyToTheHandler) {
  const std::string form = "application/x-www-form-urlencoded";
  // The prefix is 15 bytes and `resize` fills up to exactly `size` with 'p', so the timeout value
  // stays intact at either side of the limit.
  auto padded = [](std::size_t size) {
    std::string body = "timeout=2h&pad=";
    body.resize(size, 'p');
    return body;
  };
  const std::string atLimit = padded(kMaxFormBodyBytes);
  const std::string overLimit = padded(kMaxFormBodyBytes + 1);
  const std::string chunk(4194304, '\x07');
  struct Case {
    const char* name;
    std::string uri;
    std::string body;
    bool declareLength;
    bool data;
    std::string want;
    // An upper bound, not an exact count. With no declared length, the one byte past the limit is
    // what shows that the body is too long.
    std::size_t mostRead;  // bytes the form parse may read
  } cases[] = {
      {"small form", "/", "timeout=2h&x=1", true, false, "2h", 14},
      {"form at the limit", "/", atLimit, true, false, "2h", kMaxFormBodyBytes},
      {"declared over the limit", "/", overLimit, true, false, "", 0},
      {"chunked over the limit", "/", overLimit, false, false, "", kMaxFormBodyBytes + 1},
      {"chunk labelled as a form", "/", chunk, true, false, "", 0},
      {"chunk labelled as a form, chunked", "/", chunk, false, false, "", kMaxFormBodyBytes + 1},
      {"data route: query only", "/?timeout=5s", "timeout=2h", true, true, "5s", 0},
      {"data route: no query", "/", "timeout=2h", true, true, "", 0},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", form}};
    // Cases without a declared length just omit this field; no Transfer-Encoding is added.
    if (c.declareLength) headers.emplace_back("Content-Length", std::to_string(c.body.size()));
    TestRequest t(c.uri, headers, c.body);
    // Must come before the first FormValue, which may read the body.
    if (c.data) t.request->LeaveBodyToHandler();
    EXPECT_EQ(t.request->FormValue("timeout"), c.want) << c.name;
    // Checked before ReadAll, which reads through the same counter.
    EXPECT_LE(t.body.read(), c.mostRead) << c.name;
    // A plain comparison keeps a failure from printing megabytes of body.
    EXPECT_TRUE(ReadAll(*t.request) == c.body) << c.name;
  }
}

}  // namespace
}  // namespace tessaline::rest
