// Fuzz target: raw request bytes through the request parser with the
// server's limits, target parsing, the router and the adapter chains of
// every kind of route (token checks included) up to the handler, and the
// error answers.

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "src/platform/log.h"
#include "src/rest/http_rest.h"
#include "src/rest/request_context.h"
#include "src/security/master_key.h"

namespace {

using namespace tessaline;
namespace http = boost::beast::http;

// Stands behind the chains as the final handler: it reads the body and writes back the user found
// in the request's context, so both are exercised once a chain lets a request through.
class Echo : public rest::RestHandler {
 public:
  rest::HandlerResult ServeHTTP(rest::ResponseWriter& w, rest::Request& r) override {
    auto body = r.ReadAllBody(1 << 20);
    if (!body.ok()) return body.error();
    w.Write(rest::ContextText(r, rest::RequestKey::kUser));
    return std::nullopt;
  }
};

// Built on the first input and shared by all later ones. The service is static too, so it lives as
// long as the routes made from it.
const rest::Router& TheRouter() {
  static const rest::Router router = [] {
    platform::clog::SetSinkForTesting([](std::string_view) {});
    security::SetMasterKey("fuzzing key");
    static auto service = rest::NewHTTPRest(nullptr);
    rest::Routes routes = rest::InternalRoutes(*service);
    auto echo = std::make_shared<Echo>();
    routes.push_back({"Upload", "POST", "/api/v1/objects/upload_chunk", rest::ExternalChain(echo)});
    // Drops Echo's result, because the plain chains take a handler that returns nothing.
    rest::Handler plain = [echo](rest::ResponseWriter& w, rest::Request& r) {
      (void)echo->ServeHTTP(w, r);
    };
    routes.push_back(
        {"List", "POST", "/api/v1/data/get_container_list", rest::ExternalPlainChain(plain)});
    routes.push_back(
        {"Delete", "POST", "/api/v1/data/delete_chunk", rest::InternalTokenChain(plain)});
    return rest::NewRouter(std::move(routes));
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const rest::Router& router = TheRouter();
  http::request_parser<http::string_body> parser;
  parser.header_limit((1 << 20) + 4096);
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t used = 0;
  try {
    used = parser.put(boost::asio::buffer(data, size), ec);
  } catch (const std::length_error&) {
    return 0;  // a field over 64 KiB: answered 431 by the server
  }
  (void)used;
  if (ec || !parser.is_header_done()) return 0;
  auto& message = parser.get();
  // Refused by the server before any handler sees it.
  if (rest::TransferEncodingRefusal(message, message.version())) return 0;
  std::string uri(message.target());
  auto target = rest::ParseTarget(uri);
  if (!target.ok()) return 0;
  rest::StringBodySource body(message.body());
  rest::Request request(std::string(message.method_string()), uri, std::move(*target),
                        message.version(), message, body, "127.0.0.1:1");
  rest::BufferedResponse response;
  router.ServeHTTP(response, request);
  if (rest::ContextStoreSize() != 0) __builtin_trap();  // every chain clears its entry
  return 0;
}
