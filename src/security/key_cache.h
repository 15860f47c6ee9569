#pragma once
// Data keys by key id, so that a download of a sealed chunk does not read its
// key from the database every time. A key never changes once it is written,
// so an entry stays right for as long as it is kept. The cache holds at most
// `capacity` keys and drops the least recently used one to take a new one;
// every key it drops (or holds when it goes) is wiped first.
//
//   KeyCache cache(1024);
//   if (std::optional<std::string> key = cache.Get(id)) ...  // a copy: wipe it
//   cache.Put(id, key);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessaline::security {

class KeyCache {
 public:
  // Overwrites the bytes of a key that is dropped; OPENSSL_cleanse unless a
  // test watches what is wiped.
  using Wipe = std::function<void(std::span<char>)>;

  explicit KeyCache(std::size_t capacity, Wipe wipe = {});
  ~KeyCache();
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  // A copy of the key of `id`, or nullopt when it is not held.
  std::optional<std::string> Get(std::int64_t id);
  // Keeps `key` under `id` as the most recently used (a different key held
  // under it is wiped and replaced).
  void Put(std::int64_t id, std::string_view key);
  // Wipes and forgets the key of `id`, if held.
  void Drop(std::int64_t id);

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  using Entries = std::list<std::pair<std::int64_t, std::string>>;
  void Forget(Entries::iterator it);  // the caller holds mu_

  const std::size_t capacity_;
  const Wipe wipe_;
  mutable std::mutex mu_;
  Entries entries_;  // most recently used first
  std::unordered_map<std::int64_t, Entries::iterator> byID_;
};

}  // namespace tessaline::security
