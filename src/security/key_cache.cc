/*
 * Keeps keys in a list ordered by last use, with a map from id to list node, and removes them only
 * through Forget, which updates both under the lock its caller holds.
 */
#include "src/security/key_cache.h"

#include <openssl/crypto.h>

namespace tessaline::security {

KeyCache::KeyCache(std::size_t capacity, Wipe wipe)
    : capacity_(capacity), wipe_(wipe ? std::move(wipe) : Wipe([](std::span<char> bytes) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
      })) {}

KeyCache::~KeyCache() {
  std::lock_guard lock(mu_);
  while (!entries_.empty()) Forget(entries_.begin());
}

std::optional<std::string> KeyCache::Get(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  // Splicing relinks the node without copying the key, so the iterator in byID_ stays valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->second;
}

void KeyCache::Put(std::int64_t id, std::string_view key) {
  // With capacity 0 the eviction loop below would step back from the end of an empty list.
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  if (auto it = byID_.find(id); it != byID_.end()) {
    // Kept already (the usual case: each download that found it puts it
    // back): only its place changes.
    if (it->second->second == key) {
      entries_.splice(entries_.begin(), entries_, it->second);
      return;
    }
    // Goes before the eviction loop: replacing a key in a full cache of 2 leaves 1, so no other id
    // is evicted.
    Forget(it->second);
  }
  while (entries_.size() >= capacity_) Forget(std::prev(entries_.end()));
  entries_.emplace_front(id, std::string(key));
  byID_[id] = entries_.begin();
}

void KeyCache::Drop(std::int64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = byID_.find(id); it != byID_.end()) Forget(it->second);
}

std::size_t KeyCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void KeyCache::Forget(Entries::iterator it) {
  std::string& key = it->second;
  wipe_(std::span<char>(key.data(), key.size()));
  // The id is read from the list node, so the node is erased last.
  byID_.erase(it->first);
  entries_.erase(it);
}

}  // namespace tessaline::security
