// The agent's put, get and rm against a scripted HTTP responder on loopback:
// the service cannot be made to answer 503, to drop a connection after
// reading a request, or to send a checksum that does not match, on demand.
// The responder records every request and answers as each test says.

#include "tools/agent/transfer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/platform/strings.h"
#include "tools/agent/chunking.h"
#include "tools/agent/exit_status.h"
#include "tools/agent/partial_manifest.h"

namespace tessaline::agent {
namespace {

namespace fs = std::filesystem;

// One request as read from the socket. The route is the bare request target, and lower-case header
// names let tests look up "hlx-arg" however the client wrote it.
struct Request {
  std::string route;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// What a script wants sent back. When drop is set the other members are ignored, which is why
// dropped answers can carry a status of 0.
struct Answer {
  int status = 200;
  std::vector<std::string> headers;
  std::string body;
  bool drop = false;  // close the connection without answering
};

// One request per connection ("Connection: close" on every answer), or with
// `keepAlive` as many as the client sends on it.
class Responder {
 public:
  using Script = std::function<Answer(const Request&, int sameRouteCount)>;

  // The port is left at zero, so the system picks a free one and getsockname reads it back for
  // Url(). Listening starts before the constructor returns, so a client can connect at once. The
  // thread starts last, in the body, when the members declared after it are already built.
  explicit Responder(Script script, bool keepAlive = false)
      : script_(std::move(script)), keepAlive_(keepAlive) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before the shutdown, so the serving loop finds it set once accept returns. The
  // join waits for the connection being handled; with keepAlive that lasts until the client closes
  // it.
  ~Responder() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, so a test can walk through it while the serving thread
  // goes on recording.
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Connections accepted so far.
  int Connections() const { return connections_; }
  // Counts requests whose whole target equals route, dropped and failed ones included, since each
  // is recorded before it is answered.
  int Count(const std::string& route) {
    int n = 0;
    for (const auto& r : Requests()) n += r.route == route;
    return n;
  }

