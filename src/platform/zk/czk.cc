/*
 * Keeps one ZooKeeper session for the whole process and reads and writes the configuration tree
 * through it. Public operations that may run first go through Connected(), which runs InitCZK and
 * then copies the shared client pointer, so requests are sent without State::mu held. InitCZK
 * publishes the client before it creates the base nodes, because initzNode finds the client
 * through Handle(). InitCZK and CloseCZK both take initMu before mu, and that order must be kept.
 * Lower-level helpers such as initzNode and czkCreateNode never connect: without a client they
 * return the closing error.
 */
#include "src/platform/zk/czk.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "src/platform/env.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/strings.h"
#include "src/platform/tls/cert_files.h"
#include "src/platform/tls/openssl_errors.h"
#include "src/platform/tls/tls_settings.h"

namespace tessaline::platform::czk {
namespace {

using namespace std::chrono_literals;

constexpr int kConnectAttempts = 3;
// After three failed attempts the pauses alone add up to 9 s. initMu stays held all that time, so
// other callers of InitCZK wait too.
constexpr auto kConnectPause = 3s;
// This is the timeout asked for; a ZooKeeper server may negotiate another value within its own
// limits.
constexpr auto kSessionTimeout = 1s;
constexpr std::string_view kDefaultUser = "orvuser";

// Names in the table must be lower-case: ParamDefault lowers the name it is given but compares it
// with the entry as written.
struct Param {
  std::string_view name;
  std::string_view defaultValue;
};

// The parameters of the shared configuration tree and the values their nodes
// are created with. The table is shared with the product's other services.
constexpr std::array<Param, 28> kParams{{
    {"loglevel", "error"},
    {"throttleenabled", "false"},
    {"throttleduration", "60"},
    {"throttlefilelimit", "100"},
    {"dbuser", ""},
    {"dburi", ""},
    {"dbsecure", "no"},
    {"dbclientca", ""},
    {"dbclientcert", ""},
    {"dbclientkey", ""},
    {"dbconnparam", ""},
    {"osuri", ""},
    {"ossecuremode", "yes"},
    {"esuri", ""},
    {"essecuremode", "yes"},
    {"zkuri", ""},
    {"kafkauri", ""},
    {"kafkasecuremode", "yes"},
    {"clusterenabled", "no"},
    {"cbvprefix", "_CBV"},
    {"orvkey", ""},
    {"ldapadmin", ""},
    {"ldapserverctx", ""},
    {"ldaphost", ""},
    {"db_cred", ""},
    {"domainnames", ""},
    {"hostaddress", ""},
    {"rsa", ""},
}};

// "/ambergate", unless TESSALINE_ZK_ROOT moves the whole tree (tests and the
// operator tool's tests use their own root node).
std::string DefaultRoot() { return GetEnvOr("TESSALINE_ZK_ROOT", "/ambergate"); }

// Process-wide state. A thread that needs both mutexes takes initMu first. The pause between
// connection attempts waits on `wake` with mu, which is released meanwhile, so Handle() and
// CloseCZK can still get in.
struct State {
  std::mutex initMu;  // one InitCZK at a time
  std::mutex mu;      // guards what follows
  std::condition_variable wake;
  std::shared_ptr<zk::Client> client;
  std::vector<zk::ACL> acl;
  std::string root = DefaultRoot();
  bool resetting = false;  // interrupts the pauses between connection attempts

