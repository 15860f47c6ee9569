/*
 * Runs the REST adapters on live test servers and checks both what a client receives and what a
 * handler sees. Each test wraps a small lambda or stub handler in the adapters under test, puts it
 * on a route, sends requests with Curl or a raw client, and compares status and body, sometimes
 * headers or log text too. Handlers do not run on the test's own thread, so what they change and
 * the test reads goes through a mutex or an atomic.
 */
#include "src/rest/adapters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/rest/request_context.h"
#include "src/rest/router.h"
#include "tests/unit/rest/test_http.h"

namespace tessaline::rest {
namespace {

using namespace std::chrono_literals;
namespace codes = platform::codes;
using platform::Context;
using platform::ContextErr;
using testing::Curl;
using testing::TestServer;

// What a handler saw of its request context.
struct Seen {
  // Guards the fields below: the handler fills them on the server's side and the test reads them
  // once the answer is in.
  std::mutex mu;
  // Measured inside the handler, so it is a little less than the requested time-out.
  std::optional<Context::Clock::duration> left;  // time to the deadline
  ContextErr errDuring = ContextErr::kNone;
  // Kept beyond the request, so that the test can still ask it for Done() after the answer.
  Context ctx;
};

TEST(WithContextTest, TimeoutParameterGivesTheDeadline) {
  Seen seen;
  TestServer server(NewRouter({{"T", "POST", "/t",
                                Adapt(
                                    [&](ResponseWriter& w, Request& r) {
                                      std::lock_guard lock(seen.mu);
                                      seen.ctx = GetContext(r);
                                      seen.errDuring = seen.ctx.Err();
                                      auto d = seen.ctx.Deadline();
                                      // One Seen serves all cases, so an old value must go: the
                                      // 90s of one case would otherwise show up in a later case
                                      // without a deadline.
                                      seen.left.reset();
                                      if (d) seen.left = *d - Context::Clock::now();
                                      w.WriteHeader(204);
                                    },
                                    {WithContext})}}));
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    std::string uri;
    std::string body;
    std::vector<std::string> headers;
    // An upper bound, since time passes before the handler looks: for 90s the test accepts more
    // than 80s and at most 90s. With 0s only the presence of a deadline and the error are checked.
    std::optional<std::chrono::seconds> about;  // nullopt: no deadline
    ContextErr err;
  } cases[] = {
      {"absent", "/t", "", {}, std::nullopt, ContextErr::kNone},
      {"query 1m30s", "/t?timeout=1m30s", "", {}, 90s, ContextErr::kNone},
      {"form body 2h", "/t", "timeout=2h&x=1", {form}, 7200s, ContextErr::kNone},
      {"form body wins over the query",
       "/t?timeout=30s",
       "timeout=2h",
       {form},
       7200s,
       ContextErr::kNone},
      {"a body of another type is not read",
       "/t?timeout=30s",
       "timeout=2h",
       {"Content-Type: text/plain"},
       30s,
       ContextErr::kNone},
      {"0s is already expired", "/t?timeout=0s", "", {}, 0s, ContextErr::kDeadlineExceeded},
      {"negative is already expired", "/t?timeout=-5m", "", {}, 0s, ContextErr::kDeadlineExceeded},
      {"plain 0 is already expired", "/t?timeout=0", "", {}, 0s, ContextErr::kDeadlineExceeded},
      {"no unit is ignored", "/t?timeout=5", "", {}, std::nullopt, ContextErr::kNone},
      {"words are ignored", "/t?timeout=5%20seconds", "", {}, std::nullopt, ContextErr::kNone},
      {"too large is no deadline",
       "/t?timeout=9999999999h",
       "",
       {},
       std::nullopt,
       ContextErr::kNone},
  };
  for (const auto& c : cases) {
    auto r = Curl("POST", server.URL(c.uri), c.body, c.headers);
    ASSERT_EQ(r.status, 204) << c.name;
    // Taken only after Curl has returned. The handler locks the same mutex, so holding it during
    // the request would block both sides.
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.errDuring, c.err) << c.name;
    ASSERT_EQ(seen.left.has_value(), c.about.has_value()) << c.name;
    if (c.about && c.about->count() > 0) {
      EXPECT_LE(*seen.left, *c.about) << c.name;
      EXPECT_GT(*seen.left, *c.about - 10s) << c.name;
    }
    // The context is cancelled once the request is done, and its entry gone.
    EXPECT_TRUE(seen.ctx.Done()) << c.name;
    // Read right after Curl returns, without a wait, so the entry has to be removed before the
    // client has its full answer.
    EXPECT_EQ(ContextStoreSize(), 0u) << c.name;
  }
}

