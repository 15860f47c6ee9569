/*
 * Encodes and decodes ZooKeeper's binary records: big-endian integers, and strings and lists
 * preceded by a 4-byte count. Writer appends fields to a buffer, and the body functions use it to
 * build request bodies that RequestPacket frames. Reader walks over received bytes and keeps a
 * failure flag: after the first short or malformed field, later reads return zero or empty values.
 * A caller therefore reads a whole record and must check the flag before using it.
 */
#include "src/platform/zk/jute.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

namespace tessaline::platform::zk {

// Works on the unsigned value and writes the high byte first: 258 becomes 00 00 01 02, and -1
// becomes ff ff ff ff.
void Writer::Int(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(u >> shift));
}

void Writer::Long(std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(u >> shift));
}

void Writer::Bool(bool v) { out_.push_back(v ? 1 : 0); }

// Length, then the bytes without a terminator: "ab" becomes 00 00 00 02 61 62. An empty string has
// length 0, which differs on the wire from NullString's -1.
void Writer::String(std::string_view v) {
  Int(static_cast<std::int32_t>(v.size()));
  out_.append(v);
}

void Writer::NullString() { Int(-1); }

void Writer::StringVector(const std::vector<std::string>& v) {
  Int(static_cast<std::int32_t>(v.size()));
  for (const auto& s : v) String(s);
}

void Writer::Acls(const std::vector<ACL>& acls) {
  Int(static_cast<std::int32_t>(acls.size()));
  for (const auto& acl : acls) {
    Int(acl.perms);
    String(acl.scheme);
    String(acl.id);
  }
}

// The order of these calls is the wire format; the same holds for every record here.
void Writer::Connect(const ConnectRequest& r) {
  Int(r.protocolVersion);
  Long(r.lastZxidSeen);
  Int(r.timeOut);
  Long(r.sessionId);
  String(r.passwd);
  Bool(r.readOnly);
}

// The length in front does not count its own 4 bytes. The writer's own buffer stays as it was.
std::string Writer::Packet() const {
  Writer framed;
  framed.Int(static_cast<std::int32_t>(out_.size()));
  framed.out_.append(out_);
  return std::move(framed.out_);
}

