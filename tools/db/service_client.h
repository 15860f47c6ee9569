#pragma once
// The operator tool as a client of the running service: commands that must
// check exactly what the product's management service would ask the service
// for call its routes over HTTP instead of doing the work themselves.

#include <chrono>
#include <string>
#include <vector>

namespace tessaline::tools {

// The service's base URL: `given` when not empty, else DATA_URL, else
// http://127.0.0.1:<DATA_SERVER_PORT, 8080>.
std::string ServiceUrl(const std::string& given);

struct ServiceAnswer {
  long status = 0;
  std::string body;
};

// One POST of `body` to `base` + `path` with the header lines `headers`
// ("Name: value"), bounded by `limit`. A request that gets no answer fails
// the command.
ServiceAnswer PostToService(const std::string& base, const std::string& path,
                            const std::vector<std::string>& headers, const std::string& body,
                            std::chrono::seconds limit);

// Fails the command with the service's error answer ("<status> <code>:
// <detail>") unless `answer` is a 200.
void RequireSuccess(const ServiceAnswer& answer);

}  // namespace tessaline::tools
