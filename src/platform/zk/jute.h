#pragma once
// The ZooKeeper wire format ("jute"): big-endian integers, length-prefixed
// strings and buffers (length -1 for null), one-byte booleans, vectors as a
// count and their elements. Every packet on the connection is a 4-byte length
// followed by that many bytes.
//
// Only the records this client speaks are here: the session handshake, the
// request and reply headers, and the bodies of auth, exists, create, get,
// set, delete, children and set-watches, plus watch notifications.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::platform::zk {

// Operation codes.
namespace opcode {
inline constexpr std::int32_t kNotification = 0;
inline constexpr std::int32_t kCreate = 1;
inline constexpr std::int32_t kDelete = 2;
inline constexpr std::int32_t kExists = 3;
inline constexpr std::int32_t kGetData = 4;
inline constexpr std::int32_t kSetData = 5;
inline constexpr std::int32_t kGetChildren = 8;
inline constexpr std::int32_t kPing = 11;
inline constexpr std::int32_t kClose = -11;
inline constexpr std::int32_t kSetAuth = 100;
inline constexpr std::int32_t kSetWatches = 101;
}  // namespace opcode

// Transaction ids the server gives a fixed meaning.
namespace xid {
inline constexpr std::int32_t kNotification = -1;
inline constexpr std::int32_t kPing = -2;
inline constexpr std::int32_t kAuth = -4;
inline constexpr std::int32_t kSetWatches = -8;
}  // namespace xid

// Permission bits of an ACL entry.
namespace perm {
inline constexpr std::int32_t kRead = 1;
inline constexpr std::int32_t kWrite = 2;
inline constexpr std::int32_t kCreate = 4;
inline constexpr std::int32_t kDelete = 8;
inline constexpr std::int32_t kAdmin = 16;
inline constexpr std::int32_t kAll = 31;
}  // namespace perm

// Creation modes.
namespace createmode {
inline constexpr std::int32_t kPersistent = 0;
inline constexpr std::int32_t kEphemeral = 1;
inline constexpr std::int32_t kSequential = 2;
}  // namespace createmode

// Largest packet this client accepts from a server.
inline constexpr std::int32_t kMaxPacket = 16 * 1024 * 1024;
// Length of the session password.
inline constexpr std::size_t kPasswordLength = 16;

struct Stat {
  std::int64_t czxid = 0;
  std::int64_t mzxid = 0;
  std::int64_t ctime = 0;
  std::int64_t mtime = 0;
  std::int32_t version = 0;
  std::int32_t cversion = 0;
  std::int32_t aversion = 0;
  std::int64_t ephemeralOwner = 0;
  std::int32_t dataLength = 0;
  std::int32_t numChildren = 0;
  std::int64_t pzxid = 0;

  bool operator==(const Stat&) const = default;
};

struct ACL {
  std::int32_t perms = 0;
  std::string scheme;
  std::string id;

  bool operator==(const ACL&) const = default;
};

struct ConnectRequest {
  std::int32_t protocolVersion = 0;
  std::int64_t lastZxidSeen = 0;
  std::int32_t timeOut = 0;  // milliseconds
  std::int64_t sessionId = 0;
  std::string passwd;
  bool readOnly = false;
};

struct ConnectResponse {
  std::int32_t protocolVersion = 0;
  std::int32_t timeOut = 0;  // negotiated, milliseconds; 0 when the session has expired
  std::int64_t sessionId = 0;
  std::string passwd;
  bool readOnly = false;  // only when the server sent it
};

struct ReplyHeader {
  std::int32_t xid = 0;
  std::int64_t zxid = 0;
  std::int32_t err = 0;
};

struct WatcherEvent {
  std::int32_t type = 0;
  std::int32_t state = 0;
  std::string path;
};

// Appends jute values to a byte string.
class Writer {
 public:
  void Int(std::int32_t v);
  void Long(std::int64_t v);
  void Bool(bool v);
  void String(std::string_view v);  // also for buffers
  void NullString();
  void StringVector(const std::vector<std::string>& v);
  void Acls(const std::vector<ACL>& acls);
  void Connect(const ConnectRequest& r);

  // A finished packet: the 4-byte length, then what was written.
  std::string Packet() const;
  const std::string& Bytes() const { return out_; }

 private:
  std::string out_;
};

// Reads jute values from a byte string. Any read past the end sets the failed
// flag and yields zero values; check ok() once at the end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  std::int32_t Int();
  std::int64_t Long();
  bool Bool();
  std::string String();  // a null string reads as empty
  Stat ReadStat();
  ReplyHeader Reply();
  WatcherEvent Event();
  ConnectResponse Connect();
  std::vector<std::string> StringVector();

  bool ok() const { return ok_; }
  std::size_t Remaining() const { return in_.size() - pos_; }

 private:
  bool Take(std::size_t n, const char** at);

  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Request bodies, each the bytes after the request header.
std::string RequestHeaderBytes(std::int32_t xid, std::int32_t op);
std::string AuthBody(std::string_view scheme, std::string_view credential);
std::string PathWatchBody(std::string_view path, bool watch);  // exists, get, children
std::string CreateBody(std::string_view path, std::string_view data, const std::vector<ACL>& acls,
                       std::int32_t mode);
std::string SetDataBody(std::string_view path, std::string_view data, std::int32_t version);
std::string DeleteBody(std::string_view path, std::int32_t version);
std::string SetWatchesBody(std::int64_t relativeZxid, const std::vector<std::string>& data,
                           const std::vector<std::string>& exist,
                           const std::vector<std::string>& child);

// A complete request packet: length, header, body.
std::string RequestPacket(std::int32_t xid, std::int32_t op, std::string_view body);

// The identity of a digest ACL for user:password, as the server computes it:
// "user:" followed by the Base64 of SHA-1("user:password").
std::string DigestId(std::string_view user, std::string_view password);

}  // namespace tessaline::platform::zk