// pos_ never passes the end, so the subtraction cannot wrap, whereas pos_ + n could overflow for a
// huge n. On failure neither the position nor `*at` changes.
bool Reader::Take(std::size_t n, const char** at) {
  if (!ok_ || in_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  *at = in_.data() + pos_;
  pos_ += n;
  return true;
}

std::int32_t Reader::Int() {
  const char* p = nullptr;
  if (!Take(4, &p)) return 0;
  std::uint32_t u = 0;
  // Without the unsigned cast a byte such as 0xff could be sign-extended and overwrite the higher
  // bytes already read.
  for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<std::int32_t>(u);
}

std::int64_t Reader::Long() {
  const char* p = nullptr;
  if (!Take(8, &p)) return 0;
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<std::int64_t>(u);
}

bool Reader::Bool() {
  const char* p = nullptr;
  if (!Take(1, &p)) return false;
  return *p != 0;
}

std::string Reader::String() {
  std::int32_t n = Int();
  // Null (-1) and empty (0) both come back as an empty string; a length below -1 marks the input
  // as malformed.
  if (!ok_ || n <= 0) {
    if (n < -1) ok_ = false;
    return {};
  }
  const char* p = nullptr;
  if (!Take(static_cast<std::size_t>(n), &p)) return {};
  return std::string(p, static_cast<std::size_t>(n));
}

// Six 8-byte and five 4-byte fields, 68 bytes in all.
Stat Reader::ReadStat() {
  Stat s;
  s.czxid = Long();
  s.mzxid = Long();
  s.ctime = Long();
  s.mtime = Long();
  s.version = Int();
  s.cversion = Int();
  s.aversion = Int();
  s.ephemeralOwner = Long();
  s.dataLength = Int();
  s.numChildren = Int();
  s.pzxid = Long();
  return s;
}

ReplyHeader Reader::Reply() {
  ReplyHeader h;
  h.xid = Int();
  h.zxid = Long();
  h.err = Int();
  return h;
}

WatcherEvent Reader::Event() {
  WatcherEvent e;
  e.type = Int();
  e.state = Int();
  e.path = String();
  return e;
}

ConnectResponse Reader::Connect() {
  ConnectResponse r;
  r.protocolVersion = Int();
  r.timeOut = Int();
  r.sessionId = Long();
  r.passwd = String();
  // Servers since 3.3 add the read-only flag; older ones end here.
  if (ok_ && Remaining() >= 1) r.readOnly = Bool();
  return r;
}

std::vector<std::string> Reader::StringVector() {
  std::int32_t n = Int();
  std::vector<std::string> out;
  if (!ok_ || n <= 0) return out;
  // Each element takes at least its 4-byte length: refuse counts the packet
  // cannot hold before reserving anything.
  if (static_cast<std::size_t>(n) > Remaining() / 4) {
    ok_ = false;
    return out;
  }
  out.reserve(static_cast<std::size_t>(n));
  // Stops at the first bad element. The list may then end in an empty string, so it counts only if
  // the reader is still ok.
  for (std::int32_t i = 0; i < n && ok_; ++i) out.push_back(String());
  return out;
}

std::string RequestHeaderBytes(std::int32_t x, std::int32_t op) {
  Writer w;
  w.Int(x);
  w.Int(op);
  return w.Bytes();
}

std::string AuthBody(std::string_view scheme, std::string_view credential) {
  Writer w;
  w.Int(0);  // type, unused by the server
  w.String(scheme);
  w.String(credential);
  return w.Bytes();
}

std::string PathWatchBody(std::string_view path, bool watch) {
  Writer w;
  w.String(path);
  w.Bool(watch);
  return w.Bytes();
}

std::string CreateBody(std::string_view path, std::string_view data, const std::vector<ACL>& acls,
                       std::int32_t mode) {
  Writer w;
  w.String(path);
  w.String(data);
  w.Acls(acls);
  w.Int(mode);
  return w.Bytes();
}

// The server writes only if the node still has `version`; -1 matches any version.
std::string SetDataBody(std::string_view path, std::string_view data, std::int32_t version) {
  Writer w;
  w.String(path);
  w.String(data);
  w.Int(version);
  return w.Bytes();
}

std::string DeleteBody(std::string_view path, std::int32_t version) {
  Writer w;
  w.String(path);
  w.Int(version);
  return w.Bytes();
}

// Sets watches again after a reconnection. The server compares the nodes with relativeZxid and
// fires at once for changes made since. The three lists must keep this order.
std::string SetWatchesBody(std::int64_t relativeZxid, const std::vector<std::string>& data,
                           const std::vector<std::string>& exist,
                           const std::vector<std::string>& child) {
  Writer w;
  w.Long(relativeZxid);
  w.StringVector(data);
  w.StringVector(exist);
  w.StringVector(child);
  return w.Bytes();
}

std::string RequestPacket(std::int32_t x, std::int32_t op, std::string_view body) {
  std::string packet;
  // Counts the 8 header bytes and the body, not the length field: a 10-byte body gives length 18
  // and a packet of 22 bytes.
  auto length = static_cast<std::uint32_t>(8 + body.size());
  packet.reserve(4 + length);
  for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<char>(length >> shift));
  packet += RequestHeaderBytes(x, op);
  packet.append(body);
  return packet;
}

// Builds the id of a digest ACL: the user, a colon, and the Base64 form of SHA-1 over
// "user:password".
std::string DigestId(std::string_view user, std::string_view password) {
  std::string credential;
  // Room for everything up front keeps append from reallocating, which could leave a piece of the
  // password in freed memory that the cleanse below does not reach.
  credential.reserve(user.size() + 1 + password.size());
  credential.append(user).append(":").append(password);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  unsigned int digestLength = 0;
  EVP_Digest(credential.data(), credential.size(), digest.data(), &digestLength, EVP_sha1(),
             nullptr);
  OPENSSL_cleanse(credential.data(), credential.size());
  // 20 digest bytes make 4 * (22 / 3) = 28 characters, plus one for the terminating NUL that
  // EVP_EncodeBlock writes but does not count in `n`.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
  int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digestLength));
  std::string id(user);
  id += ':';
  id.append(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
  return id;
}

}  // namespace tessaline::platform::zk
