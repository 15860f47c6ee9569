#pragma once
// czk: this service's access to the product's configuration tree in ZooKeeper.
// One TLS, digest-authenticated session per process, opened by whichever
// operation runs first; the base nodes are made sure of when it opens.
//
//   auto uri = czk::GetConfigParam("kafkauri");        // created with its default when absent
//   auto s = czk::SetConfigParam("dbclientca", path);  // conditional on the version just read
//   auto level = czk::GetLogLevelW();                   // level text and its later changes
//
// Deployment settings (environment):
//   ZK_URI            the ensemble, "host:port,host:port"; no default
//   ZK_USER           user name of the digest identity; default "orvuser"
//   ZK_PASSWORD       its password; no default (or:)
//   ZK_PASSWORD_FILE  a file whose content (up to the first line end) is the password
//   TESSALINE_ZK_ROOT the tree's root node instead of "/ambergate" (tests only)
// The same user and password must be configured for every service of the
// product: each creates nodes that the others read. The password is never
// logged.
//
// The TLS client files are chosen as tls/cert_files.h says; the protocol-version
// range comes from the site-wide TLS settings. Both are read again for every
// connection, so a renewed certificate is picked up at the next reconnection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/platform/channel.h"
#include "src/platform/result.h"
#include "src/platform/zk/client.h"
#include "src/platform/zk/conn.h"

namespace tessaline::platform::czk {

// Connects, authenticates and creates the base nodes; does nothing when the
// connection exists. Up to 3 connection attempts, 3 s apart (a wait follows
// the last failure too). Any failure after connecting closes the connection,
// so the next operation starts over.
Status InitCZK();

// The value of a named parameter, its node created with the default first
// when absent. Names are matched without regard to case; a name outside the
// parameter table fails with "Invalid config parameter" before any request.
Result<std::string> GetConfigParam(std::string_view name);

// Writes a parameter (creating its node with the default first), conditional
// on the version read just before, so a concurrent change makes it fail with
// the store's version error.
Status SetConfigParam(std::string_view name, std::string_view value);

// The log level and the stream of its later values: an unbuffered channel fed
// by one watcher thread, which waits until each value is taken.
struct LogLevelWatch {
  std::string level;
  std::shared_ptr<Chan<std::string>> updates;
};
Result<LogLevelWatch> GetLogLevelW();

// Makes sure the four nodes of the skyloom sub-tree exist.
Status czkSkyloomInitCheck();

// The per-server key node of `serverId`.
struct ServerKeyConfig {
  bool exists = false;
  std::string data;
  zk::Stat stat;
};
Result<ServerKeyConfig> GetServerKeyConfig(std::string_view serverId);

// Creates a persistent node with the store ACL; a failure is coded
// ErrConfigWriteFailed, "Error while creating object <path>".
Status czkCreateNode(const std::string& path, std::string_view data);

// Creates the node with the store ACL only when it is absent; errors of the
// store come back unchanged.
Status initzNode(const std::string& path, std::string_view data);
// The same for a parameter node, with its default.
Status initConfigParam(std::string_view name, std::string_view defaultValue);

// TLS client context for one connection: trust = every certificate of the CA
// bundle, the client certificate and key, peer verification on, protocol
// versions from the site-wide TLS settings.
Result<zk::SSLCtxPtr> initTLS();
// The dialer used for every connection and reconnection of the store client.
zk::Dialer TLSDialer();

// The default of a parameter, or nullopt when the name (any case) is not in
// the table.
std::optional<std::string_view> ParamDefault(std::string_view name);

// Node paths, all below the root ("/ambergate").
std::string RootPath();
std::string ConfigPath();  // <root>/orv/config
std::string ParamPath(std::string_view lowerName);
std::string LogLevelPath();   // <root>/orv/config/loglevel
std::string SkyloomPath();    // <root>/orv/config/skyloom
std::string ServerKeyPath();  // <root>/orv/config/skyloom/serverkey

// The connected client, or null before InitCZK has succeeded.
std::shared_ptr<zk::Client> Handle();

// Plugs the log level of the store into the logger: the first logging call
// connects (with InitCZK's attempts); while the store stays unreachable,
// later calls retry in the background instead of waiting, so logging never
// stalls the service.
void InstallLogLevelSource();

// Ends the session and clears the handle; the next operation connects again.
// For programs that finish (the operator tool); the service keeps its
// connection for its whole life. Log-level watcher threads end.
void CloseCZK();

// Tests: CloseCZK, and the logger's level source starts over.
void ResetForTesting();
// Tests: every node path below `root` instead of "/ambergate". The parent of
// `root` must exist. Call before the first operation or after ResetForTesting.
void SetRootForTesting(std::string root);

}  // namespace tessaline::platform::czk