  // The logger's level source.
  std::atomic<bool> firstLevelAttemptDone{false};
  // The exchange that finds this false starts the background thread, and that thread clears it
  // when InitCZK returns, so at most one runs at a time.
  std::atomic<bool> backgroundInitRunning{false};
};

// The state is built on the first call, which is also when TESSALINE_ZK_ROOT is read; a later
// change of that variable has no effect.
State& GetState() {
  static State state;
  return state;
}

// Empty pieces are kept: "a:1,,b:2" gives "a:1", "" and "b:2", and an empty string gives one empty
// piece.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    // For the last piece `at` is npos, so the count is larger than what is left and substr takes
    // the rest of the string.
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

struct Credentials {
  std::string user;
  std::string password;
};

// ZK_PASSWORD wins; the file is looked at only when that variable is empty. A missing user name
// falls back to the default, a missing password is an error.
Result<Credentials> ReadCredentials() {
  Credentials c;
  c.user = GetEnv("ZK_USER");
  if (c.user.empty()) c.user = kDefaultUser;
  c.password = GetEnv("ZK_PASSWORD");
  if (c.password.empty()) {
    std::string file = GetEnv("ZK_PASSWORD_FILE");
    if (!file.empty()) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        return New(codes::ErrConfigReadFailed,
                   fmt::format("Cannot read the ZK password file {}", file));
      }
      // Only the first line counts. getline drops the '\n', but a file with CRLF line ends leaves
      // "pw\r", which would otherwise go into the digest and fail authentication.
      std::getline(in, c.password);
      if (!c.password.empty() && c.password.back() == '\r') c.password.pop_back();
    }
  }
  // Catches both an unset password and a file whose first line is empty.
  if (c.password.empty()) return New(codes::ErrConfigReadFailed, "Invalid ZK credentials");
  return c;
}

// CloseCZK may run between the two calls, so the handle is checked again after a successful
// InitCZK. The returned pointer keeps the client object alive, though CloseCZK can still close it.
Result<std::shared_ptr<zk::Client>> Connected() {
  if (auto s = InitCZK(); !s.ok()) return s.error();
  auto c = Handle();
  if (!c) return zk::MakeError(zk::Code::kClosing);
  return c;
}

// Returns a copy, so the create request that uses it runs without the lock.
std::vector<zk::ACL> Acl() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  return s.acl;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// Adds every certificate of a PEM bundle to the context's trust store.
Status LoadTrust(SSL_CTX* ctx, const std::string& file) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) {
    // OpenSSL's error queue belongs to the thread; entries left here would turn up in the message
    // of a later, unrelated failure.
    ERR_clear_error();
    return ErrorT::Plain(fmt::format("open {}: no such file or unreadable", file));
  }
  // The store still belongs to the context and must not be freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (;;) {
    std::unique_ptr<X509, X509Deleter> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    // The store takes its own reference, so `cert` can release ours at the end of each round.
    X509_STORE_add_cert(store, cert.get());
  }
  // The loop ends on "no start line" at the end of the file; that is no error.
  ERR_clear_error();
  return Ok();
}

}  // namespace

// The view points at a string literal of the static table, so it stays valid for the life of the
// process.
std::optional<std::string_view> ParamDefault(std::string_view name) {
  std::string lower = ToLower(name);
  for (const auto& p : kParams) {
    if (p.name == lower) return p.defaultValue;
  }
  return std::nullopt;
}

std::string RootPath() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  return s.root;
}
// Each path function ends in RootPath(), which locks State::mu. Calling one with mu already held
// would deadlock, since the mutex is not recursive.
std::string ConfigPath() { return RootPath() + "/orv/config"; }
std::string ParamPath(std::string_view lowerName) {
  return ConfigPath() + "/" + std::string(lowerName);
}
std::string LogLevelPath() { return ConfigPath() + "/loglevel"; }
std::string SkyloomPath() { return ConfigPath() + "/skyloom"; }
std::string ServerKeyPath() { return SkyloomPath() + "/serverkey"; }

// The copy keeps the client object alive for the caller even if CloseCZK empties the handle right
// after.
std::shared_ptr<zk::Client> Handle() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  return s.client;
}

Result<zk::SSLCtxPtr> initTLS() {
  tls::CertFiles files = tls::ChooseCertFiles();
  zk::SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ErrorT::Plain(tls::DrainOpenSSLErrors("cannot create a TLS context"));
  if (auto s = LoadTrust(ctx.get(), files.ca); !s.ok()) return s.error();
  // Starts with an empty error queue, so the text built below comes from the key pair calls.
  ERR_clear_error();
  // The order matters: the last check compares the private key with the certificate, so both must
  // be loaded by then. The first failing call stops the chain.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), files.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return ErrorT::Plain(fmt::format("load key pair {} and {}: {}", files.cert, files.key,
                                     tls::DrainOpenSSLErrors("unreadable")));
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  platform::tls::TLSSettings settings = platform::tls::readTLSConfig("server");
  if (auto s = platform::tls::ApplyTLSSettings(settings, ctx.get(), /*withGroups=*/false);
      !s.ok()) {
    return s.error();
  }
  return ctx;
}

