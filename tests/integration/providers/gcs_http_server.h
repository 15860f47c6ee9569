#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the kernel) whose
// answers come from a handler in the test: the token endpoint of the GCS
// tests, and a recorder of what the client really sent (method, target,
// headers, whole body). One request per connection; every answer closes it.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::providers::testing {

struct ServedRequest {
  std::string method;
  std::string target;                         // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct ServedAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

class HttpTestServer {
 public:
  using Handler = std::function<ServedAnswer(const ServedRequest&)>;

  explicit HttpTestServer(Handler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Every request served so far, in order.
  std::vector<ServedRequest> Requests() const;
  int Count() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<ServedRequest> requests_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tessaline::providers::testing
