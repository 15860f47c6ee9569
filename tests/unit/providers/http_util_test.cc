// The pieces of the HTTP layer that need no network: URL splitting,
// percent-encoding, the proxy choice from the environment, the backoff and
// the duration text of the log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "src/providers/duration_text.h"
#include "src/providers/http/proxy_env.h"
#include "src/providers/http/retry.h"
#include "src/providers/http/url.h"

namespace tessaline::providers::http {
namespace {

using namespace std::chrono_literals;

TEST(UrlTest, SplitsAbsoluteUrls) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* hostHeader;
    const char* path;
    const char* query;
  };
  // Scheme and host are lower-cased, and a missing port is filled in from the scheme. HostHeader
  // omits that default, so https on 443 gives "h" while http on 81 gives "h:81". User info and
  // fragment are dropped, and a missing path stays empty instead of becoming "/". An IPv6 host
  // loses its brackets in host but keeps them in the header.
  const Case cases[] = {
      {"http://127.0.0.1:9000/b/k?x=1", "http", "127.0.0.1", 9000, "127.0.0.1:9000", "/b/k", "x=1"},
      {"HTTPS://S3.Example.COM", "https", "s3.example.com", 443, "s3.example.com", "", ""},
      {"https://h:443/", "https", "h", 443, "h", "/", ""},
      {"http://h:80/p#frag", "http", "h", 80, "h", "/p", ""},
      {"http://[::1]:8080/a", "http", "::1", 8080, "[::1]:8080", "/a", ""},
      {"http://user:pw@h:81/", "http", "h", 81, "h:81", "/", ""},
      {"http://h?q", "http", "h", 80, "h", "", "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseUrl(c.url);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->HostHeader(), c.hostHeader);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
  }
  // A scheme is required, so "h:80/x" fails. Ports run from 1 to 65535, with 0 and 65536 testing
  // both edges, and after a closing bracket only a port, path or the like may follow.
  for (const char* bad : {"", "h:80/x", "://h", "http://", "http://h:0/", "http://h:65536",
                          "http://h:x/", "http://[::1/", "http://[::1]x/"}) {
    EXPECT_FALSE(ParseUrl(bad).has_value()) << bad;
  }
}

TEST(UrlTest, EncodesAllButUnreserved) {
  struct Case {
    std::string in;
    bool keepSlash;
    const char* want;
  };
  // Encoding works on bytes, not characters: the two UTF-8 bytes of an accented e become %C3%A9.
  // The NUL case passes its length of 5 because a string built from the bare literal would end at
  // the NUL.
  const Case cases[] = {
      {"abcXYZ019-_.~", false, "abcXYZ019-_.~"},
      {"a b", false, "a%20b"},
      {"a+b=c&d", false, "a%2Bb%3Dc%26d"},
      {"a/b/c", true, "a/b/c"},
      {"a/b", false, "a%2Fb"},
      {"100%", true, "100%25"},
      {"\xc3\xa9t\xc3\xa9", true, "%C3%A9t%C3%A9"},
      {std::string("nul\0x", 5), true, "nul%00x"},
      {"*'()!$", true, "%2A%27%28%29%21%24"},
  };
  for (const Case& c : cases) EXPECT_EQ(UriEncode(c.in, c.keepSlash), c.want) << c.in;
}

TEST(ProxyEnvTest, ChoosesByScheme) {
  // The arguments are the proxy for http, the proxy for https and the list of hosts to reach
  // directly. Neither proxy stands in for the other, so an https URL goes direct when just the
  // http one is set.
  ProxyEnv env("http://plain-proxy:3128", "http://tls-proxy:3129", "");
  EXPECT_EQ(env.ProxyFor("http://s3.example.com/b"), "http://plain-proxy:3128");
  EXPECT_EQ(env.ProxyFor("https://s3.example.com/b"), "http://tls-proxy:3129");
  EXPECT_EQ(ProxyEnv("", "", "").ProxyFor("https://s3.example.com/"), "");
  EXPECT_EQ(ProxyEnv("http://p:1", "", "").ProxyFor("https://s3.example.com/"), "");
}

TEST(ProxyEnvTest, LoopbackAndNoProxyGoDirect) {
  ProxyEnv env("http://p:1", "http://p:1",
               "internal.example, .corp.example, *.wild.example, 10.0.0.0/8, 192.168.1.5, "
               "onlyport.example:8443, [fd00::1]:9000");
  struct Case {
    const char* url;
    bool proxied;
  };
  // The loopback addresses and localhost are not in the list above; they go direct on their own.
  const Case cases[] = {
      {"http://127.0.0.1:9000/", false},    {"http://127.8.9.10/", false},
      {"http://localhost:9000/", false},    {"http://[::1]:9000/", false},
      {"https://internal.example/", false}, {"https://a.internal.example/", false},
      {"https://xinternal.example/", true}, {"https://corp.example/", true},
      {"https://a.corp.example/", false},   {"https://a.wild.example/", false},
      {"https://wild.example/", true},      {"http://10.200.3.4/", false},
      {"http://11.0.0.1/", true},           {"http://192.168.1.5:80/", false},
      {"http://192.168.1.6/", true},        {"https://onlyport.example:8443/", false},
      {"https://onlyport.example/", true},  {"http://[fd00::1]:9000/", false},
      {"http://[fd00::1]:9001/", true},     {"https://s3.amazonaws.com/", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(env.ProxyFor(c.url), c.proxied ? "http://p:1" : "") << c.url;
  }
  // A lone star sends everything direct, even with blanks around it.
  EXPECT_EQ(ProxyEnv("http://p:1", "http://p:1", " * ").ProxyFor("https://s3.amazonaws.com/"), "");
}

TEST(BackoffTest, DelaysGrowWithinTheirWindowAndStayUnderTheCap) {
  // The arguments are the normal base, the throttled base and the cap. Try n draws from a window
  // that starts at the base doubled n-1 times and is as wide as its start: try 3 gives 30 * 4 =
  // 120 up to 240 ms, and throttled try 2 gives 500 * 2 = 1000 up to 2000 ms.
  JitteredExponentialBackoff b(30ms, 500ms, 2s);
  // The delays are random, so one draw could land inside the window by luck; many draws make a
  // wrong bound likely to show.
  for (int i = 0; i < 200; ++i) {
    const auto d1 = b.Delay(1, false);
    EXPECT_GE(d1, 30ms);
    EXPECT_LT(d1, 60ms);
    const auto d3 = b.Delay(3, false);
    EXPECT_GE(d3, 120ms);
    EXPECT_LT(d3, 240ms);
    const auto t2 = b.Delay(2, true);
    EXPECT_GE(t2, 1000ms);
    EXPECT_LT(t2, 2000ms);
    // Doubling 500 ms 59 times would overflow a 64-bit count of nanoseconds, so the cap has to
    // hold without that product being formed. The result is exactly the cap, with no jitter.
    EXPECT_EQ(b.Delay(60, true), 2s);
  }
}

TEST(BackoffTest, JitterSpreadsTheDelays) {
  // The cap is far above the window of try 4, 240 to 480 ms. Delays cut to a cap would all be
  // equal and hide the jitter.
  JitteredExponentialBackoff b(30ms, 500ms, 20s);
  const auto first = b.Delay(4, false);
  bool differs = false;
  // Two equal draws can happen by chance, so the loop goes on until one differs and fails only
  // after 50 repeats.
  for (int i = 0; i < 50 && !differs; ++i) differs = b.Delay(4, false) != first;
  EXPECT_TRUE(differs);
}

TEST(DurationTextTest, WritesDurationsLikeTheOtherServices) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // Below a second a single unit is used, with a decimal fraction free of trailing zeros. From a
  // minute up the smaller units are written even when zero, as in 1h0m0s. The 3723.4 s case splits
  // into 3600 + 120 + 3.4, giving 1h2m3.4s.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {12345ns, "12.345\u00b5s"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3723s + 400ms, "1h2m3.4s"},
      {-250ms, "-250ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace tessaline::providers::http
