/*
 * Keeps a ZooKeeper session alive on one I/O thread and lets any number of caller threads use it
 * through blocking calls. A caller puts a Call on queue_, wakes the thread through an eventfd and
 * waits on the Call's own condition variable; Serve sends it, matches the reply and completes it.
 * Run picks a server, Establish opens or resumes the session, and Serve works the connection until
 * it is lost, after which Run goes on to the next server. mu_ guards the queue, the session state,
 * the credentials and the watch tables, while nextXid_ and lastZxid_ belong to the I/O thread
 * alone.
 */
#include "src/platform/zk/client.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

namespace tessaline::platform::zk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Rounds down to whole milliseconds and clamps to 0..60000. The lower bound matters because poll
// takes a negative timeout to mean no limit.
int MillisUntil(Clock::time_point t) {
  auto left = duration_cast<milliseconds>(t - Clock::now()).count();
  if (left < 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// Waits until `conn` can move bytes in the direction `io` asked for.
bool WaitReady(Conn& conn, IoResult::Kind want, Clock::time_point deadline) {
  pollfd p{conn.Fd(), static_cast<short>(want == IoResult::Kind::kWantWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    // An interrupted poll is repeated with the time still left. An error or hang-up on the socket
    // also counts as ready, and the next read or write then reports it.
    int n = ::poll(&p, 1, MillisUntil(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// Blocking writes and reads over a non-blocking stream, for the session
// handshake, each bounded by `deadline`.
Status WriteAll(Conn& conn, std::string_view data, Clock::time_point deadline) {
  // A write may take only part of the data, so the sent prefix is cut off and the rest is tried
  // again.
  while (!data.empty()) {
    IoResult r = conn.Write(data.data(), data.size());
    switch (r.kind) {
      case IoResult::Kind::kDone:
        data.remove_prefix(r.bytes);
        break;
      case IoResult::Kind::kWantRead:
      // Either direction can be asked for, since a TLS stream may have to read before it can
      // write.
      case IoResult::Kind::kWantWrite:
        if (!WaitReady(conn, r.kind, deadline)) return ErrorT::Plain("write: i/o timeout");
        break;
      case IoResult::Kind::kClosed:
        return ErrorT::Plain("write: connection closed by the server");
      case IoResult::Kind::kError:
        return ErrorT::Plain("write: " + r.error);
    }
  }
  return Ok();
}

// Never asks for more than `size` bytes, so whatever follows the packet stays in the stream for
// Serve.
Status ReadExact(Conn& conn, char* out, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    IoResult r = conn.Read(out, size);
    switch (r.kind) {
      case IoResult::Kind::kDone:
        out += r.bytes;
        size -= r.bytes;
        break;
      case IoResult::Kind::kWantRead:
      case IoResult::Kind::kWantWrite:
        if (!WaitReady(conn, r.kind, deadline)) return ErrorT::Plain("read: i/o timeout");
        break;
      case IoResult::Kind::kClosed:
        return ErrorT::Plain("read: connection closed by the server");
      case IoResult::Kind::kError:
        return ErrorT::Plain("read: " + r.error);
    }
  }
  return Ok();
}

Result<std::string> ReadPacket(Conn& conn, Clock::time_point deadline) {
  std::array<char, 4> lengthBytes{};
  if (auto s = ReadExact(conn, lengthBytes.data(), 4, deadline); !s.ok()) return s.error();
  Reader r(std::string_view(lengthBytes.data(), 4));
  std::int32_t length = r.Int();
  // The length comes from the peer and sizes the allocation below, so it is checked first. Zero is
  // accepted and gives an empty body.
  if (length < 0 || length > kMaxPacket) {
    return ErrorT::Plain(fmt::format("zookeeper: bad packet length {}", length));
  }
  std::string body(static_cast<std::size_t>(length), '\0');
  if (auto s = ReadExact(conn, body.data(), body.size(), deadline); !s.ok()) return s.error();
  return body;
}

// Several watches can share a path, but the request that restores them needs each path once.
// Called with mu_ held, as it reads the watch tables.
std::vector<std::string> Keys(const std::multimap<std::string, std::shared_ptr<Watch>>& m) {
  std::set<std::string> unique;
  for (const auto& [path, watch] : m) unique.insert(path);
  return {unique.begin(), unique.end()};
}

}  // namespace

// ---- Watch -------------------------------------------------------------------

WatchEvent Watch::Wait() {
  std::unique_lock lock(mu_);
  // The event stays in place after it has been returned, so several waiters, or a later Wait, all
  // get the same one.
  cv_.wait(lock, [&] { return event_.has_value(); });
  return *event_;
}

std::optional<WatchEvent> Watch::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return event_.has_value(); })) return std::nullopt;
  return *event_;
}

void Watch::Fire(WatchEvent event) {
  {
    std::lock_guard lock(mu_);
    // A watch fires once: the first event wins and later ones are ignored, for example a session
    // expiry after a data change.
    if (event_) return;
    event_ = std::move(event);
  }
  cv_.notify_all();
}

// ---- Calls -------------------------------------------------------------------

// One request from a caller, shared between the caller and the I/O thread.
struct Client::Call {
  std::int32_t op = 0;
  std::string body;
  std::string watchPath;         // set for a get or exists that leaves a watch
  std::shared_ptr<Watch> watch;  // the watch to register on success
  std::string authScheme;        // for AddAuth: kept once the server accepts it
  std::string authCredential;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Tested before sending, so that a call whose caller has already been told of a timeout is not
  // carried out later. Once sent, the call stays in line for its reply.
  bool abandoned = false;  // the caller gave up waiting
  std::int32_t err = 0;
  std::string reply;
  // Takes precedence over err, which is the code the server sent and means success when 0.
  std::optional<ErrorT> failure;  // a client-side failure (connection lost, closing)

  // Called by the I/O thread. All results are set under mu before the notification, so a caller
  // that sees done also sees the rest.
  void Complete(std::int32_t code, std::string body, std::optional<ErrorT> fail) {
    {
      std::lock_guard lock(mu);
      done = true;
      err = code;
      reply = std::move(body);
      failure = std::move(fail);
    }
    cv.notify_all();
  }
  void Fail(Code code) { Complete(0, {}, MakeError(code)); }
};

// A sent request waiting for its reply.
struct Client::Inflight {
  std::int32_t xid = 0;
  std::shared_ptr<Call> call;  // null for requests of the client itself
};

// ---- Client ------------------------------------------------------------------

Client::Client(std::vector<std::string> servers, Options options)
    : servers_(std::move(servers)), options_(std::move(options)) {
  // Non-blocking, so that neither Wake nor the read that drains it can hang. A failure shows as a
  // negative descriptor, which Connect turns into an error.
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Starts the I/O thread and waits for its verdict on the first pass through the servers: the first
// session established, or the last error once every server has failed.
Result<std::unique_ptr<Client>> Client::Connect(std::vector<std::string> servers, Options options) {
  servers.erase(std::remove_if(servers.begin(), servers.end(),
                               [](const std::string& s) { return s.empty(); }),
                servers.end());
  if (servers.empty()) return ErrorT::Plain("zookeeper: no servers given");
  if (!options.dialer) options.dialer = DialTCP;
  std::unique_ptr<Client> client(new Client(std::move(servers), std::move(options)));
  if (client->wakeFd_ < 0) return ErrorT::Plain("zookeeper: cannot create the wake-up descriptor");
  // The bare pointer stays valid because the client lives on the heap and its destructor joins
  // this thread.
  client->io_ = std::thread([c = client.get()] { c->Run(); });
  std::optional<ErrorT> failure;
  {
    std::unique_lock lock(client->mu_);
    client->stateCv_.wait(lock, [&] { return client->connectDone_; });
    failure = client->connectError_;
  }
  if (failure) {
    client->Close();
    return *failure;
  }
  return client;
}

// The descriptor is closed only after the join, since the I/O thread polls it until it ends.
Client::~Client() {
  Close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// The I/O thread may be in one of two sleeps: the notification ends the pause between passes, and
// Wake ends the poll in Serve. Run then fails the calls still queued and fires the remaining
// watches.
void Client::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  stateCv_.notify_all();
  Wake();
  // Only the first caller joins; the others find the thread already joined.
  std::lock_guard lock(joinMu_);
  if (io_.joinable()) io_.join();
}

// Adds to the eventfd's counter, which stays readable until it is drained, so a wake-up sent just
// before the I/O thread polls is not lost.
void Client::Wake() {
  if (wakeFd_ < 0) return;
  std::uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the thread
}

SessionState Client::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::int64_t Client::SessionId() const {
  std::lock_guard lock(mu_);
  return sessionId_;
}

std::chrono::milliseconds Client::NegotiatedTimeout() const {
  std::lock_guard lock(mu_);
  return negotiated_;
}

std::string Client::CurrentServer() const {
  std::lock_guard lock(mu_);
  return currentServer_;
}

bool Client::WaitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A closed client also ends the wait, because it will never connect again; the second test then
  // turns that into false.
  return stateCv_.wait_for(lock, timeout, [&] {
    return state_ == SessionState::kConnected || state_ == SessionState::kClosed;
  }) && state_ == SessionState::kConnected;
}

void Client::SetState(SessionState state) {
  {
    std::lock_guard lock(mu_);
    // Closed is final: a late change from the I/O thread must not make the client look usable
    // again.
    if (state_ == SessionState::kClosed) return;
    state_ = state;
  }
  stateCv_.notify_all();
}

// The common path of the requests below: queue the call, wake the I/O thread, wait for the result.
// The Call is shared because the caller may leave on a timeout while the I/O thread still holds
// it.
Result<std::string> Client::Do(std::int32_t op, std::string body, std::string watchPath,
                               std::shared_ptr<Watch> watch) {
  auto call = std::make_shared<Call>();
  call->op = op;
  call->body = std::move(body);
  call->watchPath = std::move(watchPath);
  call->watch = std::move(watch);
  {
    std::lock_guard lock(mu_);
    // Run marks the client closed and empties the queue in one hold of this lock, so a call is
    // either refused here or sure to be failed there.
    if (closing_ || state_ == SessionState::kClosed) return MakeError(Code::kClosing);
    queue_.push_back(call);
  }
  Wake();
  std::unique_lock lock(call->mu);
  // The timeout covers the whole way, including time spent in the queue while the client
  // reconnects. A timeout after sending does not tell whether the server carried out the request.
  if (!call->cv.wait_for(lock, options_.requestTimeout, [&] { return call->done; })) {
    call->abandoned = true;
    return MakeError(Code::kOperationTimeout);
  }
  if (call->failure) return *call->failure;
  if (call->err != 0) return MakeError(call->err);
  // Safe to move out, as the I/O thread does not touch the reply after setting done.
  return std::move(call->reply);
}

// Follows the same steps as Do, but also keeps the scheme and credential in the call, so that
// Serve can store them for replay on later connections once the server has accepted them.
Status Client::AddAuth(const std::string& scheme, const std::string& credential) {
  auto call = std::make_shared<Call>();
  call->op = opcode::kSetAuth;
  call->body = AuthBody(scheme, credential);
  call->authScheme = scheme;
  call->authCredential = credential;
  {
    std::lock_guard lock(mu_);
    if (closing_ || state_ == SessionState::kClosed) return MakeError(Code::kClosing);
    queue_.push_back(call);
  }
  Wake();
  std::unique_lock lock(call->mu);
  if (!call->cv.wait_for(lock, options_.requestTimeout, [&] { return call->done; })) {
    call->abandoned = true;
    return MakeError(Code::kOperationTimeout);
  }
  if (call->failure) return *call->failure;
  if (call->err != 0) return MakeError(call->err);
  return Ok();
}

Result<std::optional<Stat>> Client::Exists(const std::string& path) {
  auto reply = Do(opcode::kExists, PathWatchBody(path, false));
  if (!reply.ok()) {
    // A missing node is an answer here, not a failure: it gives an empty optional, while other
    // errors are passed on.
    if (Is(reply.error(), Code::kNoNode)) return std::optional<Stat>();
    return reply.error();
  }
  Reader r(*reply);
  Stat stat = r.ReadStat();
  // The reader is checked once after all fields are read; a reply that is too short must not pass
  // as a real Stat.
  if (!r.ok()) return MakeError(Code::kMarshallingError);
  return std::optional<Stat>(stat);
}

// Returns the path from the reply and not the argument, because for a sequential node the server
// appends a number to the name.
Result<std::string> Client::Create(const std::string& path, const std::string& data,
                                   std::int32_t mode, const std::vector<ACL>& acls) {
  auto reply = Do(opcode::kCreate, CreateBody(path, data, acls, mode));
  if (!reply.ok()) return reply.error();
  Reader r(*reply);
  std::string created = r.String();
  if (!r.ok()) return MakeError(Code::kMarshallingError);
  return created;
}

Result<GetResult> Client::Get(const std::string& path) {
  auto reply = Do(opcode::kGetData, PathWatchBody(path, false));
  if (!reply.ok()) return reply.error();
  Reader r(*reply);
  GetResult out;
  out.data = r.String();
  out.stat = r.ReadStat();
  if (!r.ok()) return MakeError(Code::kMarshallingError);
  return out;
}

Result<GetWResult> Client::GetW(const std::string& path) {
  auto watch = std::make_shared<Watch>();
  // Serve registers the watch before it completes the call, and only when the server reports
  // success. The caller therefore cannot see the data without the watch being in place, and after
  // an error no watch is left behind.
  auto reply = Do(opcode::kGetData, PathWatchBody(path, true), path, watch);
  if (!reply.ok()) return reply.error();
  Reader r(*reply);
  GetWResult out;
  out.data = r.String();
  out.stat = r.ReadStat();
  out.watch = std::move(watch);
  if (!r.ok()) return MakeError(Code::kMarshallingError);
  return out;
}

// The server applies the write only if `version` matches the node's data version, with -1 matching
// any. The returned Stat holds the new version for a following conditional write.
Result<Stat> Client::Set(const std::string& path, const std::string& data, std::int32_t version) {
  auto reply = Do(opcode::kSetData, SetDataBody(path, data, version));
  if (!reply.ok()) return reply.error();
  Reader r(*reply);
  Stat stat = r.ReadStat();
  if (!r.ok()) return MakeError(Code::kMarshallingError);
  return stat;
}

Status Client::Delete(const std::string& path, std::int32_t version) {
  auto reply = Do(opcode::kDelete, DeleteBody(path, version));
  if (!reply.ok()) return reply.error();
  return Ok();
}

// The reply holds bare child names without the parent path, in no promised order.
Result<std::vector<std::string>> Client::Children(const std::string& path) {
  auto reply = Do(opcode::kGetChildren, PathWatchBody(path, false));
  if (!reply.ok()) return reply.error();
  Reader r(*reply);
  auto children = r.StringVector();
  if (!r.ok()) return MakeError(Code::kMarshallingError);
  return children;
}

// ---- I/O thread ----------------------------------------------------------------

void Client::Run() {
  // OpenSSL writes to the socket without MSG_NOSIGNAL: a server that has gone
  // away must give this thread EPIPE, not end the process with SIGPIPE.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Affects this thread alone; the signal handling of the rest of the process is unchanged.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  const std::size_t n = servers_.size();
  std::size_t next = 0;
  std::size_t failuresInPass = 0;
  bool everConnected = false;
  std::optional<ErrorT> lastError;

  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Tested before every attempt, so a close during a reconnect ends the loop at the next turn.
      if (closing_) break;
    }
    const std::string& server = servers_[next];
    bool expired = false;
    auto conn = Establish(server, &expired);
    if (expired) {
      // The same server at once, for a new session.
      OnSessionExpired();
      continue;
    }
    if (!conn.ok()) {
      lastError = conn.error();
      next = (next + 1) % n;
      // Counts failures in a row, so a pass may begin at any server. With three servers, two
      // failures move on at once; a third completes the pass and leads to the give-up or the pause
      // below, and a success in between resets the count.
      if (++failuresInPass < n) continue;
      failuresInPass = 0;
      std::unique_lock lock(mu_);
      // Before the first success Connect is still waiting, so one failed pass is final and its
      // last error goes to the caller. After a success the client keeps trying until it is closed.
      if (!everConnected) {
        connectDone_ = true;
        connectError_ = lastError;
        stateCv_.notify_all();
        break;
      }
      // No server answers: pause before the next pass, unless closing.
      stateCv_.wait_for(lock, options_.retryPause, [&] { return closing_; });
      continue;
    }
    failuresInPass = 0;
    everConnected = true;
    {
      std::lock_guard lock(mu_);
      currentServer_ = server;
      connectDone_ = true;
      if (state_ != SessionState::kClosed) state_ = SessionState::kConnected;
    }
    stateCv_.notify_all();
    // Blocks for as long as the connection lasts; by the time it returns, the calls it had sent
    // have been completed or failed.
    Serve(**conn);
    SetState(SessionState::kConnecting);
    // The next server of the list takes over, as in the other clients of the
    // protocol; with one server that is the same one again.
    next = (next + 1) % n;
  }

  std::deque<std::shared_ptr<Call>> left;
  {
    std::lock_guard lock(mu_);
    // Closing the state and taking the queue happen in one hold of mu_, so no call can slip in
    // afterwards and wait for a thread that is gone.
    state_ = SessionState::kClosed;
    connectDone_ = true;
    left.swap(queue_);
  }
  stateCv_.notify_all();
  for (auto& call : left) call->Fail(Code::kClosing);
  FireAllWatches(Code::kClosing);
}

