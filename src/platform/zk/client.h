#pragma once
// A ZooKeeper client over our own wire code: one session kept alive across
// the servers of an ensemble, with digest authentication, exists, create,
// get (optionally with a data watch), conditional set, delete and children.
//
//   zk::Options options;
//   options.sessionTimeout = 1s;
//   options.dialer = MyTLSDialer;
//   auto client = zk::Client::Connect({"10.0.0.1:2281", "10.0.0.2:2281"}, options);
//   if (!client.ok()) return client.error();
//   (*client)->AddAuth("digest", "user:password");
//   auto got = (*client)->GetW("/a/b");          // data, stat and a one-shot watch
//   auto event = got->watch->Wait();               // the node changed (or the session ended)
//
// Threads. One I/O thread per client owns the connection: it dials, sets up
// the session, sends what callers queue, sends pings when the line is idle and
// reads replies and notifications. Public calls may come from any thread;
// each blocks until its reply arrives or Options::requestTimeout passes.
//
// Connection loss. When a server stops answering (no bytes within two thirds
// of the negotiated session time-out) or closes the line, the I/O thread tries
// the next server of the list with the same session id and password, then
// re-sends the stored credentials and re-registers the watches. Requests on
// the wire at that moment fail with kConnectionLoss (they may or may not have
// taken effect); requests queued while no server answers wait for the next
// connection, up to the request time-out. When a server says the session has
// expired, every watch fires with kSessionExpired, and the client opens a new
// session (with the stored credentials) and carries on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/platform/result.h"
#include "src/platform/zk/conn.h"
#include "src/platform/zk/errors.h"
#include "src/platform/zk/jute.h"

namespace tessaline::platform::zk {

using namespace std::chrono_literals;

enum class EventType : std::int32_t {
  kNone = -1,  // no node event: the watch ended with an error (session expired, client closed)
  kNodeCreated = 1,
  kNodeDeleted = 2,
  kNodeDataChanged = 3,
  kNodeChildrenChanged = 4,
};

struct WatchEvent {
  EventType type = EventType::kNone;
  std::string path;
  // Set when the watch ended without a node event: kSessionExpired or kClosing.
  std::optional<ErrorT> err;
};

// A one-shot watch: fires once, with the event of its node or with the error
// that ended it.
class Watch {
 public:
  // Blocks until the watch fires.
  WatchEvent Wait();
  // The event, or nullopt when `timeout` passes first.
  std::optional<WatchEvent> WaitFor(std::chrono::milliseconds timeout);

 private:
  friend class Client;
  void Fire(WatchEvent event);

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<WatchEvent> event_;
};

struct Options {
  // Requested session time-out; the server may negotiate it up or down.
  std::chrono::milliseconds sessionTimeout = 1000ms;
  // Limit of one dial plus session handshake with one server.
  std::chrono::milliseconds connectTimeout = 3000ms;
  // Longest a call waits for its reply, including the wait for a connection.
  std::chrono::milliseconds requestTimeout = 10000ms;
  // Pause after a pass over the whole server list found no server.
  std::chrono::milliseconds retryPause = 500ms;
  // Opens the byte stream to one server; plain TCP when empty.
  Dialer dialer;
};

enum class SessionState {
  kConnecting,  // no server answers right now
  kConnected,
  kClosed,
};

struct GetResult {
  std::string data;
  Stat stat;
};

struct GetWResult {
  std::string data;
  Stat stat;
  std::shared_ptr<Watch> watch;
};

class Client {
 public:
  // Connects to one of `servers` ("host:port"), trying them in order, and
  // returns once a session is established. When every server fails once, the
  // last error is returned.
  static Result<std::unique_ptr<Client>> Connect(std::vector<std::string> servers, Options options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Authenticates the session; the credential is re-sent after every
  // reconnection. kAuthFailed when the server refuses it.
  Status AddAuth(const std::string& scheme, const std::string& credential);

  // The node's stat, or nullopt when it does not exist.
  Result<std::optional<Stat>> Exists(const std::string& path);
  // Creates the node; returns its path (with the sequence number, if any).
  Result<std::string> Create(const std::string& path, const std::string& data, std::int32_t mode,
                             const std::vector<ACL>& acls);
  Result<GetResult> Get(const std::string& path);
  // As Get, and sets a data watch that fires on the next change or deletion.
  Result<GetWResult> GetW(const std::string& path);
  // Writes when the node's version is `version` (-1: any version).
  Result<Stat> Set(const std::string& path, const std::string& data, std::int32_t version);
  Status Delete(const std::string& path, std::int32_t version);
  Result<std::vector<std::string>> Children(const std::string& path);

  // Ends the session on the server and stops the I/O thread. Pending calls
  // fail and watches fire with kClosing. Idempotent.
  void Close();

  SessionState State() const;
  std::int64_t SessionId() const;
  std::chrono::milliseconds NegotiatedTimeout() const;
  // Waits until the client is connected (true) or `timeout` passes (false).
  bool WaitConnected(std::chrono::milliseconds timeout);
  // The server of the current (or last) connection.
  std::string CurrentServer() const;

 private:
  struct Call;
  struct Inflight;

  Client(std::vector<std::string> servers, Options options);

  // Queues a request and waits for its reply body.
  Result<std::string> Do(std::int32_t op, std::string body, std::string watchPath = {},
                         std::shared_ptr<Watch> watch = nullptr);

  void Run();
  // Dials `server` and completes the session handshake. Sets *expired when
  // the server says the session has expired.
  Result<std::unique_ptr<Conn>> Establish(const std::string& server, bool* expired);
  // Serves one connection until it breaks or the client closes.
  void Serve(Conn& conn);
  void OnSessionExpired();
  void FailAll(Code code);
  void FireAllWatches(Code code);
  void FireWatches(const WatcherEvent& event);
  void SetState(SessionState state);
  void Wake();

  const std::vector<std::string> servers_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable stateCv_;
  SessionState state_ = SessionState::kConnecting;
  bool closing_ = false;
  bool connectDone_ = false;                 // the first pass over the servers has ended
  std::optional<ErrorT> connectError_;       // why the first pass failed
  std::deque<std::shared_ptr<Call>> queue_;  // waiting to be sent
  std::vector<std::pair<std::string, std::string>> creds_;  // scheme, credential
  // Registered watches by path: data watches (node existed) and exist watches.
  std::multimap<std::string, std::shared_ptr<Watch>> dataWatches_;
  std::multimap<std::string, std::shared_ptr<Watch>> existWatches_;
  std::string currentServer_;

  // Session identity; written by the I/O thread, read under mu_.
  std::int64_t sessionId_ = 0;
  std::string sessionPasswd_ = std::string(kPasswordLength, '\0');
  std::int64_t lastZxid_ = 0;
  std::chrono::milliseconds negotiated_{0};

  // Used by the I/O thread only.
  std::int32_t nextXid_ = 1;

  int wakeFd_ = -1;  // eventfd that wakes the I/O thread
  std::mutex joinMu_;
  std::thread io_;
};

// The ACL list of one digest identity with all permissions.
std::vector<ACL> DigestACL(std::string_view user, std::string_view password,
                           std::int32_t perms = perm::kAll);

}  // namespace tessaline::platform::zk
