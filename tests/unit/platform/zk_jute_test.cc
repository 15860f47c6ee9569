/*
 * Checks ZooKeeper's wire format from both ends: values go through Writer or a body builder, are
 * compared with hand-worked bytes or sizes, and are decoded by Reader. Reader consumes its input
 * in sequence, so reads must follow the order of the writes, and ok() and Remaining() then show
 * that nothing failed or was left over. Error codes, digest ids and host:port splitting are
 * checked by value.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/platform/zk/conn.h"
#include "src/platform/zk/errors.h"
#include "src/platform/zk/jute.h"

namespace tessaline::platform::zk {
namespace {

// Takes int so that 0xff can stand in a braced list; as a signed char it would be a narrowing
// error.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(JuteTest, PrimitivesAreBigEndianAndLengthPrefixed) {
  Writer w;
  w.Int(0x01020304);
  w.Long(-2);
  w.Bool(true);
  w.String("ab");
  // Null is length -1, four 0xff bytes without payload, unlike an empty string's length 0.
  w.NullString();
  EXPECT_EQ(w.Bytes(), Bytes({1, 2, 3, 4, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
                              1, 0, 0, 0, 2,    'a',  'b',  0xff, 0xff, 0xff, 0xff}));
  Reader r(w.Bytes());
  EXPECT_EQ(r.Int(), 0x01020304);
  EXPECT_EQ(r.Long(), -2);
  EXPECT_TRUE(r.Bool());
  EXPECT_EQ(r.String(), "ab");
  EXPECT_EQ(r.String(), "");  // null reads as empty
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(JuteTest, RequestPacketFramesHeaderAndBody) {
  std::string packet = RequestPacket(7, opcode::kGetData, PathWatchBody("/a", true));
  // length 8 (header) + 4 + 2 (path) + 1 (watch) = 15
  EXPECT_EQ(packet, Bytes({0, 0, 0, 15, 0, 0, 0, 7, 0, 0, 0, 4, 0, 0, 0, 2, '/', 'a', 1}));
}

TEST(JuteTest, CreateBodyCarriesAclAndMode) {
  std::vector<ACL> acls = {{perm::kAll, "digest", "u:x"}};
  const std::string body = CreateBody("/n", "v", acls, createmode::kEphemeral);
  Reader r(body);
  EXPECT_EQ(r.String(), "/n");
  EXPECT_EQ(r.String(), "v");
  EXPECT_EQ(r.Int(), 1);
  // 31 sets five permission bits, 1+2+4+8+16. The 1 before it is the ACL count, the 1 after the id
  // the ephemeral flag.
  EXPECT_EQ(r.Int(), 31);
  EXPECT_EQ(r.String(), "digest");
  EXPECT_EQ(r.String(), "u:x");
  EXPECT_EQ(r.Int(), 1);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(JuteTest, ConnectResponseWithAndWithoutReadOnlyFlag) {
  Writer w;
  w.Int(0);
  w.Int(4000);
  w.Long(0x1234);
  w.String(std::string(16, 'p'));
  {
    // Runs before the flag is written: 4+4+8+4+16 = 36 bytes end right after the password, and
    // Connect must take the missing byte as false, not as truncation.
    Reader r(w.Bytes());
    ConnectResponse c = r.Connect();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(c.timeOut, 4000);
    EXPECT_EQ(c.sessionId, 0x1234);
    EXPECT_EQ(c.passwd, std::string(16, 'p'));
    EXPECT_FALSE(c.readOnly);
  }
  w.Bool(true);
  Reader r(w.Bytes());
  EXPECT_TRUE(r.Connect().readOnly);
  EXPECT_TRUE(r.ok());
}

TEST(JuteTest, MalformedInputFailsWithoutOverreading) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The third length is -2, and only -1 means null. The last count is 2147483647 with just four
  // bytes behind it.
  const Case cases[] = {
      {"truncated int", Bytes({0, 0, 1})},
      {"string longer than the packet", Bytes({0, 0, 0, 9, 'a', 'b'})},
      {"negative string length below -1", Bytes({0xff, 0xff, 0xff, 0xfe})},
      {"vector count beyond the packet", Bytes({0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.bytes);
    if (std::string(c.name).find("vector") != std::string::npos) {
      EXPECT_TRUE(r.StringVector().empty());
    } else if (std::string(c.name).find("int") != std::string::npos) {
      EXPECT_EQ(r.Int(), 0);
    } else {
      EXPECT_EQ(r.String(), "");
    }
    // 0 and "" are also valid values, so ok() is what tells a failed read from a real one.
    EXPECT_FALSE(r.ok());
  }
}

TEST(JuteTest, StatRoundTripsInWireOrder) {
  Writer w;
  for (std::int64_t v : {1, 2, 3, 4}) w.Long(v);
  for (std::int32_t v : {5, 6, 7}) w.Int(v);
  w.Long(8);
  w.Int(9);
  w.Int(10);
  w.Long(11);
  // Four longs, three ints, a long, two ints and a long: 32+12+8+8+8 = 68.
  EXPECT_EQ(w.Bytes().size(), 68u);
  Reader r(w.Bytes());
  Stat s = r.ReadStat();
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(s, (Stat{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(JuteTest, DigestIdMatchesTheServersScheme) {
  // The value ZooKeeper's own DigestAuthenticationProvider gives "super:admin".
  EXPECT_EQ(DigestId("super", "admin"), "super:xQJmxLMiHGwaqBvst5y6rkB6HQs=");
}

TEST(ZkErrorsTest, CodesAreTellApartAndUnknownNumbersNamed) {
  ErrorT noNode = MakeError(-101);
  EXPECT_TRUE(Is(noNode, Code::kNoNode));
  EXPECT_FALSE(Is(noNode, Code::kNodeExists));
  EXPECT_FALSE(Is(ErrorT::Plain("other"), Code::kNoNode));
  EXPECT_EQ(CodeText(-9999), "zookeeper: unknown error -9999");
}

TEST(SplitHostPortTest, Cases) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  };
  // A host that itself holds colons needs brackets, which are stripped: "[::1]:2181" gives "::1",
  // while the bare form is refused. An empty host or port is refused too.
  const Case cases[] = {
      {"127.0.0.1:2181", true, "127.0.0.1", "2181"},
      {"zk.example:2281", true, "zk.example", "2281"},
      {"[::1]:2181", true, "::1", "2181"},
      {"::1:2181", false, "", ""},
      {"127.0.0.1", false, "", ""},
      {":2181", false, "", ""},
      {"host:", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = SplitHostPort(c.in);
    ASSERT_EQ(hp.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

}  // namespace
}  // namespace tessaline::platform::zk