// Dials a server and performs the session handshake. A stored session id asks the server to resume
// that session, and 0 asks for a new one. Returns a connection ready for Serve, or an error;
// `expired` is set when the server no longer knows the session.
Result<std::unique_ptr<Conn>> Client::Establish(const std::string& server, bool* expired) {
  *expired = false;
  // Taken before dialling, so the handshake gets only what the dial has left of the connect
  // timeout.
  auto deadline = Clock::now() + options_.connectTimeout;
  auto dialed = options_.dialer(server, options_.connectTimeout);
  if (!dialed.ok()) return dialed.error();
  std::unique_ptr<Conn> conn = std::move(*dialed);

  ConnectRequest request;
  {
    std::lock_guard lock(mu_);
    request.sessionId = sessionId_;
    request.passwd = sessionPasswd_;
  }
  // Tells the server how recent a state this client has seen, so that a server lagging behind it
  // does not take over the session.
  request.lastZxidSeen = lastZxid_;
  request.timeOut = static_cast<std::int32_t>(options_.sessionTimeout.count());
  Writer w;
  w.Connect(request);
  if (auto s = WriteAll(*conn, w.Packet(), deadline); !s.ok()) {
    return ErrorT::Plain(
        fmt::format("zookeeper: session set-up with {}: {}", server, s.error().Message()));
  }
  auto body = ReadPacket(*conn, deadline);
  if (!body.ok()) {
    return ErrorT::Plain(
        fmt::format("zookeeper: session set-up with {}: {}", server, body.error().Message()));
  }
  Reader r(*body);
  ConnectResponse response = r.Connect();
  if (!r.ok()) {
    return ErrorT::Plain(fmt::format("zookeeper: bad session reply from {}", server));
  }
  // This is how a ZooKeeper server reports an expired session: a well-formed reply with a timeout
  // of 0.
  if (response.timeOut <= 0) {
    *expired = true;
    return MakeError(Code::kSessionExpired);
  }
  {
    std::lock_guard lock(mu_);
    // Kept for the next connection, which presents the same id and password to resume the session.
    sessionId_ = response.sessionId;
    sessionPasswd_ = response.passwd;
    negotiated_ = milliseconds(response.timeOut);
  }
  return conn;
}

