// The two servers the REST benchmark compares, one per process:
//   rest_bench_server service    the service's listener and router with the
//                                alive route's adapter chain
//   rest_bench_server baseline   a minimal Boost.Beast server: one thread per
//                                connection, synchronous reads and writes, a
//                                200 with an empty body for every request
// The service's server takes its connection cap from
// TESSALINE_MAX_CONNECTIONS when it is set (no cap otherwise), so that
// attacks on the cap can be measured against it.
// Each listens on 127.0.0.1 at a free port, prints "port N" and serves until
// it reads a line (or end of input) on standard input.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "bench/bench_main.h"
#include "src/platform/log.h"
#include "src/rest/http_rest.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

void BaselineSession(tcp::socket socket) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) break;
    http::response<http::empty_body> response{http::status::ok, request.version()};
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !request.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

int RunBaseline() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  std::thread accepting([&] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      if (ec) return;
      std::thread(BaselineSession, std::move(socket)).detach();
    }
  });
  std::string line;
  std::getline(std::cin, line);
  std::_Exit(0);  // the detached sessions end with the process
}

int RunService() {
  using namespace tessaline;
  // The service's level comes from the configuration store; measure at info,
  // where the debug lines of the adapters are filtered out.
  bench::LogAt("info");
  auto service = rest::NewHTTPRest(nullptr);
  service->serverOptions.address = "127.0.0.1";
  service->serverOptions.port = "0";
  if (const char* cap = std::getenv("TESSALINE_MAX_CONNECTIONS")) {
    service->serverOptions.maxConnections = std::strtoul(cap, nullptr, 10);
  }
  std::thread serving([&] { (void)service->Do(); });
  std::printf("port %u\n", service->WaitForListener());
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  service->Shutdown();
  serving.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = argc > 1 ? argv[1] : "";
  if (which == "baseline") return RunBaseline();
  if (which == "service") return RunService();
  std::fprintf(stderr, "usage: %s service|baseline\n", argv[0]);
  return 2;
}
