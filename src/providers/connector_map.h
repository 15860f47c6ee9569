#pragma once
// The map from container name to connector that every account-level
// provider object keeps (BucketMap of S3, ContainerMap of GCS and Azure): it
// is absent until first filled, only grows, and is read by every object
// operation of the account while a miss may fill it, so its reads and
// inserts go under one lock. The lock is never held across a database read
// or the construction of a client: a miss does not hold up the operations
// on the account's other containers.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline::providers {

template <class Connector>
class ConnectorMap {
 public:
  using Ptr = std::shared_ptr<Connector>;

  // Creates the map if it is absent and stores `connector` under
  // `container`, replacing an earlier one.
  void Add(const std::string& container, Ptr connector) {
    std::lock_guard lock(mu_);
    if (!map_) map_.emplace();
    (*map_)[container] = std::move(connector);
  }

  // The containers in the map, or nullopt while it is absent.
  std::optional<std::vector<std::string>> Keys() const {
    std::lock_guard lock(mu_);
    if (!map_) return std::nullopt;
    std::vector<std::string> keys;
    for (const auto& [container, connector] : *map_) keys.push_back(container);
    return keys;
  }

  // The container's connector. On a miss `onMiss()` runs (the provider's log
  // line), then `build()` makes one without the lock (null: none could be
  // made). The flag says whether one was found or built; a connector another
  // caller stored in the meantime counts too.
  template <class OnMiss, class Build>
  std::pair<Ptr, bool> GetOrBuild(const std::string& container, OnMiss onMiss, Build build) {
    {
      std::lock_guard lock(mu_);
      if (!map_) map_.emplace();
      if (auto it = map_->find(container); it != map_->end()) return {it->second, true};
    }
    onMiss();
    Ptr built = build();
    std::lock_guard lock(mu_);
    if (built) (*map_)[container] = built;
    auto it = map_->find(container);
    if (it == map_->end()) return {nullptr, false};
    return {it->second, true};
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::map<std::string, Ptr>> map_;
};

}  // namespace tessaline::providers