// Forgets the session so that the next Establish asks for a new one. Watches belong to a session
// on the server, so their holders are told to set them again; the credentials in creds_ stay and
// are replayed.
void Client::OnSessionExpired() {
  {
    std::lock_guard lock(mu_);
    sessionId_ = 0;
    sessionPasswd_.assign(kPasswordLength, '\0');
    negotiated_ = milliseconds(0);
  }
  lastZxid_ = 0;
  FireAllWatches(Code::kSessionExpired);
}

// The tables are swapped out under mu_ and the watches fired after it is released, which leaves
// both tables empty and wakes the waiters without the client's lock held.
void Client::FireAllWatches(Code code) {
  std::multimap<std::string, std::shared_ptr<Watch>> data, exist;
  {
    std::lock_guard lock(mu_);
    data.swap(dataWatches_);
    exist.swap(existWatches_);
  }
  for (auto* m : {&data, &exist}) {
    for (auto& [path, watch] : *m) watch->Fire(WatchEvent{EventType::kNone, path, MakeError(code)});
  }
}

// Watches are one-shot: those on the event's path are removed as they are collected, and a caller
// wanting further events has to set a new one. A creation concerns only watches left on a missing
// node, while a change or deletion concerns both tables.
void Client::FireWatches(const WatcherEvent& event) {
  auto type = static_cast<EventType>(event.type);
  std::vector<std::shared_ptr<Watch>> fired;
  {
    std::lock_guard lock(mu_);
    auto take = [&](std::multimap<std::string, std::shared_ptr<Watch>>& m) {
      auto [first, last] = m.equal_range(event.path);
      for (auto it = first; it != last; ++it) fired.push_back(it->second);
      m.erase(first, last);
    };
    switch (type) {
      case EventType::kNodeCreated:
        take(existWatches_);
        break;
      case EventType::kNodeDeleted:
      case EventType::kNodeDataChanged:
        take(dataWatches_);
        take(existWatches_);
        break;
      default:
        break;  // children and session events: no watches of that kind here
    }
  }
  for (auto& watch : fired) watch->Fire(WatchEvent{type, event.path, std::nullopt});
}