zk::Dialer TLSDialer() {
  return [](const std::string& address,
            std::chrono::milliseconds timeout) -> Result<std::unique_ptr<zk::Conn>> {
    // A malformed address fails here, before any certificate file is read.
    if (auto hp = zk::SplitHostPort(address); !hp.ok()) return hp.error();
    // Fresh settings for every dial: certificate files and TLS settings are
    // read again, so renewed files take effect at the next reconnection.
    auto ctx = initTLS();
    if (!ctx.ok()) return ctx.error();
    return zk::DialTLS(address, timeout, ctx->get(), /*serverName=*/"");
  };
}

// Connects, authenticates, publishes the client, then creates the base nodes. initMu is held
// throughout, so threads that call this at the same time wait and share the one result when it
// succeeds.
Status InitCZK() {
  State& s = GetState();
  std::lock_guard initLock(s.initMu);
  // Checked under initMu: a caller that waited for another thread's successful attempt returns
  // here without opening a second session.
  if (Handle()) return Ok();

  std::string uri = GetEnv("ZK_URI");
  if (uri.empty()) return New(codes::ErrConfigReadFailed, "Invalid ZK details");
  auto creds = ReadCredentials();
  if (!creds.ok()) return creds.error();
  std::vector<std::string> servers = Split(uri, ',');

  zk::Options options;
  options.sessionTimeout = kSessionTimeout;
  options.dialer = TLSDialer();
  std::shared_ptr<zk::Client> client;
  std::optional<ErrorT> last;
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    auto c = zk::Client::Connect(servers, options);
    if (c.ok()) {
      client = std::move(*c);
      break;
    }
    last = c.error();
    // A pause follows every failed attempt, the last one included.
    std::unique_lock lock(s.mu);
    // wait_for returns the predicate's value: true when CloseCZK has set `resetting`, which ends
    // the attempts early, and false after a full pause, which lets the loop go on.
    if (s.wake.wait_for(lock, kConnectPause, [&] { return s.resetting; })) break;
  }
  if (!client) return last ? *last : zk::MakeError(zk::Code::kClosing);

  // Closes the client, which would otherwise leave its session open, and passes the error on.
  auto fail = [&](ErrorT err) -> Status {
    client->Close();
    return err;
  };
  // Must come before the base nodes: they get the digest ACL, and the session needs that identity
  // to work with them.
  if (auto a = client->AddAuth("digest", creds->user + ":" + creds->password); !a.ok()) {
    return fail(a.error());
  }
  {
    // The ACL and the client are set under one lock, so a thread that gets the new client from
    // Handle() also finds the matching ACL.
    std::lock_guard lock(s.mu);
    s.acl = zk::DigestACL(creds->user, creds->password);
    s.client = client;
  }
  const std::string root = RootPath();
  // Parents stand before their children, because ZooKeeper refuses to create a node whose parent
  // is missing. The parent of the root itself is not created here.
  const std::pair<std::string, std::string_view> baseNodes[] = {
      {root, ""},
      {root + "/orv", ""},
      {root + "/orv/config", ""},
      {root + "/orv/config/loglevel", "error"},
      {root + "/orv/config/recovery", ""},
      {root + "/orv/config/mediavolume", ""},
      {root + "/orv/config/mediavolume/mediavolpath", ""},
      {root + "/orv/config/mediavolume/servername", ""},
  };
  for (const auto& [path, data] : baseNodes) {
    if (auto st = initzNode(path, data); !st.ok()) {
      {
        // The handle is withdrawn before the client is closed, so no new caller picks up a closing
        // client and the next InitCZK starts afresh.
        std::lock_guard lock(s.mu);
        s.client.reset();
      }
      return fail(st.error());
    }
  }
  return Ok();
}

