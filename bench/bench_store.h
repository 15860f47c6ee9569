// The benchmarks' own client of the instance's store: the store's account
// object with a connector for the instance's bucket, as the service's
// provider holds it, but without the service in between.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "src/providers/provider.h"

namespace tessaline::bench {

using Env = std::map<std::string, std::string>;

// `store` is s3, gcs or azure; `env` the instance's service environment
// (provision.sh's service.env) and `dir` its folder. Exits the process with
// a message when the client cannot be made.
std::shared_ptr<providers::ObjectStore> DirectStore(const std::string& store, Env& env,
                                                    const std::string& dir,
                                                    const std::string& bucket);

}  // namespace tessaline::bench
