/*
 * Sends JSON to the running service over HTTP and turns what comes back into an answer or a failed
 * command. The base URL from ServiceUrl goes to PostToService, whose ServiceAnswer can then go to
 * RequireSuccess. Transport failures end in PostToService, while an HTTP error status is returned
 * as an ordinary answer, so a caller that needs a 200 has to check for it.
 */
#include "tools/db/service_client.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "src/platform/context.h"
#include "src/providers/http/client.h"
#include "tools/admin/tool_support.h"

namespace tessaline::tools {

std::string ServiceUrl(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* url = std::getenv("DATA_URL"); url != nullptr && *url != '\0') return url;
  const char* port = std::getenv("DATA_SERVER_PORT");
  return std::string("http://127.0.0.1:") + (port != nullptr && *port != '\0' ? port : "8080");
}

ServiceAnswer PostToService(const std::string& base, const std::string& path,
                            const std::vector<std::string>& headers, const std::string& body,
                            std::chrono::seconds limit) {
  providers::http::ClientOptions options;
  options.proxy = providers::http::ProxyEnv::FromEnvironment();
  auto client = providers::http::Client::New(std::move(options));
  if (!client.ok()) Fail(client.error());
  providers::http::Request request;
  request.method = "POST";
  request.url = base + path;
  for (const std::string& line : headers) {
    // Splitting at the first colon keeps later colons in the value, and only leading spaces are
    // dropped: "X-Ref:  a:b" becomes name "X-Ref" and value "a:b".
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.push_back({line.substr(0, colon), value});
  }
  request.headers.push_back({"Content-Type", "application/json"});
  // This is a pointer and a length into the caller's string, which must stay unchanged until
  // Perform returns.
  request.body = {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
  providers::http::StringSink sink;
  const auto attempt = (*client)->Perform(platform::Context().WithTimeout(limit), request, &sink);
  if (attempt.failure != providers::http::Failure::kNone) {
    Fail("no answer from the service at " + base + ": " + attempt.failureText);
  }
  ServiceAnswer answer;
  answer.status = attempt.head.status;
  // The sink's text is used only for a successful head; otherwise the text comes from the attempt
  // itself.
  answer.body = attempt.HeadSucceeded() ? sink.body() : attempt.errorBody;
  return answer;
}

void RequireSuccess(const ServiceAnswer& answer) {
  if (answer.status == 200) return;
  // With exceptions turned off, text that is not JSON gives a discarded value, which is_object()
  // rejects, so the raw body is reported below.
  auto doc = nlohmann::json::parse(answer.body, nullptr, false);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
    Fail(std::to_string(answer.status) + " " + doc["error"].value("code", "") + ": " +
         doc["error"].value("detail", ""));
  }
  Fail(std::to_string(answer.status) + " " + answer.body);
}

}  // namespace tessaline::tools