// Runs one connection to its end. Each turn takes queued calls, adds a ping if the line is quiet,
// writes, reads, handles complete packets, checks the deadlines and polls. Each return first fails
// the calls still waiting for a reply, while calls not yet taken from queue_ stay there for the
// next connection.
void Client::Serve(Conn& conn) {
  const milliseconds negotiated = NegotiatedTimeout();
  // With a negotiated timeout of 30 s, a quiet line is pinged after 10 s and given up after 20 s
  // without data, which leaves 10 s to resume the session elsewhere. The floor of 1 ms keeps a
  // tiny timeout from dividing down to zero.
  const milliseconds pingInterval = std::max(negotiated / 3, milliseconds(1));
  const milliseconds readTimeout = std::max(negotiated * 2 / 3, milliseconds(1));

  std::deque<Inflight> inflight;               // replies come back in this order
  std::deque<std::shared_ptr<Call>> authSent;  // auth replies carry their own xid
  std::string out;
  std::string in;
  auto lastSend = Clock::now();
  auto lastRecv = Clock::now();
  bool closeSent = false;
  std::int32_t closeXid = 0;
  Clock::time_point closeDeadline;
  auto takeXid = [&] {
    std::int32_t x = nextXid_;
    // Wraps to 1 and not below zero, because the protocol reserves negative numbers for pings,
    // notifications, auth and watch restoring.
    nextXid_ = nextXid_ == INT32_MAX ? 1 : nextXid_ + 1;
    return x;
  };

  // The session's credentials first, then its watches, then queued calls.
  {
    std::lock_guard lock(mu_);
    for (const auto& [scheme, credential] : creds_) {
      out += RequestPacket(xid::kAuth, opcode::kSetAuth, AuthBody(scheme, credential));
      // The null entry takes the place of a caller: auth replies are matched by order alone, so
      // without it the reply to a replayed credential would complete some caller's AddAuth.
      authSent.push_back(nullptr);
    }
    // The server compares the last seen transaction with each path and at once reports what
    // changed while the client was away.
    if (!dataWatches_.empty() || !existWatches_.empty()) {
      out += RequestPacket(xid::kSetWatches, opcode::kSetWatches,
                           SetWatchesBody(lastZxid_, Keys(dataWatches_), Keys(existWatches_), {}));
    }
  }

  // A call failed here was already handed to this connection, so with a connection loss the server
  // may or may not have carried it out.
  auto lose = [&](Code code) {
    for (auto& f : inflight) {
      if (f.call) f.call->Fail(code);
    }
    for (auto& call : authSent) {
      if (call) call->Fail(code);
    }
  };

  std::array<char, 64 * 1024> buffer{};
  bool writeBlocked = false;  // the last write wanted the socket writable
  bool readWantsWrite = false;
  for (;;) {
    // Queued calls go out in order.
    std::deque<std::shared_ptr<Call>> queued;
    bool closing = false;
    {
      std::lock_guard lock(mu_);
      // The queue and the closing flag are read together, and Do refuses calls once the flag is
      // set, so accepted calls always go out ahead of the close request.
      queued.swap(queue_);
      closing = closing_;
    }
    for (auto& call : queued) {
      {
        std::lock_guard lock(call->mu);
        if (call->abandoned) continue;
      }
      if (call->op == opcode::kSetAuth) {
        out += RequestPacket(xid::kAuth, opcode::kSetAuth, call->body);
        authSent.push_back(call);
      } else {
        std::int32_t x = takeXid();
        out += RequestPacket(x, call->op, call->body);
        inflight.push_back(Inflight{x, call});
      }
    }
    if (closing && !closeSent) {
      closeXid = takeXid();
      out += RequestPacket(closeXid, opcode::kClose, {});
      closeSent = true;
      // Waits at most 2 s for the server to end the session, or less with a shorter session
      // timeout: 1500 ms negotiated gives 1500 ms.
      closeDeadline = Clock::now() + std::min(negotiated, milliseconds(2000));
    }
    auto now = Clock::now();
    // Any request proves the client alive, so a ping is added only when nothing is waiting to be
    // sent.
    if (out.empty() && now - lastSend >= pingInterval) {
      out += RequestPacket(xid::kPing, opcode::kPing, {});
    }

    // Write what the socket takes.
    writeBlocked = false;
    while (!out.empty()) {
      IoResult r = conn.Write(out.data(), out.size());
      if (r.kind == IoResult::Kind::kDone) {
        out.erase(0, r.bytes);
        lastSend = Clock::now();
        continue;
      }
      if (r.kind == IoResult::Kind::kWantWrite) {
        writeBlocked = true;
        break;
      }
      // The read loop below provides the input the stream asked for; the write is tried again on
      // the next turn.
      if (r.kind == IoResult::Kind::kWantRead) break;
      lose(Code::kConnectionLoss);
      return;
    }

    // Read what has arrived.
    readWantsWrite = false;
    for (;;) {
      IoResult r = conn.Read(buffer.data(), buffer.size());
      if (r.kind == IoResult::Kind::kDone) {
        in.append(buffer.data(), r.bytes);
        lastRecv = Clock::now();
        continue;
      }
      if (r.kind == IoResult::Kind::kWantRead) break;
      if (r.kind == IoResult::Kind::kWantWrite) {
        readWantsWrite = true;
        break;
      }
      // Closed or broken. After our close request that is the normal end.
      lose(closeSent ? Code::kClosing : Code::kConnectionLoss);
      return;
    }

    // Handle complete packets.
    std::size_t pos = 0;
    while (in.size() - pos >= 4) {
      Reader lr(std::string_view(in).substr(pos, 4));
      std::int32_t length = lr.Int();
      // A reply header takes 16 bytes: a 4-byte xid, an 8-byte zxid and a 4-byte error. The
      // substr(16) further down relies on this minimum.
      if (length < 16 || length > kMaxPacket) {
        lose(Code::kConnectionLoss);
        return;
      }
      if (in.size() - pos - 4 < static_cast<std::size_t>(length)) break;
      std::string_view packet = std::string_view(in).substr(pos + 4, length);
      pos += 4 + static_cast<std::size_t>(length);

      Reader r(packet);
      ReplyHeader header = r.Reply();
      if (header.xid == xid::kNotification) {
        WatcherEvent event = r.Event();
        if (r.ok()) FireWatches(event);
        continue;
      }
      // These replies carry nothing to pass on; their arrival has already refreshed lastRecv,
      // which is the point of a ping.
      if (header.xid == xid::kPing || header.xid == xid::kSetWatches) continue;
      if (header.xid == xid::kAuth) {
        if (authSent.empty()) continue;
        std::shared_ptr<Call> call = std::move(authSent.front());
        authSent.pop_front();
        if (call) {
          // Only an accepted credential is kept, so a rejected one is not sent again on later
          // connections.
          if (header.err == 0) {
            std::lock_guard lock(mu_);
            creds_.emplace_back(call->authScheme, call->authCredential);
          }
          call->Complete(header.err, {}, std::nullopt);
        }
        continue;
      }
      if (inflight.empty() || inflight.front().xid != header.xid) {
        // Replies out of order: the stream cannot be trusted any more.
        lose(Code::kConnectionLoss);
        return;
      }
      Inflight done = std::move(inflight.front());
      inflight.pop_front();
      // Not every reply carries a transaction id, so only a positive one replaces the value used
      // to resume the session and restore watches.
      if (header.zxid > 0) lastZxid_ = header.zxid;
      if (closeSent && header.xid == closeXid) {
        lose(Code::kClosing);
        return;
      }
      if (done.call) {
        Call& call = *done.call;
        // Done before the next packet is looked at, so an event right behind this reply finds its
        // watch. Success puts it with the data watches, an exists on a missing node with the
        // watches awaiting creation, and other errors leave none.
        if (call.watch) {
          std::lock_guard lock(mu_);
          if (header.err == 0) {
            dataWatches_.emplace(call.watchPath, call.watch);
          } else if (header.err == static_cast<std::int32_t>(Code::kNoNode) &&
                     call.op == opcode::kExists) {
            existWatches_.emplace(call.watchPath, call.watch);
          }
        }
        call.Complete(header.err, std::string(packet.substr(16)), std::nullopt);
      }
    }
    // Erased once after the loop, because the packets are views into `in`. With a 20-byte packet
    // followed by 10 bytes of the next, pos ends at 24 and those 10 bytes move to the front.
    in.erase(0, pos);

    now = Clock::now();
    if (now - lastRecv > readTimeout) {
      lose(Code::kConnectionLoss);
      return;
    }
    if (closeSent && now >= closeDeadline) {
      lose(Code::kClosing);
      return;
    }
    // Bytes already held inside the stream do not make the descriptor readable, so a poll could
    // sleep while a reply is at hand.
    if (conn.HasBuffered()) continue;

    auto wakeAt = std::min(lastSend + pingInterval, lastRecv + readTimeout);
    if (closeSent) wakeAt = std::min(wakeAt, closeDeadline);
    short events = POLLIN;
    if ((writeBlocked && !out.empty()) || readWantsWrite) events |= POLLOUT;
    std::array<pollfd, 2> fds{{{conn.Fd(), events, 0}, {wakeFd_, POLLIN, 0}}};
    // The extra millisecond makes up for rounding down: with 0.4 ms left, a timeout of 0 would
    // spin until the deadline.
    int n = ::poll(fds.data(), fds.size(), MillisUntil(wakeAt) + 1);
    if (n < 0 && errno != EINTR) {
      lose(Code::kConnectionLoss);
      return;
    }
    if (n > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      // Reading resets the counter; otherwise every later poll would return at once. Calls queued
      // before this point are picked up at the top of the next turn.
      ssize_t got = ::read(wakeFd_, &count, sizeof count);
      (void)got;
    }
  }
}

// Gives one entry that grants `perms` to the holder of this user and password; a client gains them
// by calling AddAuth with the "digest" scheme.
std::vector<ACL> DigestACL(std::string_view user, std::string_view password, std::int32_t perms) {
  return {ACL{perms, "digest", DigestId(user, password)}};
}

}  // namespace tessaline::platform::zk
