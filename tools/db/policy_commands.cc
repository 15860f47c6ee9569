// encryption-policy set | show. Setting a pool policy also writes the pool's
// keys for its version, in the same transaction as the policy: random data
// keys of the policy's size, stored as raw bytes as the journal keeps them.

#include <openssl/rand.h>

#include <cstdio>
#include <set>

#include "src/db/sql.h"
#include "tools/admin/tool_support.h"
#include "tools/db/commands.h"

namespace tessaline::tools {
namespace {

// Filled by the options of encryption-policy set and read when its callback runs. A poolSize of 0
// stands for "not given", which pool mode refuses.
struct PolicyArgs {
  std::string mode;
  std::uint16_t version = 1;
  std::uint16_t keySize = 256;
  std::uint16_t poolSize = 0;
};

}  // namespace

// Registering only declares options. The work happens in callbacks that run after this function
// has returned, so they capture the shared pointers by value to keep the bound fields alive.
void RegisterEncryptionPolicyCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options) {
  CLI::App* family = app.add_subcommand("encryption-policy", "Encryption policy of chunk data");
  family->require_subcommand(1);
  auto p = std::make_shared<PolicyArgs>();

  CLI::App* set = family->add_subcommand("set", "Set the encryption policy");
  set->add_option("--mode", p->mode, "per-chunk: a new key per chunk; pool: keys from a pool")
      ->required()
      ->check(CLI::IsMember(std::set<std::string>{"per-chunk", "pool"}));
  set->add_option("--version", p->version, "Policy version (pool keys are per version)")
      ->capture_default_str();
  set->add_option("--key-size", p->keySize, "Data-key size in bits")
      ->check(CLI::IsMember(std::set<std::uint16_t>{128, 256}))
      ->capture_default_str();
  set->add_option("--pool-size", p->poolSize, "Number of pool keys (pool mode)")
      ->check(CLI::Range(0, 65535));
  set->callback([p, options] {
    db::CryptPolicy policy;
    policy.EncMgmtType = p->mode == "pool" ? 2 : 1;
    policy.Version = p->version;
    policy.EncKeySize = p->keySize;
    // A --pool-size given with per-chunk mode is dropped here, so the key loop below runs zero
    // times and only the policy is written.
    policy.Poolsize = p->mode == "pool" ? p->poolSize : 0;
    // The option's range admits 0 and cannot depend on --mode, so the rule is checked here, before
    // the database is opened.
    if (policy.EncMgmtType == 2 && policy.Poolsize == 0) Fail("a pool policy needs --pool-size");
    db::SqlDB& handle = OpenDatabase(*options);
    auto tx = handle.Begin();
    if (!tx.ok()) Fail(tx.error());
    if (auto s = handle.UpdateEncryptPolicyTr(policy, *tx); !s.ok()) Fail(s.error());
    // The size is in bits: 128 gives a 16-byte buffer, 256 gives 32. Each round overwrites it with
    // fresh random bytes.
    std::string key(policy.EncKeySize / 8, '\0');
    for (std::uint16_t i = 0; i < policy.Poolsize; ++i) {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) !=
          1) {
        Fail("no random bytes for a data key");
      }
      // The id comes from version and index alone, so a pool of 3 uses indexes 0, 1 and 2, and
      // setting the same version again produces the same ids.
      auto s = handle.AddtoEncryptPoolwithTx(db::GenEncIDForPool(policy.Version, i), key, *tx);
      if (!s.ok())
        Fail("pool keys of version " + std::to_string(policy.Version) +
             " cannot be written (does the version have keys already?): " + s.error().Error());
    }
    if (auto s = tx->Commit(); !s.ok()) Fail(s.error());
    std::printf("encryption policy set: %s\n", db::EncodeCryptPolicy(policy).c_str());
  });

  CLI::App* show = family->add_subcommand("show", "Print the encryption policy in force");
  show->callback([options] {
    auto policy = OpenDatabase(*options).GetEncryptPolicy();
    if (!policy.ok()) Fail(policy.error());
    // Two layers: an error means the lookup failed, while an empty value means no policy is set,
    // which is a normal answer and not a failure.
    if (!policy->has_value()) {
      std::printf("no encryption policy\n");
      return;
    }
    std::printf("%s\n", db::EncodeCryptPolicy(**policy).c_str());
  });
}

}  // namespace tessaline::tools