// An existing node keeps its data; `data` is used only for a new one. The parent must exist
// already.
Status initzNode(const std::string& path, std::string_view data) {
  auto c = Handle();
  if (!c) return zk::MakeError(zk::Code::kClosing);
  auto stat = c->Exists(path);
  if (!stat.ok()) return stat.error();
  if (stat->has_value()) return Ok();
  auto created = c->Create(path, std::string(data), zk::createmode::kPersistent, Acl());
  // Another service may have created it in the meantime: the node exists,
  // which is all that was asked.
  if (!created.ok() && !zk::Is(created.error(), zk::Code::kNodeExists)) return created.error();
  return Ok();
}

// `name` must be lower-case, since it goes into the path unchanged.
Status initConfigParam(std::string_view name, std::string_view defaultValue) {
  return initzNode(ParamPath(name), defaultValue);
}

// Unlike initzNode, an existing node is an error here, returned with the store's error as its
// cause.
Status czkCreateNode(const std::string& path, std::string_view data) {
  auto c = Handle();
  if (!c) return zk::MakeError(zk::Code::kClosing);
  auto created = c->Create(path, std::string(data), zk::createmode::kPersistent, Acl());
  if (!created.ok()) {
    return New(codes::ErrConfigWriteFailed, fmt::format("Error while creating object {}", path),
               created.error());
  }
  return Ok();
}

Result<std::string> GetConfigParam(std::string_view name) {
  auto c = Connected();
  if (!c.ok()) return c.error();
  std::string lower = ToLower(name);
  auto def = ParamDefault(lower);
  if (!def) return ErrorT::Plain("Invalid config parameter");
  // Makes sure the read below finds a node. "LogLevel" becomes "loglevel", and if that node is
  // absent it is created holding "error", which the read then returns.
  if (auto s = initConfigParam(lower, *def); !s.ok()) return s.error();
  auto got = (*c)->Get(ParamPath(lower));
  if (!got.ok()) return got.error();
  return std::move(got->data);
}

Status SetConfigParam(std::string_view name, std::string_view value) {
  auto c = Connected();
  if (!c.ok()) return c.error();
  std::string lower = ToLower(name);
  auto def = ParamDefault(lower);
  if (!def) return ErrorT::Plain("Invalid config parameter");
  if (auto s = initConfigParam(lower, *def); !s.ok()) return s.error();
  const std::string path = ParamPath(lower);
  auto stat = (*c)->Exists(path);
  if (!stat.ok()) return stat.error();
  // The node was deleted after initConfigParam had made sure of it.
  if (!stat->has_value()) return zk::MakeError(zk::Code::kNoNode);
  // If version 4 was read above and another writer has since made it 5, the store refuses this
  // write with kBadVersion and the other value stays.
  auto set = (*c)->Set(path, std::string(value), (*stat)->version);
  if (!set.ok()) return set.error();
  return Ok();
}

Result<LogLevelWatch> GetLogLevelW() {
  auto c = Connected();
  if (!c.ok()) return c.error();
  const std::string path = LogLevelPath();
  // Value and watch come from one request, so a change made right after the read still fires the
  // watch.
  auto got = (*c)->GetW(path);
  if (!got.ok()) return got.error();

  auto updates = std::make_shared<Chan<std::string>>(0);
  // The detached thread holds its own references to the client and the channel, so both outlive
  // this call. It ends when the client closes or Send returns false.
  std::thread([client = *c, path, updates, watch = got->watch]() mutable {
    for (;;) {
      zk::WatchEvent event = watch->Wait();
      if (event.err && zk::Is(*event.err, zk::Code::kClosing)) break;
      // A change of the node, or the end of the session that held the watch:
      // read the node again with a new watch. A failed read is retried, so a
      // store that is away for a while does not end the updates for good.
      auto pause = 500ms;
      bool done = false;
      for (;;) {
        auto again = client->GetW(path);
        if (again.ok()) {
          // The new watch is in place before Send waits for the receiver. Changes made during that
          // wait fire it once, and the next round reads the latest value; values in between may be
          // skipped.
          watch = again->watch;
          if (!updates->Send(std::move(again->data))) done = true;
          break;
        }
        if (zk::Is(again.error(), zk::Code::kClosing)) {
          done = true;
          break;
        }
        // Failed reads are spaced 0.5, 1, 2, 4, 8 and 16 s apart, then 30 s from there on.
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, 30s);
      }
      if (done) break;
    }
    updates->Close();
  }).detach();
  return LogLevelWatch{std::move(got->data), std::move(updates)};
}

