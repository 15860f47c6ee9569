// The floor of the chunk path as a program: a bare forwarder that does only
// what the formats require of a chunk on its way, with nothing of a service
// around it (no router, no tokens, no worker pools, no logs).
//
//   upload:   read the body into a pool buffer, MD5 while it arrives, compare
//             with the argument's checksum; on the encrypting tier seal it
//             with AES-256-GCM (the store client then hashes the sealed
//             bytes); PUT it as a new object through our own store client;
//             record its object and chunk rows in the instance's database
//             in one transaction (the service's two inserts and commit).
//   download: look the chunk's object up in the database (the service's
//             lookup), GET the object into a pool buffer through the same
//             client (which takes its MD5 as it arrives), compare that with
//             the stored checksum, open the seal on the encrypting tier,
//             SHA-256 the chunk, answer it from the buffer.
//
// The statements are the service's, prepared once on the connection's own
// MariaDB connection (Connector/C through the project's driver, no pool):
// the least a chunk's records can cost.
//
// It speaks the chunk routes as the agent's client does, so chunk_bench
// drives it with the same client, bytes and concurrency as the service.
// Plain sockets, a thread per connection, blocking I/O.
//
//   chunk_forwarder STORE INSTANCE_DIR BUCKET ENC_TIER PORT_FILE
//     listens on a free loopback port and writes it to PORT_FILE; runs until
//     killed. The database is the instance's (service.env), on the MariaDB
//     peer of TESSALINE_PEERS_DIR.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/bench_store.h"
#include "src/db/mysql_driver.h"
#include "src/db/records.h"
#include "src/db/sql_db.h"
#include "src/platform/buffer_pool.h"
#include "src/platform/context.h"
#include "src/platform/log.h"
#include "src/platform/strings.h"
#include "src/security/crypt.h"
#include "src/security/digest.h"
#include "src/security/md5_mb.h"
#include "tests/support/peers_env.h"

namespace {

using tessaline::platform::Context;
using tessaline::platform::PooledBuffer;
namespace security = tessaline::security;
namespace platform = tessaline::platform;

namespace db = tessaline::db;
using tessaline::platform::Status;

// The service's lookup of a chunk's object row (its kept statement).
constexpr std::string_view kChunkToObject =
    "SELECT core_object_journal.objectid, core_object_journal.target, "
    "core_object_journal.bucket, core_object_journal.enckey, core_object_journal.usecount, "
    "core_object_journal.size FROM core_chunk_journal INNER JOIN core_object_journal ON "
    "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid "
    "= ?";

// The key id recorded with a sealed chunk: the forwarder has one key.
constexpr std::int64_t kKeyID = 1;

struct Forwarder {
  std::shared_ptr<tessaline::providers::ObjectStore> store;
  std::unique_ptr<db::Connector> connector;
  std::string bucket;
  unsigned long encTier = 0;
  std::uint32_t account = 0;  // the target of the object rows
  std::string key;            // the one data key of the encrypting tier
};

// One client connection's database connection and its three statements.
struct Records {
  std::unique_ptr<db::DriverConn> conn;
  std::unique_ptr<db::DriverStmt> objectInsert, chunkInsert, chunkToObject;

  bool Open(const Forwarder& f) {
    auto c = f.connector->Connect();
    if (!c.ok()) return Fail("connect", c.error());
    conn = std::move(*c);
    auto prepare = [&](std::string_view sql, std::unique_ptr<db::DriverStmt>& into) {
      auto s = conn->Prepare(sql);
      if (!s.ok()) return Fail("prepare", s.error());
      into = std::move(*s);
      return true;
    };
    return prepare(db::sqltext::kObjectInsert, objectInsert) &&
           prepare(db::sqltext::kChunkInsert, chunkInsert) &&
           prepare(kChunkToObject, chunkToObject);
  }

  // The object and chunk rows of a stored chunk, in one transaction.
  bool Record(const std::string& id, unsigned long tier, std::uint32_t account,
              const std::string& bucket, std::size_t size, const std::string& hash,
              std::int64_t keyID) {
    if (Status s = conn->Begin(); !s.ok()) return Fail("begin", s.error());
    auto o = objectInsert->Exec(
        db::MakeArgs(id, tier, account, bucket, static_cast<std::int64_t>(size), hash, keyID, 1));
    if (!o.ok()) return Fail("insert", o.error());
    auto c = chunkInsert->Exec(db::MakeArgs(id, id));
    if (!c.ok()) return Fail("insert", c.error());
    if (Status s = conn->Commit(); !s.ok()) return Fail("commit", s.error());
    return true;
  }

