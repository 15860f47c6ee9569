#pragma once
// The S3 peer (versitygw) for the provider tests: its address and keys, names
// no other test uses, a captured log, and a scoped environment variable.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/platform/error.h"
#include "src/platform/error_codes.h"
#include "src/providers/provider.h"
#include "src/security/secrets.h"

namespace tessaline::providers::testing {

// Secrets "stored" as "sealed:" + the secret; anything else does not open.
class PrefixCrypt : public security::CryptOps {
 public:
  platform::Result<std::string> DecryptWithORVEncKeyStr(std::string_view text) const override {
    if (!text.starts_with("sealed:")) {
      return platform::ErrorT(platform::codes::ErrInternalError, "Failed to decrypt the cred");
    }
    return std::string(text.substr(7));
  }
};

struct S3Peer {
  std::string endpoint;  // http://127.0.0.1:port
  std::string region;
  std::string accessKey;
  std::string secretKey;
  std::string bucket;  // a bucket the peer script created
  int port = 0;

  // The peer's env file, or nothing when the peer is not up.
  static std::optional<S3Peer> Load();
  Credentials Creds() const { return {accessKey, secretKey, ""}; }
};

// A lower-case name, valid as a bucket name, unique in this process and
// across processes running at the same time.
std::string UniqueName(const std::string& prefix);

// The names of `listed` that are among `ours`, in listing order: what a
// test may compare of a listing whose store other tests use at the same
// time.
std::vector<std::string> OnlyThese(const std::vector<std::string>& listed,
                                   const std::vector<std::string>& ours);

// Bytes of a given length with a pattern that differs per `seed`.
std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed);

// Captures every log line while alive (the logger's level is left at debug).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;
  // True when a line contains `text` (after the logger's escaping).
  bool Has(const std::string& text) const;
  // Every line, for failure messages.
  std::string Dump() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets (or with nullopt unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A TCP port on 127.0.0.1 that nothing listens on now.
int ClosedPort();

}  // namespace tessaline::providers::testing
