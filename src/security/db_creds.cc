/*
 * Gathers the database settings from the configuration store, with the environment as the second
 * source for address and credentials. GetDBSecureInfo reads the TLS flag and three file paths,
 * passing the paths through ReadPath, which rewrites some of them in the store. GetDBCreds lets
 * `dburi` decide the source for all three of its values. Nothing is cached here, so each call
 * reads the store again.
 */
#include "src/security/db_creds.h"

#include <cstdlib>

#include "src/platform/env.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/zk/czk.h"
#include "src/security/secrets.h"

namespace tessaline::security {
namespace {

using platform::ErrorT;
using platform::New;
using platform::Result;
namespace clog = platform::clog;
namespace codes = platform::codes;
namespace czk = platform::czk;

// Reads a path parameter and applies the path fix, writing a fixed path back.
Result<std::string> ReadPath(const char* parameter) {
  auto value = czk::GetConfigParam(parameter);
  if (!value.ok()) return value.error();
  // The test looks for less than FixOrvPrefixes replaces: a path with "orv_prefixes" but without
  // "/letc_orv" comes out unchanged and is still written back.
  if (value->find("orv_prefixes") == std::string::npos) return value;
  std::string fixed = FixOrvPrefixes(*value);
  // A failed write is only logged. The caller gets the fixed path anyway, and the next read
  // applies the fix again.
  if (auto s = czk::SetConfigParam(parameter, fixed); !s.ok()) {
    clog::LogFields(clog::mod::kOrvconfig, clog::op::kRead, s.error())
        .Errorf("Error setting {} in zk : {}", parameter, s.error());
  }
  return fixed;
}

}  // namespace

// Copies the text between matches and puts "orv" in place of each: "/a/orv_prefixes/letc_orv/b"
// becomes "/a/orv/b". The search goes on in the source text after the match, so inserted text is
// never scanned again.
std::string FixOrvPrefixes(const std::string& path) {
  static constexpr std::string_view kFrom = "orv_prefixes/letc_orv";
  static constexpr std::string_view kTo = "orv";
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = path.find(kFrom, start);
    if (at == std::string::npos) break;
    out.append(path, start, at - start).append(kTo);
    start = at + kFrom.size();
  }
  // Adds the tail after the last match, which is the whole path when there was none.
  out.append(path, start, std::string::npos);
  return out;
}

Result<DBSecureInfo> GetDBSecureInfo() {
  // The first parameter that cannot be read ends the call, and the values read before it are
  // dropped, so callers never see a half-filled result.
  auto fail = [](const char* what, const ErrorT& err) {
    clog::LogFields(clog::mod::kOrvconfig, clog::op::kRead, err).Errorf("{}: {}", what, err);
    return err;
  };
  DBSecureInfo info;
  auto secure = czk::GetConfigParam("dbsecure");
  if (!secure.ok()) return fail("Error obtaining Db secure flag", secure.error());
  info.secure = std::move(*secure);
  auto ca = ReadPath("dbclientca");
  if (!ca.ok()) return fail("Error obtaining Db client CA", ca.error());
  info.caPath = std::move(*ca);
  auto cert = ReadPath("dbclientcert");
  if (!cert.ok()) return fail("Error obtaining Db client cert", cert.error());
  info.certPath = std::move(*cert);
  auto key = ReadPath("dbclientkey");
  if (!key.ok()) return fail("Error obtaining Db client key", key.error());
  info.keyPath = std::move(*key);
  return info;
}

Result<std::string> GetDBConnParam() {
  auto value = czk::GetConfigParam("dbconnparam");
  if (!value.ok()) {
    clog::LogFields(clog::mod::kDatabase, clog::op::kRead, value.error())
        .Errorf("Error obtaining Db connection parameters: {}", value.error());
    return value.error();
  }
  return value;
}

Result<DBCreds> GetDBCreds() {
  auto uri = czk::GetConfigParam("dburi");
  // A store that cannot be read counts the same as one without an address: both lead to the
  // environment. Past this point there is no way back, so an address from the store is never
  // paired with a user or password from the environment.
  if (!uri.ok() || uri->empty()) {
    clog::LogFields(clog::mod::kDatabase, clog::op::kInit).Debugf("Read DB info from env");
    return DBCreds{platform::GetEnv("DB_URI"), platform::GetEnv("DB_USER"),
                   platform::GetEnv("DB_PASS")};
  }
  auto fail = [](const ErrorT& cause) {
    ErrorT err = New(codes::ErrInitDBFailed, "Failed to get DB details", cause);
    clog::LogFields(clog::mod::kEncrypt, clog::op::kCrypt, err).Errorf("Failed to get DB details");
    return err;
  };
  DBCreds creds;
  creds.uri = std::move(*uri);
  auto user = czk::GetConfigParam("dbuser");
  if (!user.ok()) return fail(user.error());
  creds.user = std::move(*user);
  // Unlike the address and user, the password comes through the secrets reader and not as a plain
  // parameter.
  auto password = GetEncryptedFromZK("DB_CRED");
  if (!password.ok()) return fail(password.error());
  creds.password = std::move(*password);
  clog::LogFields(clog::mod::kDatabase, clog::op::kInit).Debugf("Read DB info from ZK");
  return creds;
}

}  // namespace tessaline::security