  // The stored size and key id of a chunk; false when there is no row.
  bool Lookup(const std::string& id, std::int64_t& size, std::int64_t& keyID) {
    auto rows = chunkToObject->Query(db::MakeArgs(id));
    if (!rows.ok()) return Fail("lookup", rows.error());
    auto next = (*rows)->Next();
    if (!next.ok() || !*next) return false;
    const std::vector<db::Value>& row = (*rows)->Row();
    auto number = [](const db::Value& v) -> std::int64_t {
      if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
      if (const auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<std::int64_t>(*u);
      if (const auto* t = std::get_if<std::string>(&v)) return std::stoll(*t);
      return 0;
    };
    keyID = number(row.at(3));
    size = number(row.at(5));
    (void)(*rows)->Close();
    return true;
  }

  static bool Fail(const char* what, const tessaline::platform::ErrorT& err) {
    std::fprintf(stderr, "chunk_forwarder: database %s: %s\n", what, err.Error().c_str());
    return false;
  }
};

bool SendAll(int fd, const iovec* parts, int count) {
  std::vector<iovec> rest(parts, parts + count);
  std::size_t at = 0;
  while (at < rest.size()) {
    ssize_t n = ::writev(fd, rest.data() + at, static_cast<int>(rest.size() - at));
    if (n < 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (at < rest.size() && left >= rest[at].iov_len) left -= rest[at++].iov_len;
    if (at < rest.size()) {
      rest[at].iov_base = static_cast<char*>(rest[at].iov_base) + left;
      rest[at].iov_len -= left;
    }
  }
  return true;
}

bool Answer(int fd, int status, const std::string& extraHeaders, const void* body,
            std::size_t size) {
  const std::string head = "HTTP/1.1 " + std::to_string(status) +
                           (status == 200 ? " OK" : " Error") + "\r\n" + extraHeaders +
                           "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<void*>(body), size}};
  return SendAll(fd, parts, size > 0 ? 2 : 1);
}

struct Head {
  std::string target;
  std::string arg;
  std::size_t length = 0;
};

// Reads a request head; what follows it in `pending` is the body's start.
bool ReadHead(int fd, std::string& pending, Head& head) {
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    char piece[4096];
    ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) return false;
    pending.append(piece, static_cast<std::size_t>(n));
  }
  const std::string text = pending.substr(0, end);
  pending.erase(0, end + 4);
  std::size_t lineEnd = text.find("\r\n");
  const std::string line = text.substr(0, lineEnd);
  const std::size_t s1 = line.find(' ');
  head.target = line.substr(s1 + 1, line.find(' ', s1 + 1) - s1 - 1);
  while (lineEnd != std::string::npos) {
    const std::size_t next = text.find("\r\n", lineEnd + 2);
    const std::string field = text.substr(lineEnd + 2, next - lineEnd - 2);
    lineEnd = next;
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = platform::ToLower(field.substr(0, colon));
    std::string value = field.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "content-length") head.length = std::stoull(value);
    if (name == "hlx-arg") head.arg = value;
  }
  return true;
}

bool Upload(Forwarder& f, Records& records, int fd, std::string& pending, const Head& head) {
  const auto arg = nlohmann::json::parse(head.arg, nullptr, false);
  PooledBuffer buf = tessaline::platform::GetBufFromPool();
  if (arg.is_discarded() || head.length == 0 ||
      head.length + security::kSealOverhead > buf.capacity()) {
    return false;
  }
  security::StreamDigest md5(security::StreamDigest::Kind::kMd5);
  std::uint8_t* dst = buf.data();
  std::size_t got = std::min(pending.size(), head.length);
  std::memcpy(dst, pending.data(), got);
  pending.erase(0, got);
  md5.Update({dst, got});
  while (got < head.length) {
    ssize_t n = ::recv(fd, dst + got, head.length - got, 0);
    if (n <= 0) return false;
    md5.Update({dst + got, static_cast<std::size_t>(n)});
    got += static_cast<std::size_t>(n);
  }
  const std::string sum = md5.Text();
  if (sum != arg.value("checksum", "")) return Answer(fd, 400, "", "checksum", 8);

  const unsigned long tier = arg.value("tierid", 0ul);
  const bool seal = tier == f.encTier;
  std::size_t size = head.length;
  if (seal) {
    auto sealed = security::EncryptGCM(std::span(buf.data(), buf.capacity()), head.length, f.key);
    if (!sealed.ok()) return Answer(fd, 500, "", "seal", 4);
    size = *sealed;
  }
  // Shaped like the service's chunk ids, so that the agent tool can drive
  // the forwarder as well; the object's id and key too, so that the bench
  // removes the forwarder's objects by the chunk ids it was given.
  const std::string id = tessaline::db::UUID::Random().String();
  auto put = f.store->PutObject(Context().WithTimeout(std::chrono::seconds(180)), 0, f.bucket, id,
                                std::span<const std::uint8_t>(buf.data(), size),
                                seal ? std::string_view() : std::string_view(sum));
  if (!put.ok()) return Answer(fd, 500, "", "put", 3);
  if (!records.Record(id, tier, f.account, f.bucket, head.length, sum, seal ? kKeyID : 0)) {
    return Answer(fd, 500, "", "record", 6);
  }
  const std::string body = "{\"chunkid\":\"" + id + "\"}\n";
  return Answer(fd, 200, "Content-Type: application/json\r\n", body.data(), body.size());
}

