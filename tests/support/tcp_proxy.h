#pragma once
// A TCP proxy on 127.0.0.1 (port chosen by the kernel) in front of a real
// peer, for the faults the peer cannot produce on demand.
//
// Two kinds of fault:
//   - per connection: each accepted connection takes the next action of the
//     script (a canned answer, a hang, a close, a reset, a corrupted body, a
//     late answer); once the script is used up, connections are relayed
//     unchanged;
//   - on the link, for every relayed connection at once, switched at any
//     time: latency, a stall, a refusal of new connections, every open
//     connection closed or reset, a cut after so many bytes of an answer or
//     at a given request text.
//
//   TcpProxy proxy("127.0.0.1", s3Port);
//   proxy.Script({TcpProxy::Canned(S3ErrorAnswer(503, "SlowDown")), TcpProxy::Relay()});
//   ... point the client at proxy.Url() ...
//   proxy.SetStalled(true); ... proxy.SetStalled(false);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaline::testing {

class TcpProxy {
 public:
  struct Action {
    enum class Kind {
      kRelay,        // pass bytes both ways
      kHang,         // accept, read, never answer
      kCanned,       // read one request, write `response`, close
      kCloseAtOnce,  // close the connection right after accepting it
      kResetAtOnce,  // reset (RST) the connection right after accepting it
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
  static Action ResetAtOnce() { return {Action::Kind::kResetAtOnce, ""}; }
  static Action CorruptBody() { return {Action::Kind::kCorruptBody, ""}; }
  static Action DelayAnswer(std::chrono::milliseconds delay) {
    return {Action::Kind::kDelayAnswer, "", delay};
  }

  // `upstreamPort` 0: no upstream (only scripted actions make sense).
  TcpProxy(std::string upstreamHost, int upstreamPort);
  explicit TcpProxy(int upstreamPort) : TcpProxy("127.0.0.1", upstreamPort) {}
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url() const { return "http://" + Address(); }
  // Connections accepted so far (refused ones included).
  int Accepts() const { return accepts_.load(); }

  // Appends actions for the next connections.
  void Script(std::vector<Action> actions);
  // Drops the actions not yet taken: new connections are relayed.
  void ClearScript();
  // Every request head the proxy has read for a canned answer.
  std::vector<std::string> CannedRequests() const;

  // While set, new connections are accepted and closed at once.
  void SetRefusing(bool refusing) { refusing_ = refusing; }
  // While set, relayed connections move no byte either way (they stay open
  // and their bytes wait); clearing it lets everything through again.
  void SetStalled(bool stalled) { stalled_ = stalled; }
  // Every relayed piece of data, either way, is held this long first.
  void SetLatency(std::chrono::milliseconds latency) { latencyMs_ = latency.count(); }
  // Closes every open relayed connection (FIN both ways).
  void CloseAll();
  // Resets every open relayed connection (RST both ways).
  void ResetAll();

  // Arms a cut of the next relayed connection whose client sends `needle`:
  // with `forwardFirst` the bytes holding it reach the peer and the link is
  // cut `settle` later without relaying the answer (the peer acted, the
  // client never learns it); without, the link is cut before they pass (the
  // peer never sees them). One cut per call.
  void CutAt(std::string needle, bool forwardFirst,
             std::chrono::milliseconds settle = std::chrono::milliseconds(300));
  // Arms a reset of the first relayed connection on which `bytes` bytes of
  // the peer's answers have passed since this call: the client gets exactly that many, then RST
  // (an answer cut in the middle of its body). One cut per call.
  void CutAnswerAfter(std::size_t bytes);
  // Whether the armed cut (of either kind) has happened.
  bool CutDone() const { return cutDone_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd, Action action);
  void RelayBytes(int client, const Action& action);
  // True when the bytes hold the armed needle (the arming is then used up).
  bool TakeCut(const char* data, std::size_t n, bool* forwardFirst);
  // Waits `ms`, or less when the proxy stops.
  void Pause(long ms) const;

  std::string upstreamHost_;
  int upstreamPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<long> latencyMs_{0};
  std::atomic<int> accepts_{0};
  std::atomic<unsigned> resetGeneration_{0};
  mutable std::mutex mu_;
  std::deque<Action> script_;
  std::vector<std::string> cannedRequests_;
  std::vector<std::pair<int, int>> open_;  // client and upstream of each relay
  std::string cutNeedle_;
  bool cutForwardFirst_ = false;
  std::chrono::milliseconds cutSettle_{0};
  std::size_t cutAnswerAfter_ = 0;
  bool cutAnswerArmed_ = false;
  unsigned cutAnswerArming_ = 0;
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

}  // namespace tessaline::testing
