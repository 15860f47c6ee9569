// keys generate: the host's RSA key pair.
// keys wrap-master: wraps a master key for this host and stores it where the
// service looks for it (the per-server key node, the `orvkey` parameter, or
// .creds/.encORVKey). The master key itself is read from a file (raw bytes)
// and never printed; --generate makes that file with 32 random bytes.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "src/platform/zk/czk.h"
#include "src/security/keys.h"
#include "tools/admin/commands.h"
#include "tools/admin/tool_support.h"

namespace tessaline::tools {
namespace {

namespace czk = platform::czk;

// Writes `data` to a new file with `mode`; an existing file is an error.
void WriteNewFile(const std::string& path, const std::string& data, mode_t mode) {
  // O_EXCL makes the open fail when the path exists, so a key already there is never overwritten.
  // The mode is given at creation, so the file has no moment with wider permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) Fail(path + ": " + std::strerror(errno));
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // close is called before ok is tested, so the descriptor is released even after a failed write;
  // an error in either one counts.
  ok = ::close(fd) == 0 && ok;
  if (!ok) Fail(path + ": " + std::strerror(errno));
}

// Filled by the option parser; an option left out keeps the value here. serverId is read only when
// to is "serverkey".
struct WrapOptions {
  std::string masterFile;
  bool generate = false;
  std::string keyDir;
  std::string to = "orvkey";
  std::string serverId;
};

// Obtains the master key, wraps it with the public key and only then stores it, so a failed wrap
// leaves the stored copy alone. With --generate the new file is written first and stays if a later
// step fails; the next run then has to leave --generate out, since WriteNewFile refuses an
// existing file.
void WrapMaster(const WrapOptions& o) {
  // The destructor also runs when Fail throws, so this buffer is cleared on the error paths too;
  // OPENSSL_cleanse is not optimised away as a plain fill could be.
  struct Wiped {
    std::string bytes;
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } master;
  if (o.generate) {
    master.bytes.assign(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(master.bytes.data()), 32) != 1) {
      Fail("the random source failed");
    }
    WriteNewFile(o.masterFile, master.bytes, 0600);
  } else {
    auto read = ReadFileBytes(o.masterFile);
    if (!read.ok()) Fail(read.error());
    master.bytes = std::move(*read);
  }
  // An empty file reads without error, so it has to be caught here.
  if (master.bytes.empty()) Fail("the master key file is empty");

  auto pub = security::ReadPublicFromKeyFiles(o.keyDir);
  if (!pub.ok()) Fail(pub.error());
  auto wrapped = security::WrapORVKey(pub->get(), master.bytes);
  if (!wrapped.ok()) Fail(wrapped.error());

  if (o.to == "orvkey") {
    if (auto s = czk::SetConfigParam("orvkey", *wrapped); !s.ok()) Fail(s.error());
  } else if (o.to == "serverkey") {
    std::string id = o.serverId;
    // --server-id wins over UUID; a UUID that is set but empty is refused below like a missing
    // one.
    if (id.empty() && std::getenv("UUID") != nullptr) id = std::getenv("UUID");
    if (id.empty()) Fail("--server-id (or UUID) is required for --to serverkey");
    auto current = czk::GetServerKeyConfig(id);
    if (!current.ok()) Fail(current.error());
    const std::string path = czk::ServerKeyPath() + "/" + id;
    if (!current->exists) {
      if (auto s = czk::czkCreateNode(path, *wrapped); !s.ok()) Fail(s.error());
    } else {
      // The write carries the version read above, so ZooKeeper refuses it if another writer
      // changed the node in between.
      auto set = czk::Handle()->Set(path, *wrapped, current->stat.version);
      if (!set.ok()) Fail(set.error());
    }
  } else if (o.to == "file") {
    ::mkdir(".creds", 0700);
    ::unlink(".creds/.encORVKey");
    // The path is relative to the current directory. The old file is unlinked first because
    // WriteNewFile accepts no existing one.
    WriteNewFile(".creds/.encORVKey", *wrapped, 0600);
  } else {
    Fail("--to must be orvkey, serverkey or file");
  }
  std::printf("master key wrapped for %s and stored in %s\n",
              security::KeyFilesDir(o.keyDir).c_str(), o.to.c_str());
}

}  // namespace

void RegisterKeysCommands(CLI::App& app) {
  CLI::App* keys = app.add_subcommand("keys", "Host key pair and master key");
  keys->require_subcommand(1);

  // The parser writes through references to these values after this function has returned; the
  // shared pointers captured by the callbacks keep them alive until then.
  auto dir = std::make_shared<std::string>();
  auto bits = std::make_shared<int>(2048);
  CLI::App* generate = keys->add_subcommand(
      "generate", "Write a new RSA key pair (epublickey.pem, eprivatekey.pem) to a directory");
  generate->add_option("--dir", *dir, "Directory of the key pair")->required();
  generate->add_option("--bits", *bits, "RSA key size")->check(CLI::Range(2048, 8192));
  generate->callback([dir, bits] {
    if (auto s = security::WriteKeyPairFiles(*dir, *bits); !s.ok()) Fail(s.error());
    std::printf("key pair written to %s\n", dir->c_str());
  });

  auto wrap = std::make_shared<WrapOptions>();
  CLI::App* wrapMaster = keys->add_subcommand(
      "wrap-master", "Wrap a master key with this host's public key and store it");
  wrapMaster->add_option("--master-file", wrap->masterFile, "File with the raw master key")
      ->required();
  wrapMaster->add_flag("--generate", wrap->generate,
                       "Create the master-key file with 32 random bytes (it must not exist)");
  wrapMaster->add_option("--key-dir", wrap->keyDir,
                         "Directory of epublickey.pem (default: the service's)");
  wrapMaster->add_option("--to", wrap->to, "orvkey (parameter), serverkey (node) or file")
      ->check(CLI::IsMember({"orvkey", "serverkey", "file"}));
  wrapMaster->add_option("--server-id", wrap->serverId, "Server id of the node (default: UUID)");
  wrapMaster->callback([wrap] { WrapMaster(*wrap); });
}

}  // namespace tessaline::tools