bool Download(Forwarder& f, Records& records, int fd, const Head& head) {
  const auto arg = nlohmann::json::parse(head.arg, nullptr, false);
  const std::string id = arg.is_discarded() ? std::string() : arg.value("chunkid", "");
  std::int64_t size = 0;
  std::int64_t keyID = 0;
  if (!records.Lookup(id, size, keyID)) return Answer(fd, 404, "", "", 0);
  auto got = f.store->GetObject(Context().WithTimeout(std::chrono::seconds(180)), 0, f.bucket, size,
                                id, id);
  if (!got.ok()) return Answer(fd, 500, "", "get", 3);
  PooledBuffer& buf = got->BufPtr;
  // The store client took the MD5 as the bytes arrived, as it does for the
  // service.
  const std::string md5 =
      got->BodyMD5.empty() ? security::Md5Base64(buf.span()) : std::move(got->BodyMD5);
  if (md5 != got->Checksum) return Answer(fd, 503, "", "md5", 3);
  std::span<std::uint8_t> chunk = buf.span();
  if (keyID != 0) {
    auto plain = security::DecryptGCM(buf.span(), f.key);
    if (!plain.ok()) return Answer(fd, 503, "", "open", 4);
    chunk = *plain;
  }
  const std::string sum = security::Sha256Hex(chunk);
  return Answer(fd, 200,
                "HLX-Arg: {\"checksum\":\"" + sum + "\"}\r\nContent-Type: binary/octet-stream\r\n",
                chunk.data(), chunk.size());
}

void Serve(Forwarder& f, int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string pending;
  Records records;
  if (!records.Open(f)) {
    ::close(fd);
    return;
  }
  for (;;) {
    Head head;
    if (!ReadHead(fd, pending, head)) break;
    bool ok = false;
    if (head.target.rfind("/api/v1/objects/upload_chunk", 0) == 0) {
      ok = Upload(f, records, fd, pending, head);
    } else if (head.target.rfind("/api/v1/objects/download_chunk", 0) == 0) {
      ok = Download(f, records, fd, head);
    } else {
      // Deletions: the forwarder keeps nothing to release; the bench removes
      // the bucket's objects itself.
      std::string drop = pending.substr(0, std::min(pending.size(), head.length));
      pending.erase(0, drop.size());
      std::vector<char> rest(head.length - drop.size());
      std::size_t at = 0;
      while (at < rest.size()) {
        ssize_t n = ::recv(fd, rest.data() + at, rest.size() - at, 0);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ok = Answer(fd, 200, "", "", 0);
    }
    if (!ok) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: chunk_forwarder STORE INSTANCE_DIR BUCKET ENC_TIER PORT_FILE\n");
    return 2;
  }
  tessaline::platform::clog::SetSinkForTesting([](std::string_view) {});
  (void)tessaline::platform::clog::SetLogLevel("error");
  // The floor hashes one chunk at a time with OpenSSL's MD5, the yardstick
  // the service's shared lanes are measured against.
  security::SetProcessMd5Engine(security::Md5Engine::kOpenSsl);
  const std::string dir = argv[2];
  tessaline::bench::Env env = tessaline::testing::ReadEnvFile(dir + "/service.env");
  Forwarder f;
  f.bucket = argv[3];
  f.encTier = std::stoul(argv[4]);
  f.account = static_cast<std::uint32_t>(std::stoul(env["CLOUD_ACCOUNT_ID"]));
  f.store = tessaline::bench::DirectStore(argv[1], env, dir, f.bucket);
  {
    auto peer = tessaline::testing::ReadPeerEnv("mariadb");
    if (peer.empty()) {
      std::fprintf(stderr, "chunk_forwarder: the MariaDB peer is not running\n");
      return 1;
    }
    db::MySQLOptions o;
    o.host = peer["MARIADB_HOST"];
    o.port = static_cast<unsigned>(std::stoul(peer["MARIADB_PORT"]));
    o.user = peer["MARIADB_USER"];
    o.password = peer["MARIADB_PASSWORD"];
    o.database = env["TESSALINE_DB_NAME"];
    f.connector = db::NewMySQLConnector(o);
  }
  auto key = security::GenerateEncryptKey(256);
  if (!key.ok()) {
    std::fprintf(stderr, "chunk_forwarder: %s\n", key.error().Error().c_str());
    return 1;
  }
  f.key = std::move(*key);

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1024) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("chunk_forwarder: listen");
    return 1;
  }
  {
    std::ofstream(std::string(argv[5]) + ".tmp") << ntohs(addr.sin_port) << "\n";
    std::rename((std::string(argv[5]) + ".tmp").c_str(), argv[5]);
  }
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([&f, fd] { Serve(f, fd); }).detach();
  }
}