 private:
  // One thread takes the connections in turn, so calls of one responder's script never overlap.
  // Parallel clients wait in the listen queue. A failed accept ends the loop.
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      // The work is in the condition. Without keepAlive the loop ends after one request, and with
      // it when Handle returns false.
      while (Handle(c) && keepAlive_) {
      }
      ::close(c);
    }
  }
  // Appends what one recv gives, at most 64 KiB. End of stream and an error both give false, and
  // the caller then gives up the connection.
  static bool ReadSome(int c, std::string& buf) {
    char tmp[65536];
    ssize_t n = ::recv(c, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  // Reads one request and answers it; false when the connection is done.
  bool Handle(int c) {
    // The buffer is new for every request, so a client on a kept connection has to wait for each
    // answer before it sends more.
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadSome(c, buf)) return false;
    }
    Request r;
    std::string head = buf.substr(0, end);
    std::size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // Drops the method and then the protocol version: "POST /x HTTP/1.1" becomes "/x HTTP/1.1" and
    // then "/x".
    r.route = first.substr(first.find(' ') + 1);
    r.route = r.route.substr(0, r.route.find(' '));
    std::size_t at = lineEnd + 2;
    while (lineEnd != std::string::npos && at < head.size()) {
      lineEnd = head.find("\r\n", at);
      std::string line =
          head.substr(at, lineEnd == std::string::npos ? std::string::npos : lineEnd - at);
      // On the last header line lineEnd is npos and this sum wraps round to 1. The loop still
      // ends, because its condition tests lineEnd first.
      at = lineEnd + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name = platform::ToLower(name);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A header sent twice keeps its last value.
      r.headers[name] = value;
    }
    // A request without Content-Length counts as having no body; chunked transfer coding is not
    // decoded.
    std::size_t length =
        r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    // Skips the four bytes of the blank line. Part of the body, or all of it, may have arrived
    // together with the head.
    r.body = buf.substr(end + 4);
    while (r.body.size() < length) {
      std::string more;
      if (!ReadSome(c, more)) return false;
      r.body += more;
    }
    // The number of earlier requests on this route: 0 for the first, 1 for the second. Scripts use
    // it to fail a first attempt and accept its repeat.
    int same = 0;
    {
      std::lock_guard lock(mu_);
      for (const auto& old : requests_) same += old.route == r.route;
      // Recorded before the script runs, so a dropped request is still seen by Count and Requests.
      // The lock is released first, so a slow script does not block those calls.
      requests_.push_back(r);
    }
    Answer a = script_(r, same);
    // The request has been read in full by now, so the client cannot tell whether the service
    // acted on it before the connection closed.
    if (a.drop) return false;
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
    if (!keepAlive_) out += "Connection: close\r\n";
    for (const auto& h : a.headers) out += h + "\r\n";
    // The length is taken from the body as the script left it, so a shortened body still makes a
    // well-formed answer.
    out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
      // already gone into an error here instead of a SIGPIPE that would end the test program.
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  Script script_;
  bool keepAlive_ = false;
  std::atomic<int> connections_{0};
  int fd_ = -1;
  int port_ = 0;
  // Set by the destructor's thread and read by the serving thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards requests_, which the serving thread fills while tests read it.
  std::mutex mu_;
  std::vector<Request> requests_;
};

const std::string kUpload(kUploadRoute);
const std::string kDownload(kDownloadRoute);
const std::string kDelete(kDeleteRoute);
const std::string kDeleteNow(kDeleteNowRoute);

// Builds an id in UUID form from n, padded to twelve digits: IdFor(7) ends in -000000000007.
// Different small numbers give different ids, and the 36 characters fit the buffer.
std::string IdFor(int n) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// A stored chunk's answer, with a new chunk id.
Answer Stored(const Request&) {
  // Shared by all responders in the process, so no two stored chunks get the same id, even across
  // tests. It is atomic because each responder answers on its own thread.
  static std::atomic<int> next{1};
  return Answer{200,
                {"Content-Type: application/json; charset=UTF-8"},
                "{\"chunkid\":\"" + IdFor(next++) + "\"}\n"};
}

// The error code is the same for every status, so tests that use this helper vary the status
// alone.
Answer Error(int status) {
  return Answer{status, {}, R"({"error":{"code":"ErrX","message":"m","detail":"d"}})"};
}

// Gives each test a directory of its own, options aimed at its responder, and the notes the
// transfer code reports.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs running side by side out of each
    // other's files.
    dir_ = fs::temp_directory_path() /
           ("agent-transfer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Back-off is cut to between 1 and 5 ms so that retries cost next to no time, while the 10 s
  // request time-out is far above what a loopback answer needs. The note callback refers to the
  // fixture, so the options must not outlive it.
  TransferOptions Options(const Responder& r, int retries = 3, int concurrency = 1) {
    TransferOptions o;
    o.client.baseUrl = r.Url();
    o.client.token = "tok.en.value";
    o.client.requestTimeout = std::chrono::milliseconds(10000);
    o.concurrency = concurrency;
    o.retries = retries;
    o.backoffBase = std::chrono::milliseconds(1);
    o.backoffCap = std::chrono::milliseconds(5);
    o.note = [this](const std::string& line) {
      // Notes may come from several workers at once when concurrency is above 1.
      std::lock_guard lock(mu_);
      notes_.push_back(line);
    };
    return o;
  }
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the content is written before
    // the path is returned. An earlier file of the same name is replaced.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Tier 5 and run 11 are the values that tests look for later in the request headers and the
  // manifest. Every put of a test writes to the same m.json.
  PutArgs Put(const std::string& path, std::uint64_t chunkSize) {
    PutArgs a;
    a.path = path;
    a.tierId = 5;
    a.runId = 11;
    a.chunkSize = chunkSize;
    a.manifestPath = (dir_ / "m.json").string();
    return a;
  }

  fs::path dir_;
  std::mutex mu_;
  std::vector<std::string> notes_;
};

TEST_F(TransferTest, AWorkerSendsItsChunksOverOneKeptConnection) {
  Responder r(
      [](const Request& req, int) {
        if (req.route == kUpload) return Stored(req);
        if (req.route == kDeleteNow) return Answer{200, {}, "{}"};
        return Error(400);
      },
      /*keepAlive=*/true);
  const std::string content = "0123456789abcdefghijKLMNOPQRSTuvw";  // 4 chunks of at most 10
  // With no retries, a connection lost between chunks would fail the put and could not pass
  // unnoticed as a repeat.
  auto done = PutFile(Options(r, /*retries=*/0, /*concurrency=*/1), Put(File("f", content), 10));
  ASSERT_TRUE(done.ok()) << done.error().Error();
  EXPECT_EQ(r.Count(kUpload), 4);
  // Four uploads over one accepted connection: the worker did not reconnect between chunks.
  EXPECT_EQ(r.Connections(), 1);
}

TEST_F(TransferTest, PutRetriesServerFailuresAndWritesTheManifest) {
  // Every chunk's first attempt meets a 503 or 429, or a connection dropped
  // after the request was read.
  std::map<std::string, int> attempts;
  std::mutex mu;
  Responder r([&](const Request& req, int) {
    std::lock_guard lock(mu);
    // The header carries the chunk's checksum, so it differs between these chunks but is the same
    // on each attempt at one of them. That makes it a fit key for counting attempts.
    const int n = attempts[req.headers.at("hlx-arg")]++;
    if (n == 0) {
      // Goes round the three failures: four chunks meet 503, 429, a drop and 503 again. Being
      // static, it starts elsewhere if the test is repeated in one process, which no expectation
      // depends on.
      static int kind = 0;
      switch (kind++ % 3) {
        case 0:
          return Error(503);
        case 1:
          return Error(429);
        default:
          return Answer{0, {}, "", /*drop=*/true};
      }
    }
    return Stored(req);
  });
  const std::string content = "0123456789abcdefghijKLMNOPQRSTuvw";  // 33 bytes: 10+10+10+3
  TransferOptions o = Options(r);
  auto done = PutFile(o, Put(File("f", content), 10));
  ASSERT_TRUE(done.ok()) << done.error().Error();
  // Each of the four chunks fails once and then succeeds: 4 retries, 8 uploads, and below one note
  // for each retry.
  EXPECT_EQ(*o.retried, 4u);
  EXPECT_EQ(done->bytes, 33u);
  EXPECT_EQ(done->chunks, 4u);
  EXPECT_EQ(r.Count(kUpload), 8);
  EXPECT_FALSE(fs::exists(dir_ / "m.json.partial"));

  auto m = ReadManifestFile((dir_ / "m.json").string());
  ASSERT_TRUE(m.ok()) << m.error().Error();
  ASSERT_EQ(m->chunks.size(), 4u);
  EXPECT_EQ(m->sha256,
            Sha256Hex({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
  EXPECT_EQ(m->fileSize, content.size());
  EXPECT_EQ(m->tierId, 5u);
  EXPECT_EQ(m->runId, 11u);
  for (std::size_t i = 0; i < 4; ++i) {
    // substr stops at the end of the content, so the last piece, from offset 30, is only the 3
    // bytes "uvw".
    const std::string piece = content.substr(i * 10, 10);
    EXPECT_EQ(m->chunks[i].offset, i * 10);
    EXPECT_EQ(m->chunks[i].length, piece.size());
    EXPECT_EQ(m->chunks[i].md5,
              Md5Base64({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}));
  }
  // What went on the wire: the body, its checksum, the run and tier, the token.
  for (const Request& req : r.Requests()) {
    auto arg = nlohmann::json::parse(req.headers.at("hlx-arg"));
    EXPECT_EQ(arg["runid"], 11);
    EXPECT_EQ(arg["tierid"], 5);
    EXPECT_EQ(arg["checksum"],
              Md5Base64({reinterpret_cast<const std::uint8_t*>(req.body.data()), req.body.size()}));
    EXPECT_EQ(req.headers.at("authorization"), "Bearer tok.en.value");
    // A client that announced its body with Expect: 100-continue could wait for an interim answer,
    // which this responder never sends.
    EXPECT_EQ(req.headers.count("expect"), 0u);
  }
  EXPECT_EQ(notes_.size(), 4u);
  // Notes are meant to be shown, so the token must not appear in them.
  for (const auto& note : notes_) EXPECT_EQ(note.find("tok.en.value"), std::string::npos);
}

TEST_F(TransferTest, PutGivesUpOnRefusalsAndExhaustedRetriesAndLetsStoredChunksGo) {
  struct Case {
    const char* name;
    int failingStatus;  // the answer to the third chunk, every time
    int retries;
    // One attempt for a refusal, and retries + 1 for a server failure: 2 retries make 3 attempts.
    int wantThirdAttempts;
  };
  const Case cases[] = {
      {"refused input is not retried", 400, 3, 1},
      {"refused token is not retried", 401, 3, 1},
      {"server failures until the retries run out", 500, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> uploads{0};
    Responder r([&](const Request& req, int) {
      if (req.route == kDeleteNow) return Answer{200, {}, ""};
      const std::string body = req.body;
      // rfind with position 0 is a prefix test. In chunks of 5 the file splits into aaaaa, bbbbb,
      // ccccc and ddd, so this picks the third, which the error calls chunk 2 as it counts from 0.
      if (body.rfind("cc", 0) == 0) return Error(c.failingStatus);
      ++uploads;
      return Stored(req);
    });
    fs::remove(dir_ / "m.json");
    auto done = PutFile(Options(r, c.retries), Put(File("f", "aaaaabbbbbcccccddd"), 5));
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().Error().find("chunk 2"), std::string::npos) << done.error().Error();
    EXPECT_FALSE(fs::exists(dir_ / "m.json"));
    EXPECT_FALSE(fs::exists(dir_ / "m.json.partial")) << "its chunks were deleted";
    int third = 0;
    std::vector<std::string> deleted;
    for (const Request& req : r.Requests()) {
      third += req.route == kUpload && req.body.rfind("cc", 0) == 0;
      if (req.route == kDeleteNow) {
        const auto body = nlohmann::json::parse(req.body);
        // Ids are gathered over all delete requests, so the check does not depend on how they are
        // batched.
        for (const auto& id : body["chunkids"]) deleted.push_back(id["chunkid"]);
      }
    }
    EXPECT_EQ(third, c.wantThirdAttempts);
    // With one worker the two chunks before it were stored; they are deleted.
    EXPECT_EQ(uploads.load(), 2);
    EXPECT_EQ(deleted.size(), 2u);
    // Clean-up takes the immediate route, not the count-down one.
    EXPECT_EQ(r.Count(kDelete), 0);
  }
}

TEST_F(TransferTest, GetChecksEveryChunkAndPutsTheFileTogether) {
  const std::string content = "The quick brown fox jumps over the lazy dog";
  // The 43 bytes split into 16, 16 and 11, at offsets 0, 16 and 32. The pieces begin with 'T', 'f'
  // and 'h', so each fault below hits exactly one chunk.
  Manifest m;
  m.file = "fox";
  m.fileSize = content.size();
  m.chunkSize = 16;
  m.tierId = 1;
  m.runId = 3;
  for (const auto& span : PlanChunks(m.fileSize, m.chunkSize)) {
    const std::string piece = content.substr(span.offset, span.length);
    m.chunks.push_back(
        {span.offset, span.length, IdFor(static_cast<int>(span.offset) + 100),
         Md5Base64({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()})});
  }
  // Finds the bytes a request asks for by the chunk id in its header; an unknown id gets "?",
  // which would fail the checks.
  auto pieceOf = [&](const Request& req) {
    auto id = nlohmann::json::parse(req.headers.at("hlx-arg"))["chunkid"].get<std::string>();
    for (const auto& c : m.chunks) {
      if (c.chunkId == id) return content.substr(c.offset, c.length);
    }
    return std::string("?");
  };
  auto good = [&](const Request& req) {
    const std::string piece = pieceOf(req);
    const std::string sha =
        Sha256Hex({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
    return Answer{200, {"HLX-Arg: {\"checksum\": \"" + sha + "\"}"}, piece};
  };

  // First answers that do not check out are fetched again: a wrong SHA-256,
  // bytes that differ from the manifest's, a short body.
  std::map<std::string, int> seen;
  std::mutex mu;
  Responder r([&](const Request& req, int) {
    std::lock_guard lock(mu);
    const int n = seen[req.headers.at("hlx-arg")]++;
    if (n == 0) {
      Answer a = good(req);
      const std::string piece = pieceOf(req);
      if (piece[0] == 'T')
        a.headers = {"HLX-Arg: {\"checksum\": \"" + std::string(64, '0') + "\"}"};
      if (piece[0] == 'f') {  // same length, other bytes, their own SHA-256
        // The header's SHA-256 agrees with these bytes, so only the MD5 in the manifest can show
        // that they are wrong.
        std::string other(piece.size(), 'x');
        a = Answer{200,
                   {"HLX-Arg: {\"checksum\": \"" +
                    Sha256Hex({reinterpret_cast<const std::uint8_t*>(other.data()), other.size()}) +
                    "\"}"},
                   other};
      }
      // Content-Length is computed from the shortened body, so the transfer itself looks complete
      // and only the checks can reject it.
      if (piece[0] == 'h') a.body.pop_back();
      return a;
    }
    return good(req);
  });
  const std::string out = (dir_ / "out").string();
  auto done = GetFile(Options(r, 1, 2), m, out);
  ASSERT_TRUE(done.ok()) << done.error().Error();
  std::ifstream in(out, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
            content);
  // Three chunks, each fetched twice.
  EXPECT_EQ(r.Count(kDownload), 6);
  EXPECT_FALSE(fs::exists(out + ".part"));

  // With no retries left the same faults fail the get and leave no file.
  seen.clear();
  const std::string out2 = (dir_ / "out2").string();
  auto failed = GetFile(Options(r, 0, 1), m, out2);
  ASSERT_FALSE(failed.ok());
  // One worker starts with chunk 0, whose fault is the wrong SHA-256, so that is the error
  // reported.
  EXPECT_NE(failed.error().Error().find("SHA-256"), std::string::npos) << failed.error().Error();
  EXPECT_FALSE(fs::exists(out2));
  EXPECT_FALSE(fs::exists(out2 + ".part"));
}

// A repeated count-down could count twice, so it is sent again only after an answer which shows
// that the service did not act. An immediate delete can be repeated after any of the failures
// tried here.
TEST_F(TransferTest, RemoveRepeatsACountDownOnlyWhenItCannotHaveCounted) {
  Manifest m;
  m.file = "f";
  m.chunkSize = 4;
  m.runId = 9;
  for (int i = 0; i < 2500; ++i) {
    m.chunks.push_back(
        {static_cast<std::uint64_t>(i) * 4, 4, IdFor(i), "1B2M2Y8AsgTpgAmY7PhCfg=="});
  }
  // 2500 chunks of 4 bytes, to agree with the offsets and lengths above.
  m.fileSize = 10000;

  struct Case {
    const char* name;
    bool now;
    Answer first;  // the first answer to each batch
    bool ok;
    int wantRequests;
    std::size_t wantInDoubt;  // chunks named in doubt
  };
  // The code ErrServiceBusy marks a request turned away before any work, and this is the one
  // failure in the table after which a count-down is repeated.
  const Answer busy{503, {}, R"({"error":{"code":"ErrServiceBusy","message":"m","detail":"d"}})"};
  // Six requests are three batches sent twice each; one request means that the run stopped at the
  // first batch. A plain refusal also stops it, but leaves nothing in doubt.
  const Case cases[] = {
      // Three batches (1000, 1000, 500), the first of each dropped or failed.
      {"count-down, dropped after the request was read", false, Answer{0, {}, "", true}, false, 1,
       1000},
      {"count-down, database failure", false, Error(429), false, 1, 1000},
      {"count-down, internal failure", false, Error(500), false, 1, 1000},
      {"count-down, refused at admission", false, busy, true, 6, 0},
      {"count-down, refused", false, Error(400), false, 1, 0},
      {"at once, dropped after the request was read", true, Answer{0, {}, "", true}, true, 6, 0},
      {"at once, database failure", true, Error(429), true, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> batchSizes;
    std::mutex mu;
    Responder r([&](const Request& req, int same) {
      std::lock_guard lock(mu);
      auto body = nlohmann::json::parse(req.body);
      EXPECT_EQ(body["runid"], 9);
      batchSizes.push_back(body["chunkids"].size());
      // With one worker the batches go in turn, so even counts are first attempts and odd ones
      // their repeats: fail, pass, fail, pass.
      return same % 2 == 0 ? c.first : Answer{200, {}, ""};
    });
    // The fixture lives through the whole table, so notes from the case before would be counted
    // again.
    notes_.clear();
    auto done = RemoveFile(Options(r), m, c.now);
    EXPECT_EQ(done.ok(), c.ok) << (done.ok() ? "" : done.error().Error());
    std::size_t inDoubt = 0;
    for (const auto& note : notes_) inDoubt += note.rfind("chunk in doubt: ", 0) == 0;
    EXPECT_EQ(inDoubt, c.wantInDoubt);
    if (c.wantInDoubt != 0) {
      EXPECT_EQ(notes_.front(), "chunk in doubt: " + IdFor(0));
      EXPECT_NE(done.error().Message().find("1000 chunks in doubt"), std::string::npos)
          << done.error().Message();
      // The first batch of 1000 is in doubt and the run stops there, which leaves 2500 - 1000 =
      // 1500 chunks untouched.
      EXPECT_NE(done.error().Message().find("1500 not sent"), std::string::npos);
      EXPECT_EQ(ExitOf(done.error()), Exit::kFailed);
    }
    EXPECT_EQ(r.Count(c.now ? kDeleteNow : kDelete), c.wantRequests);
    EXPECT_EQ(r.Count(c.now ? kDelete : kDeleteNow), 0);
    if (c.ok) {
      // Each size appears twice in a row: a batch is repeated before the next one is sent.
      EXPECT_EQ(batchSizes, (std::vector<std::size_t>{1000, 1000, 1000, 1000, 500, 500}));
    }
  }

  // No chunks: nothing is sent.
  Responder none([](const Request&, int) { return Error(500); });
  // The responder would answer 500 to any request, so success here already means that none was
  // made; the last check confirms it.
  Manifest empty;
  empty.chunkSize = 4;
  EXPECT_TRUE(RemoveFile(Options(none), empty, false).ok());
  EXPECT_TRUE(RemoveFile(Options(none), empty, true).ok());
  EXPECT_TRUE(none.Requests().empty());
}

// If the answer to a delete is lost, its repeat may fail just because the first one worked. The
// remove then downloads named chunks to find out whether they are gone, and succeeds only if they
// are.
TEST_F(TransferTest, AnImmediateDeleteRepeatedAfterALostAnswerChecksWhatIsGone) {
  Manifest m;
  m.file = "f";
  m.chunkSize = 4;
  m.runId = 9;
  for (int i = 0; i < 3; ++i) {
    m.chunks.push_back(
        {static_cast<std::uint64_t>(i) * 4, 4, IdFor(i), "1B2M2Y8AsgTpgAmY7PhCfg=="});
  }
  m.fileSize = 12;
  // The failure names all three chunks of the manifest, separated by spaces inside the brackets.
  const std::string failed =
      R"({"error":{"code":"ErrDBDeleteFailed","message":"Unknown internal error occurred",)"
      R"("detail":", failed to delete chunk(s) [)" +
      IdFor(0) + " " + IdFor(1) + " " + IdFor(2) + R"(]"}})";
  // The service's words for a chunk it has no record of. The status is 429, which elsewhere is
  // worth a retry, so the detail has to tell a missing chunk from a passing failure.
  const std::string noRows =
      R"({"error":{"code":"ErrDBAccessFailed","message":"m","detail":"Error obtaining target )"
      R"(details, chunk retrieval error sql: no rows in result set"}})";
  struct Case {
    const char* name;
    Answer download;  // what a download of a named chunk answers
    bool ok;
  };
  const Case cases[] = {
      {"the first attempt removed them", Answer{429, {}, noRows}, true},
      {"they are still there", Answer{200, {"HLX-Arg: {\"checksum\": \"x\"}"}, "abcd"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r([&](const Request& req, int same) {
      // same counts requests for each route separately, so these downloads do not shift the count
      // of deletes below.
      if (req.route == kDownload) return c.download;
      // The first request is delivered but its answer lost; the second finds
      // the chunks gone.
      return same == 0 ? Answer{0, {}, "", true} : Answer{500, {}, failed};
    });
    auto done = RemoveFile(Options(r, /*retries=*/1), m, /*now=*/true);
    EXPECT_EQ(done.ok(), c.ok) << (done.ok() ? "" : done.error().Message());
    EXPECT_EQ(r.Count(kDeleteNow), 2);
    // Only a lower bound, because the check may stop at the first chunk it still finds.
    EXPECT_GE(r.Count(kDownload), 1);
  }

  // Without a lost answer before it, the same failure is a failure: the
  // chunks were never there to remove.
  Responder once([&](const Request&, int) { return Answer{500, {}, failed}; });
  auto done = RemoveFile(Options(once, /*retries=*/0), m, /*now=*/true);
  EXPECT_FALSE(done.ok());
  // The one delete was answered, so there is no doubt to clear up and no chunk is asked for.
  EXPECT_EQ(once.Count(kDownload), 0);
}

// Reads a whole file. One that cannot be opened gives an empty string, so comparing with known
// content also shows that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(TransferTest, AnInterruptedPutLeavesAPartialManifestThatResumeFinishes) {
  // The run is stopped while the third upload is being answered: that answer
  // still counts, and the partial manifest names what the service
  // acknowledged, and nothing more.
  const std::string content = "aaaaabbbbbcccccdddddeeeeefffffggg";  // 7 chunks of 5
  // Both the put's options and the responder use this context, so the script can stop the run from
  // the serving thread.
  const platform::Context run = platform::Context().WithCancel();
  std::atomic<int> uploads{0};
  Responder r([&](const Request& req, int) {
    if (req.route != kUpload) return Error(400);
    Answer a = Stored(req);
    // Cancelled after the answer is made but before it is sent, so the third chunk is stored while
    // the put is already told to stop.
    if (++uploads == 3) run.Cancel();
    return a;
  });
  TransferOptions o = Options(r, /*retries=*/2, /*concurrency=*/1);
  // stop keeps further chunks from starting but lets the upload in flight finish. Cancelling
  // client.ctx instead would cut that request off and lose its chunk id.
  o.stop = run;
  const PutArgs args = Put(File("f", content), 5);
  const std::string partial = args.manifestPath + ".partial";
  auto interrupted = PutFile(o, args);
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(ExitOf(interrupted.error()), Exit::kInterrupted) << interrupted.error().Message();
  EXPECT_NE(interrupted.error().Message().find("put --resume " + partial), std::string::npos)
      << interrupted.error().Message();
  EXPECT_FALSE(fs::exists(args.manifestPath));
  // The stored chunks must survive, or the partial manifest would name chunks that no longer
  // exist.
  EXPECT_EQ(r.Count(kDeleteNow), 0) << "an interrupted put lets its chunks go";
  auto p = ReadPartialManifest(partial);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_EQ(p->manifest.chunks.size(), 3u);
  EXPECT_EQ(p->manifest.runId, 11u);
  EXPECT_EQ(p->manifest.tierId, 5u);
  EXPECT_EQ(uploads.load(), 3);

  // A changed file is refused before anything is sent.
  const std::string changed = File("g", "aaaaaXbbbbcccccdddddeeeeefffffggg");
  PutArgs wrong = args;
  wrong.path = changed;
  wrong.resumePath = partial;
  auto refused = PutFile(Options(r, 2, 1), wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("changed"), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(uploads.load(), 3);
  EXPECT_TRUE(fs::exists(partial));

  // A put that is no resume never overwrites the partial manifest.
  const std::string before = Slurp(partial);
  // The same arguments without resumePath: the put has to refuse, since starting afresh would lose
  // the ids of the three stored chunks.
  auto again = PutFile(Options(r, 2, 1), args);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().Message().find("put --resume"), std::string::npos)
      << again.error().Message();
  EXPECT_EQ(Slurp(partial), before);
  EXPECT_EQ(uploads.load(), 3);

  // The resumed put uploads the four missing chunks only, with the same run.
  PutArgs resume = args;
  resume.resumePath = partial;
  resume.tierSet = false;
  // With the run cleared and tierSet false, the run number 11 expected below can only come from
  // the partial manifest.
  resume.runId = 0;
  auto done = PutFile(Options(r, 2, /*concurrency=*/3), resume);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  // Three uploads before the interruption and four after it.
  EXPECT_EQ(uploads.load(), 7);
  EXPECT_FALSE(fs::exists(partial));
  auto m = ReadManifestFile(args.manifestPath);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->chunks.size(), 7u);
  EXPECT_EQ(m->runId, 11u);
  // The chunks stored earlier keep their ids and checksums, and they stay in file order although
  // three workers finish the rest in no fixed order.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(m->chunks[i], p->manifest.chunks[i]);
  std::set<std::string> ids;
  for (const auto& c : m->chunks) ids.insert(c.chunkId);
  // Seven different ids: no chunk was entered under the id of another.
  EXPECT_EQ(ids.size(), 7u);
  for (const Request& req : r.Requests()) {
    EXPECT_EQ(nlohmann::json::parse(req.headers.at("hlx-arg"))["runid"], 11);
  }
}

TEST_F(TransferTest, AnInterruptedGetKeepsItsPartAndTheNextFetchesOnlyWhatIsMissing) {
  const std::string content = "The quick brown fox jumps over the lazy dog";
  Manifest m;
  m.file = "fox";
  m.fileSize = content.size();
  // 43 bytes in chunks of 8 make six chunks, the last of 3 bytes.
  m.chunkSize = 8;
  m.tierId = 1;
  m.runId = 3;
  std::map<std::string, std::string> pieces;
  for (const auto& span : PlanChunks(m.fileSize, m.chunkSize)) {
    const std::string piece = content.substr(span.offset, span.length);
    const std::string id = IdFor(static_cast<int>(span.offset) + 200);
    pieces[id] = piece;
    m.chunks.push_back(
        {span.offset, span.length, id,
         Md5Base64({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()})});
  }
  const platform::Context run = platform::Context().WithCancel();
  std::atomic<int> downloads{0};
  std::map<std::string, int> fetched;
  std::mutex mu;
  Responder r([&](const Request& req, int) {
    const std::string id =
        nlohmann::json::parse(req.headers.at("hlx-arg"))["chunkid"].get<std::string>();
    {
      std::lock_guard lock(mu);
      ++fetched[id];
    }
    const std::string& piece = pieces[id];
    // Interrupted as the third chunk is asked for, which never comes: two
    // are held.
    if (++downloads == 3) {
      // Cancelled before the drop, so the client finds its context ended and does not treat the
      // lost connection as something to retry.
      run.Cancel();
      return Answer{0, {}, "", /*drop=*/true};
    }
    return Answer{
        200,
        {"HLX-Arg: {\"checksum\": \"" +
         Sha256Hex({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}) + "\"}"},
        piece};
  });
  const std::string out = (dir_ / "out").string();
  // Here the requests in flight are cancelled at once, as a get does.
  TransferOptions o = Options(r, 1, /*concurrency=*/1);
  o.client.ctx = run;
  auto interrupted = GetFile(o, m, out);
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(ExitOf(interrupted.error()), Exit::kInterrupted);
  EXPECT_FALSE(fs::exists(out));
  ASSERT_TRUE(fs::exists(out + ".part"));
  ASSERT_TRUE(fs::exists(out + ".part.chunks"));
  // The part file has its full size although only two chunks are held, so its size says nothing
  // about progress.
  EXPECT_EQ(fs::file_size(out + ".part"), content.size());

  // A byte of a kept chunk damaged on the disk: that chunk is fetched again.
  {
    // Opened for reading and writing, because opening for output alone would empty the file. Byte
    // 1 lies in chunk 0.
    std::fstream part(out + ".part", std::ios::in | std::ios::out | std::ios::binary);
    part.seekp(1);
    part.put('X');
  }
  const int before = downloads.load();
  ASSERT_EQ(before, 3);
  auto done = GetFile(Options(r, 1, 2), m, out);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_EQ(Slurp(out), content);
  EXPECT_FALSE(fs::exists(out + ".part"));
  EXPECT_FALSE(fs::exists(out + ".part.chunks"));
  // Six chunks: two kept, of which one damaged, so five more downloads.
  EXPECT_EQ(downloads.load() - before, 5);
  // Chunk 0 was damaged and so fetched a second time; chunk 1 was good on the disk and never asked
  // for again.
  EXPECT_EQ(fetched[m.chunks[0].chunkId], 2);
  EXPECT_EQ(fetched[m.chunks[1].chunkId], 1);

  // A kept part of another manifest is not trusted: everything is fetched.
  ASSERT_TRUE(GetFile(o = Options(r, 1, 1), m, out).ok());
  Manifest other = m;
  // Only the run number differs; the chunks and their ids are the same, so the responder can serve
  // this manifest too.
  other.runId = 4;
  { std::ofstream(out + ".part") << "garbage"; }
  const int again = downloads.load();
  ASSERT_TRUE(GetFile(Options(r, 1, 1), other, out).ok());
  EXPECT_EQ(downloads.load() - again, 6);
  EXPECT_EQ(Slurp(out), content);
}

TEST_F(TransferTest, PutReadsStandardInputToItsEnd) {
  std::string content;
  for (int i = 0; i < 5000; ++i) content += static_cast<char>('a' + i % 26);
  Responder r([](const Request& req, int) { return Stored(req); });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Kept so that the program's own standard input can be put back for the tests that follow.
  const int savedStdin = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  // Written from a second thread, so the put reads while data is still coming. Closing the write
  // end gives it the end of input; without that it would go on waiting.
  std::thread writer([&] {
    // In pieces that do not line up with the chunks.
    for (std::size_t at = 0; at < content.size(); at += 777) {
      const std::string piece = content.substr(at, 777);
      EXPECT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    ::close(fds[1]);
  });
  PutArgs a = Put("-", 1000);
  auto done = PutFile(Options(r, 0, 2), a);
  // Joining and restoring standard input come before the assertions. An early return with the
  // thread still joinable would end the program, and later tests would read from the pipe.
  writer.join();
  ::dup2(savedStdin, STDIN_FILENO);
  ::close(savedStdin);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_EQ(done->bytes, content.size());
  auto m = ReadManifestFile(a.manifestPath);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->fileSize, content.size());
  // 5000 bytes in chunks of 1000, however the writes of 777 bytes were cut.
  EXPECT_EQ(m->chunks.size(), 5u);
  EXPECT_EQ(m->file, "(standard input)");
  EXPECT_EQ(m->sha256,
            Sha256Hex({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}));
  EXPECT_EQ(r.Count(kUpload), 5);
}

TEST_F(TransferTest, ARequestLongerThanItsTimeoutFailsAsUnavailable) {
  Responder r([](const Request& req, int) {
    // Four times the time-out set below, so every attempt runs out of time before its answer
    // comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return Stored(req);
  });
  // Without the time-out the first answer would come and the put succeed.
  TransferOptions o = Options(r, /*retries=*/1, 1);
  o.client.requestTimeout = std::chrono::milliseconds(150);
  auto done = PutFile(o, Put(File("f", "abc"), 10));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(ExitOf(done.error()), Exit::kUnavailable) << done.error().Message();
  // One retry makes two attempts: a time-out is retried like a server failure and reported once
  // the retries are used up.
  EXPECT_NE(done.error().Message().find("after 2 attempts"), std::string::npos)
      << done.error().Message();
}

// A manifest of `content` in chunks of `chunkSize`, with the file's SHA-256,
// and a responder that serves its chunks.
struct Served {
  Manifest m;
  std::map<std::string, std::string> pieces;
  // Answers a download with the piece its chunk id names and that piece's own SHA-256. Looking up
  // an unknown id adds an empty piece to the map, so callers on several threads need a lock.
  Answer Serve(const Request& req) {
    const std::string id =
        nlohmann::json::parse(req.headers.at("hlx-arg"))["chunkid"].get<std::string>();
    const std::string& piece = pieces[id];
    return Answer{
        200,
        {"HLX-Arg: {\"checksum\": \"" +
         Sha256Hex({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}) + "\"}"},
        piece};
  }
};

// Cuts content into chunks and fills the manifest and the pieces from the same cuts, so they agree
// until a test changes one. Ids start at 500 plus the chunk's offset.
Served Serve(const std::string& content, std::uint64_t chunkSize) {
  Served s;
  s.m.file = "f";
  s.m.fileSize = content.size();
  s.m.chunkSize = chunkSize;
  s.m.tierId = 1;
  s.m.runId = 3;
  s.m.sha256 = Sha256Hex({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  for (const auto& span : PlanChunks(s.m.fileSize, chunkSize)) {
    const std::string piece = content.substr(span.offset, span.length);
    const std::string id = IdFor(static_cast<int>(span.offset) + 500);
    s.pieces[id] = piece;
    s.m.chunks.push_back(
        {span.offset, span.length, id,
         Md5Base64({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()})});
  }
  return s;
}

TEST_F(TransferTest, GetChecksTheWholeFileBeforeItTakesItsName) {
  const std::string content = "The quick brown fox jumps over the lazy dog";
  Served served = Serve(content, 10);
  std::mutex mu;
  Responder r([&](const Request& req, int) {
    std::lock_guard lock(mu);
    return served.Serve(req);
  });
  const std::string out = (dir_ / "out").string();
  ASSERT_TRUE(GetFile(Options(r), served.m, out).ok());
  EXPECT_EQ(Slurp(out), content);

  // Every chunk matches its MD5, but the manifest's SHA-256 is another
  // file's: nothing takes the name.
  Manifest wrong = served.m;
  // As long as a real digest, but not this content's.
  wrong.sha256 = std::string(64, '0');
  const std::string out2 = (dir_ / "out2").string();
  auto failed = GetFile(Options(r), wrong, out2);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find("SHA-256 of the whole file"), std::string::npos)
      << failed.error().Message();
  EXPECT_FALSE(fs::exists(out2));
  // Unlike an interrupted get, this failure leaves nothing to resume from.
  EXPECT_FALSE(fs::exists(out2 + ".part"));
  EXPECT_FALSE(fs::exists(out2 + ".part.chunks"));

  // A manifest of version 1 has no SHA-256: the chunks are checked alone.
  Manifest v1 = served.m;
  v1.sha256.clear();
  // Cleared so that the single note expected below is the one from this get.
  notes_.clear();
  ASSERT_TRUE(GetFile(Options(r), v1, out2).ok());
  EXPECT_EQ(Slurp(out2), content);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_NE(notes_[0].find("version 1"), std::string::npos);
}

TEST_F(TransferTest, VerifyNamesWhatDiffersInALocalFileOrTheStoredChunks) {
  const std::string content = "0123456789abcdefghijKLMNOPQRSTuvwxyz!";  // 37: 4 of 10
  Served served = Serve(content, 10);
  struct Case {
    const char* name;
    std::string local;
    std::string want;  // "" when it matches
  };
  std::string flipped = content;
  // Byte 23 lies in chunk 2, which covers offsets 20 to 29. Flipping one bit leaves the length as
  // it was.
  flipped[23] ^= 0x01;
  std::string twoFlipped = flipped;
  twoFlipped[0] ^= 0x01;
  // Cut to 35 bytes, the last chunk has 5 of its 7 bytes, so both the chunk and the size are
  // reported. With one byte more all four chunks still match, and only the size, 38 against 37,
  // gives it away.
  const Case cases[] = {
      {"the same bytes", content, ""},
      {"a flipped byte", flipped, "1 of 4 chunks differ (chunk 2 at offset 20)"},
      {"two flipped bytes", twoFlipped,
       "2 of 4 chunks differ (chunk 0 at offset 0, chunk 2 at offset 20)"},
      {"cut short", content.substr(0, 35), "1 of 4 chunks differ (chunk 3 at offset 30); 35 bytes"},
      {"one byte more", content + "x", "38 bytes, the manifest's 37"},
  };
  // Answers every request with a failure; the check after the cases shows that it was never asked.
  Responder none([](const Request&, int) { return Error(500); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = VerifyFile(Options(none), served.m, File("local", c.local));
    if (c.want.empty()) {
      EXPECT_TRUE(done.ok()) << done.error().Message();
    } else {
      ASSERT_FALSE(done.ok());
      EXPECT_NE(done.error().Message().find(c.want), std::string::npos) << done.error().Message();
    }
  }
  // The file's SHA-256 catches what no chunk's MD5 can (a manifest whose
  // digest is another file's).
  Manifest other = served.m;
  other.sha256 = std::string(64, '0');
  auto digest = VerifyFile(Options(none), other, File("local", content));
  ASSERT_FALSE(digest.ok());
  EXPECT_NE(digest.error().Message().find("SHA-256"), std::string::npos);
  EXPECT_TRUE(none.Requests().empty()) << "a local check asked the service";

  // Without a file: every chunk downloaded and checked, nothing written.
  std::mutex mu;
  // The index of the chunk to spoil, or -1 for none. It is changed only between calls, when no
  // request is running.
  int damaged = -1;
  Responder r([&](const Request& req, int) {
    std::lock_guard lock(mu);
    Answer a = served.Serve(req);
    if (damaged >= 0 &&
        req.headers.at("hlx-arg").find(served.m.chunks[damaged].chunkId) != std::string::npos) {
      // The header still carries the SHA-256 of the good piece, so the flipped bit makes body and
      // checksum disagree.
      a.body[0] ^= 0x01;
    }
    return a;
  });
  auto stored = VerifyChunks(Options(r, 0, 2), served.m);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_EQ(r.Count(kDownload), 4);
  damaged = 1;
  auto bad = VerifyChunks(Options(r, 0, 1), served.m);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("chunk 1"), std::string::npos) << bad.error().Message();
  // Only the local file of the first half is in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tessaline::agent