Status czkSkyloomInitCheck() {
  auto c = Connected();
  if (!c.ok()) return c.error();
  const std::string base = SkyloomPath();
  // The base node comes first because the other three are its children. Once all exist, a call
  // costs four Exists requests and no write.
  for (const std::string& path :
       {base, base + "/dataservers", base + "/datagateways", base + "/serverkey"}) {
    auto stat = (*c)->Exists(path);
    if (!stat.ok()) {
      return New(codes::ErrCreateFailed, "Error while creating root skyloom node", stat.error());
    }
    if (stat->has_value()) continue;
    if (auto s = czkCreateNode(path, ""); !s.ok()) {
      return New(codes::ErrCreateFailed, "Error while creating root agent config object",
                 s.error());
    }
  }
  return Ok();
}

Result<ServerKeyConfig> GetServerKeyConfig(std::string_view serverId) {
  if (auto s = czkSkyloomInitCheck(); !s.ok()) return s.error();
  auto c = Handle();
  if (!c) return zk::MakeError(zk::Code::kClosing);
  const std::string path = ServerKeyPath() + "/" + std::string(serverId);
  auto stat = c->Exists(path);
  if (!stat.ok()) {
    return New(codes::ErrConfigWriteFailed, fmt::format("Error while checking object {}", serverId),
               stat.error());
  }
  ServerKeyConfig out;
  // A missing key node is not an error: the caller gets `exists` false and empty data.
  if (!stat->has_value()) return out;
  auto got = c->Get(path);
  if (!got.ok()) return got.error();
  out.exists = true;
  out.data = std::move(got->data);
  // Taken from the Get reply, not from Exists, so that data and version belong to the same read.
  out.stat = got->stat;
  return out;
}

void InstallLogLevelSource() {
  clog::SetLevelSource([]() -> Result<clog::LevelWatch> {
    State& s = GetState();
    if (!Handle()) {
      // The first caller sees false and connects on its own thread below; later callers without a
      // client see true and return an error at once.
      if (s.firstLevelAttemptDone.exchange(true)) {
        // The store was unreachable before: try again in the background, so
        // that this log call (and every other one meanwhile) goes on at once.
        if (!s.backgroundInitRunning.exchange(true)) {
          std::thread([] {
            (void)InitCZK();
            // Cleared whether or not InitCZK succeeded, so a later log call can start another try.
            GetState().backgroundInitRunning = false;
          }).detach();
        }
        return New(codes::ErrReadingLogLevel, "configuration store not reachable yet");
      }
      if (auto st = InitCZK(); !st.ok()) return st.error();
    }
    auto w = GetLogLevelW();
    if (!w.ok()) return w.error();
    return clog::LevelWatch{std::move(w->level),
                            [updates = w->updates]() { return updates->Recv(); }};
  });
}

void CloseCZK() {
  State& s = GetState();
  std::shared_ptr<zk::Client> client;
  {
    std::lock_guard lock(s.mu);
    // Set under mu so that an InitCZK about to pause cannot miss it. mu is released again before
    // initMu is taken: InitCZK locks mu while holding initMu, so waiting here with mu held would
    // deadlock.
    s.resetting = true;
  }
  s.wake.notify_all();
  {
    std::lock_guard initLock(s.initMu);
    std::lock_guard lock(s.mu);
    client.swap(s.client);
    s.acl.clear();
    // Holding initMu means an interrupted InitCZK has already returned, so the flag can be cleared
    // for the next connection.
    s.resetting = false;
  }
  // Closed outside both locks, so other threads are not held up while the session ends.
  if (client) client->Close();
}

void ResetForTesting() {
  CloseCZK();
  // With the flag cleared, the next log call that finds no client connects on its own thread
  // again.
  GetState().firstLevelAttemptDone = false;
}

// Paths follow the new root at once, but base nodes are created only when InitCZK opens a session,
// so a session already open would lack them.
void SetRootForTesting(std::string root) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.root = std::move(root);
}

}  // namespace tessaline::platform::czk
