#include "src/security/key_cache.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <string>
#include <vector>

namespace tessaline::security {
namespace {

// Records what the cache wipes, as it was just before the wipe, and checks
// that the bytes really are overwritten afterwards.
struct WipeLog {
  std::vector<std::string> wiped;
  KeyCache::Wipe Wiper() {
    return [this](std::span<char> bytes) {
      wiped.emplace_back(bytes.begin(), bytes.end());
      OPENSSL_cleanse(bytes.data(), bytes.size());
      for (char c : bytes) ASSERT_EQ(c, 0);
    };
  }
};

std::string Key(char fill) { return std::string(32, fill); }

TEST(KeyCacheTest, HoldsAtMostItsCapacityAndDropsTheLeastRecentlyUsed) {
  WipeLog log;
  KeyCache cache(2, log.Wiper());
  cache.Put(1, Key('a'));
  cache.Put(-2, Key('b'));
  ASSERT_EQ(cache.Get(1), Key('a'));  // 1 is now the more recent
  cache.Put(3, Key('c'));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.Get(-2).has_value());
  EXPECT_EQ(cache.Get(1), Key('a'));
  EXPECT_EQ(cache.Get(3), Key('c'));
  EXPECT_EQ(log.wiped, std::vector<std::string>{Key('b')});
}

TEST(KeyCacheTest, EveryKeyItLetsGoIsWipedFirst) {
  WipeLog log;
  {
    KeyCache cache(4, log.Wiper());
    cache.Put(1, Key('a'));
    cache.Put(1, Key('a'));  // the same again: nothing to wipe
    cache.Put(1, Key('z'));  // replaced: the old key goes
    cache.Put(2, Key('b'));
    cache.Drop(2);
    cache.Drop(7);  // not held: nothing to wipe
    EXPECT_FALSE(cache.Get(2).has_value());
    EXPECT_EQ(cache.Get(1), Key('z'));
    cache.Put(3, Key('c'));
    EXPECT_EQ(log.wiped, (std::vector<std::string>{Key('a'), Key('b')}));
  }
  // The cache going away wipes what it held, the most recently used first.
  EXPECT_EQ(log.wiped, (std::vector<std::string>{Key('a'), Key('b'), Key('c'), Key('z')}));
}

TEST(KeyCacheTest, ACacheOfNoCapacityHoldsNothing) {
  WipeLog log;
  KeyCache cache(0, log.Wiper());
  cache.Put(1, Key('a'));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.Get(1).has_value());
}

}  // namespace
}  // namespace tessaline::security
