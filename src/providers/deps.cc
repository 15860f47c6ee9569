#include "src/providers/deps.h"

namespace tessaline::providers {

ProviderDeps ProviderDeps::Default() {
  return ProviderDeps{&db::Instance(), std::make_shared<security::GenericCrypt>()};
}

}  // namespace tessaline::providers