// Collects the process's log lines in a string for as long as it lives. The sink holds a raw
// pointer to this object, so declare it before the server whose lines it collects: the server is
// then destroyed first.
class LogCapture {
 public:
  LogCapture() {
    platform::clog::ResetForTesting();
    platform::clog::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Lines are joined just as they arrive, with no separator added.
      text_ += line;
    });
  }
  ~LogCapture() { platform::clog::ResetForTesting(); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(LoggerTest, LogsTheRequestWithoutItsSecrets) {
  LogCapture logs;
  TestServer server(NewRouter(
      {{"L", "POST", "/l",
        Adapt([](ResponseWriter& w, Request&) { w.WriteHeader(201); }, {Logger, WithContext})}}));
  auto r = Curl("POST", server.URL("/l?access_token=QUERYSECRET&x=1"), "",
                {"Authorization: Bearer HEADERSECRET", "Proxy-Authorization: Basic PROXYSECRET"});
  EXPECT_EQ(r.status, 201);
  // The client may have its answer before the last line is logged, so the text is taken only after
  // the server has stopped.
  server.Stop();
  const std::string text = logs.Text();
  for (const char* secret : {"QUERYSECRET", "HEADERSECRET", "PROXYSECRET"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The second half of the proof: an empty log would pass the search for secrets, so the redacted
  // forms must be there too. In the URI only the token's value is replaced, and x=1 stays.
  for (const char* want :
       {"rest.Logger: Start", "rest.Logger: End", "URL=/l URI=/l?access_token=[redacted]&x=1",
        "Authorization:[[redacted]]", "http status=201(Created)", "WithContext: r="}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

class FailingRestHandler : public RestHandler {
 public:
  explicit FailingRestHandler(HandlerResult result) : result_(std::move(result)) {}
  HandlerResult ServeHTTP(ResponseWriter& w, Request&) override {
    // An empty result means success. On failure nothing is written here, so the whole body the
    // client gets comes from the adapters.
    if (!result_) w.Write("fine");
    return result_;
  }

 private:
  HandlerResult result_;
};

// An error can reach the adapters in two ways, recorded on the request or returned by a
// RestHandler. Comparing the whole body shows that it is written exactly once, and /fine that a
// success gets nothing added.
TEST(ErrorAdaptersTest, EachErrorIsAnsweredOnce) {
  Handler recording = [](ResponseWriter&, Request& r) {
    SetRestHandlerError(r, platform::New(codes::ErrDBAccessFailed, "recorded"));
  };
  auto returning =
      std::make_shared<FailingRestHandler>(platform::New(codes::ErrInputError, "returned"));
  auto succeeding = std::make_shared<FailingRestHandler>(std::nullopt);
  TestServer server(NewRouter({
      {"Recorded", "POST", "/recorded", Adapt(recording, {ContextErrorAdapter, WithContext})},
      {"Returned", "POST", "/returned",
       Adapt(ErrorHandler(returning), {ContextErrorAdapter, WithContext})},
      {"Fine", "POST", "/fine",
       Adapt(ErrorHandler(succeeding), {ContextErrorAdapter, WithContext})},
  }));
  struct Case {
    const char* path;
    long status;
    std::string body;
  } cases[] = {
      {"/recorded", 429,
       R"({"error":{"code":"ErrDBAccessFailed","message":"An unknown error occurred while accessing the database","detail":"recorded"}})"
       "\n"},
      {"/returned", 400,
       R"({"error":{"code":"ErrInputError","message":"An error occurred while reading the input request","detail":"returned"}})"
       "\n"},
      {"/fine", 200, "fine"},
  };
  for (const auto& c : cases) {
    auto r = Curl("POST", server.URL(c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

// A route whose body is data: a body declared longer than the route's limit
// is refused before anything reads it, and a form label never turns the
// body's bytes into parameters.
TEST(DataBodyTest, RefusesDeclaredLengthsOverTheLimitUnread) {
  std::atomic<int> calls = 0;
  Handler echo = [&](ResponseWriter& w, Request& r) {
    ++calls;
    // This limit is far above the route's 16 bytes, so a refusal at 17 can only come from
    // DataBody.
    auto body = r.ReadAllBody(1 << 20);
    w.Write(r.FormValue("timeout") + "|" + (body.ok() ? *body : body.error().Error()));
  };
  TestServer server(NewRouter({{"D", "POST", "/d", DataBody(16)(Adapt(echo, {WithContext}))}}));
  // The body has 10 bytes and passes the limit. Despite the form label, the timeout comes from the
  // query and the body reaches the handler whole.
  auto fine = Curl("POST", server.URL("/d?timeout=1s"), "timeout=2h",
                   {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, "1s|timeout=2h");

  testing::RawClient client(server.Port());
  client.Send("POST /d HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\ntimeout=1h&x=12345");
  auto refused = client.ReadResponse();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(testing::StatusOf(*refused), 400);
  EXPECT_EQ(testing::BodyOf(*refused),
            R"({"error":{"code":"ErrInputError","message":"An error occurred while reading the input request","detail":"Request body too large, Content-Length 17 exceeds the limit of 16 bytes"}})"
            "\n");
  // A length past what 64 bits hold is no number: Beast refuses it first.
  testing::RawClient huge(server.Port());
  huge.Send("POST /d HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n");
  auto bad = huge.ReadResponse();
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(testing::StatusOf(*bad), 400);
  // Only the first request entered the handler; both refusals came before it.
  EXPECT_EQ(calls, 1);
}

// The admission answers 503 ErrServiceBusy at once when it is full, and
// admits again once a request has left.
TEST(AdmitTest, FullAdmissionAnswers503) {
  auto admission = std::make_shared<Admission>(1);
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  Handler held = [&](ResponseWriter& w, Request&) {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    // Waiting gives the mutex up, which lets the test thread see `inside` and later set `release`.
    cv.wait(lock, [&] { return release; });
    w.Write("done");
  };
  // Declared after the mutex, flags and condition variable that the handler borrows, so it is
  // destroyed before them.
  TestServer server(NewRouter({{"A", "POST", "/a", Admit(admission)(held)}}));
  std::thread first([&] { EXPECT_EQ(Curl("POST", server.URL("/a")).body, "done"); });
  {
    // The second request must not start before the first holds the only place. If it got in
    // instead, it would wait for a release that this thread could no longer give.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  auto busy = Curl("POST", server.URL("/a"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  EXPECT_EQ(busy.body,
            R"json({"error":{"code":"ErrServiceBusy","message":"The service is busy, try again later","detail":"Too many chunk requests in progress (limit 1)"}})json"
            "\n");
  EXPECT_EQ(admission->InUse(), 1u);
  EXPECT_EQ(admission->Refused(), 1u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(admission->InUse(), 0u);
  // `release` is still true, so this request passes straight through the handler.
  EXPECT_EQ(Curl("POST", server.URL("/a")).body, "done");
}

}  // namespace
}  // namespace tessaline::rest
