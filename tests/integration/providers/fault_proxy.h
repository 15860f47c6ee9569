#pragma once
// A TCP proxy on 127.0.0.1 (port chosen by the kernel) in front of a real
// peer, for the faults the peer cannot produce itself. Each accepted
// connection takes the next action of the script; once the script is used
// up, connections are relayed to the peer unchanged.
//
//   FaultProxy proxy("127.0.0.1", s3Port);
//   proxy.Script({FaultProxy::Canned(Status503SlowDown()), FaultProxy::Relay()});
//   ... point the client at proxy.Url() ...
//   EXPECT_EQ(proxy.Accepts(), 2);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::providers::testing {

class FaultProxy {
 public:
  struct Action {
    enum class Kind {
      kRelay,        // pass bytes both ways
      kHang,         // accept, read, never answer
      kCanned,       // read one request, write `response`, close
      kCloseAtOnce,  // close the connection right after accepting it
      kCorruptBody,  // relay, but flip one bit of the first request's body
      kDelayAnswer,  // relay, but hold the peer's first answer back for `delay`
    };
    Kind kind = Kind::kRelay;
    std::string response;
    std::chrono::milliseconds delay{0};
  };
  static Action Relay() { return {Action::Kind::kRelay, ""}; }
  static Action Hang() { return {Action::Kind::kHang, ""}; }
  static Action Canned(std::string response) {
    return {Action::Kind::kCanned, std::move(response)};
  }
  static Action CloseAtOnce() { return {Action::Kind::kCloseAtOnce, ""}; }
  static Action CorruptBody() { return {Action::Kind::kCorruptBody, ""}; }
  static Action DelayAnswer(std::chrono::milliseconds delay) {
    return {Action::Kind::kDelayAnswer, "", delay};
  }

  // Arms a cut of the next relayed connection whose client sends `needle`:
  // with `forwardFirst` the bytes holding it reach the peer and the link is
  // cut `settle` later without relaying the answer (the peer acted, the
  // client never learns it); without, the link is cut before they pass (the
  // peer never sees them). One cut per call.
  void CutAt(std::string needle, bool forwardFirst,
             std::chrono::milliseconds settle = std::chrono::milliseconds(300));
  // Whether the armed cut has happened.
  bool Cut() const { return cutDone_.load(); }

  // `upstreamPort` 0: no upstream (only scripted actions make sense).
  FaultProxy(std::string upstreamHost, int upstreamPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int Accepts() const { return accepts_.load(); }
  // Appends actions for the next connections.
  void Script(std::vector<Action> actions);
  // Every request head the proxy has read for a canned answer.
  std::vector<std::string> CannedRequests() const;

 private:
  void AcceptLoop();
  void Serve(int fd, Action action);
  void RelayBytes(int client, const Action& action);
  // True when the bytes hold the armed needle (the arming is then used up).
  bool TakeCut(const char* data, std::size_t n, bool* forwardFirst);

  std::string upstreamHost_;
  int upstreamPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepts_{0};
  mutable std::mutex mu_;
  std::deque<Action> script_;
  std::vector<std::string> cannedRequests_;
  std::string cutNeedle_;
  bool cutForwardFirst_ = false;
  std::chrono::milliseconds cutSettle_{0};
  std::atomic<bool> cutDone_{false};
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A canned HTTP answer with the given status, headers and body; always with
// Content-Length (of `body`, unless `contentLength` overrides it) and
// "Connection: close".
std::string HttpAnswer(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body, long contentLength = -1);

// An S3 error answer: the XML <Error> body with `code`.
std::string S3ErrorAnswer(int status, const std::string& code);

}  // namespace tessaline::providers::testing
