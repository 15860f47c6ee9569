/*
 * Checks path cleaning directly, then routing over real HTTP. The fixture starts a loopback server
 * around a router with two POST routes, and Curl sends it requests. Each handler writes its own
 * route's name, so the body shows which route was chosen. The remaining tests pin the answers
 * given when no handler runs: 404, 405 and 301.
 */
#include "src/rest/router.h"

#include <gtest/gtest.h>

#include "tests/unit/rest/test_http.h"

namespace tessaline::rest {
namespace {

using testing::Curl;
using testing::TestServer;

// A trailing slash survives cleaning, but a final ".." leaves none: "/a/b/.." gives "/a" while
// "/a/b/../" gives "/a/". Going above the root stays at the root.
TEST(CleanPathTest, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},           {"/", "/"},          {"/a/b", "/a/b"},  {"/a/b/", "/a/b/"},
      {"//a///b", "/a/b"}, {"/a/./b", "/a/b"},  {"/a/../b", "/b"}, {"/../../a", "/a"},
      {"/a/b/..", "/a"},   {"/a/b/../", "/a/"}, {"a/b", "/a/b"},   {"/.", "/"},
      {"/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// A router over two POST routes whose handler answers with the route's name.
class RouterTest : public ::testing::Test {
 protected:
  // The name is captured by value because the handler outlives this call.
  static Handler Named(std::string name) {
    return [name](ResponseWriter& w, Request&) { w.Write(name); };
  }
  // GoogleTest builds a new fixture for each test, so each has its own server and port.
  TestServer server_{NewRouter({
      {"Alive", "POST", "/api/v1/data/isalive", Named("alive")},
      {"Download", "POST", "/api/v1/objects/download_chunk", Named("download")},
  })};
};

TEST_F(RouterTest, ExactPathAndMethodReachTheHandler) {
  auto r = Curl("POST", server_.URL("/api/v1/objects/download_chunk?x=1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "download");
}

TEST_F(RouterTest, UnknownPathIs404WithItsText) {
  auto r = Curl("POST", server_.URL("/api/v1/objects/nothing"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(RouterTest, OtherMethodsOnAKnownPathAre405WithAnEmptyBody) {
  for (const char* method : {"GET", "PUT", "DELETE", "PATCH"}) {
    auto r = Curl(method, server_.URL("/api/v1/data/isalive"));
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "") << method;
  }
}

// Only the first redirect is checked. "/api//v1/data/isalive/" is cleaned to a path that still
// ends in a slash, which is not the registered path yet.
TEST_F(RouterTest, RedirectsToTheRegisteredOrCleanedPath) {
  struct Case {
    const char* request;
    const char* location;
  } cases[] = {
      {"/api/v1/objects/download_chunk/", "/api/v1/objects/download_chunk"},
      {"/api/v1/objects/download_chunk/?a=1&b=2", "/api/v1/objects/download_chunk?a=1&b=2"},
      {"//api/v1/data/isalive", "/api/v1/data/isalive"},
      {"/api/v1/x/../data/./isalive", "/api/v1/data/isalive"},
      {"/api//v1/data/isalive/", "/api/v1/data/isalive/"},
  };
  for (const auto& c : cases) {
    // Curl does not follow redirects, so the 301 itself is seen.
    auto r = Curl("POST", server_.URL(c.request), "", {});
    EXPECT_EQ(r.status, 301) << c.request;
    EXPECT_EQ(r.Header("Location"), c.location) << c.request;
  }
}

TEST_F(RouterTest, TrailingSlashWithAnotherMethodIs405) {
  // The method counts here: POST with a trailing slash is redirected, GET is refused.
  auto r = Curl("GET", server_.URL("/api/v1/data/isalive/"));
  EXPECT_EQ(r.status, 405);
}

}  // namespace
}  // namespace tessaline::rest
