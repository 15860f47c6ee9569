#pragma once
// AccountStore<Traits>: the account-level object every store has, written
// once. It holds the map from container name to the container's connector
// (filled by the registry from the account's tiers, and on a miss from the
// tiers again), finds a container's connector, and runs the object
// operations of ProviderInterf and ObjectStore through it with the default
// deadline, turning a download into DownloadObjectOutput.
//
// A store supplies, in its Traits:
//   using Connecter = ...;                        // its per-container connector
//   static constexpr std::string_view kLogTag;    // its log lines' operation tag
//   static constexpr std::string_view kMissLine;  // "{}" the container, on a map miss
//   static constexpr SealedField kSealed;         // where the account's secret lies
//   static constexpr bool kAccountReadEndsLookup; // a failed account read ends the lookup
//   static constexpr std::string_view kAccountReadFailure;  // its log line, "{}" the error
//   static constexpr std::array<OpTexts, kStoreOps> kOps;   // per operation, below
//   static const std::string& ContainerOf(const Connecter&);
// and the object derives from AccountStore<Traits> and implements
// BuildTierConnector (one connector from a stored account and its opened
// secret) and the account operations of its own (ping, containers).
//
// Shared by every upload, download and delete task of the account. The map
// is the only state the operations change; its lock is held for the map
// reads and inserts only, never across a database read or a request.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/result.h"
#include "src/providers/chunk_download.h"
#include "src/providers/connector_map.h"
#include "src/providers/deps.h"
#include "src/providers/provider.h"
#include "src/providers/store_registry.h"

namespace tessaline::providers {

// The object operations, in the order of Traits::kOps.
enum class StoreOp { kPut, kGet, kDelete, kDeleteMany, kList, kExists };
inline constexpr std::size_t kStoreOps = 6;

// What an object operation logs and answers in a store's own words. The
// container line's arguments are the operation's name, the account id and
// the container ("{0} Bucket={2}\n"); the detail line's are the name and the
// key (the keys joined with blanks for kDeleteMany). An empty line is not
// logged. `missing` is the message of the error when the container has no
// connector.
struct OpTexts {
  std::string_view containerLine;
  std::string_view detailLine;
  std::string_view missing;
};

inline constexpr std::string_view kContainerInfoMessage =
    "Error validating Container information with cloud account.";
inline constexpr std::string_view kBucketInfoMessage =
    "Error validating Bucket information with cloud account.";

template <class Traits>
class AccountStore : public ObjectStore {
 public:
  using Connecter = typename Traits::Connecter;
  using ConnecterPtr = std::shared_ptr<Connecter>;

  // Creates the map if it is absent and stores `connector` under
  // `container`, replacing an earlier one (the registry fills the map this way).
  void AddConnector(const std::string& container, ConnecterPtr connector) {
    map_.Add(container, std::move(connector));
  }
  // The containers in the map, or nullopt while it is absent.
  std::optional<std::vector<std::string>> ConnectorKeys() const { return map_.Keys(); }

  // The container's connector, building it from the account's tiers when
  // the map has none. The flag says whether one was found or built.
  std::pair<ConnecterPtr, bool> ConnectorOf(CloudAccountIDT cloudAccountID,
                                            const std::string& container) {
    auto onMiss = [&] { Log().Errorf(fmt::runtime(Traits::kMissLine), container); };
    auto build = [&] { return BuildConnector(cloudAccountID, container); };
    return map_.GetOrBuild(container, onMiss, build);
  }

  // ProviderInterf.
  using ProviderInterf::GetObject;
  using ProviderInterf::PutObject;
  platform::Result<DownloadObjectOutput> GetObject(
      const platform::Context& ctx, CloudAccountIDT cloudAccountID, const std::string& container,
      std::uint64_t expectedSize, const std::string& key, const std::string& chunkID,
      BodyDigests digests) override {
    auto c = Begin(StoreOp::kGet, "GetObject", cloudAccountID, container, key);
    if (!c.ok()) return std::move(c).error();
    platform::Result<Download> d = (*c)->DownloadObjectWithTimeOut(
        ctx, kDefaultTimeOut, Traits::ContainerOf(**c), key, chunkID, expectedSize, digests);
    if (!d.ok()) return std::move(d).error();
    DownloadObjectOutput out;
    out.Checksum = std::move(d->checksum);
    out.BufPtr = std::move(d->buffer);
    out.BodyMD5 = std::move(d->bytesMd5);
    out.BodySHA256 = std::move(d->bytesSha256);
    return out;
  }
  platform::Status PutObject(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                             const std::string& container, const std::string& key,
                             std::span<const std::uint8_t> data,
                             std::string_view md5Base64) override {
    auto c = Begin(StoreOp::kPut, "PutObject", cloudAccountID, container, key);
    if (!c.ok()) return std::move(c).error();
    return (*c)->UploadObjectWithTimeOut(ctx, kDefaultTimeOut, Traits::ContainerOf(**c), key, data,
                                         md5Base64);
  }

  // ObjectStore: the object operations.
  platform::Status DeleteObject(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                                const std::string& container, const std::string& key) override {
    auto c = Begin(StoreOp::kDelete, "DeleteObject", cloudAccountID, container, key);
    if (!c.ok()) return std::move(c).error();
    return (*c)->DeleteObjectWithTimeOut(ctx, kDefaultTimeOut, Traits::ContainerOf(**c), key);
  }
  platform::Status DeleteObjects(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                                 const std::string& container,
                                 const std::vector<std::string>& keys) override {
    auto c = Begin(StoreOp::kDeleteMany, "DeleteObjects", cloudAccountID, container,
                   fmt::format("{}", fmt::join(keys, " ")));
    if (!c.ok()) return std::move(c).error();
    return (*c)->DeleteObjectsWithTimeOut(ctx, kDefaultTimeOut, Traits::ContainerOf(**c), keys);
  }
  platform::Status ListObjects(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                               const std::string& container, ObjectQueue& queue) override {
    auto c = Begin(StoreOp::kList, "ListObjects", cloudAccountID, container, {});
    if (!c.ok()) return std::move(c).error();
    return (*c)->ListObjectsWithTimeOut(ctx, kDefaultTimeOut, Traits::ContainerOf(**c), queue);
  }
  ExistsResult IsObjectExists(const platform::Context& ctx, CloudAccountIDT cloudAccountID,
                              const std::string& container, const std::string& key) override {
    auto c = Begin(StoreOp::kExists, "IsObjectExists", cloudAccountID, container, key);
    if (!c.ok()) return {"", std::move(c).error()};
    return (*c)->IsObjectExistsWithTimeOut(ctx, kDefaultTimeOut, Traits::ContainerOf(**c), key);
  }

 protected:
  explicit AccountStore(ProviderDeps deps) : deps_(std::move(deps)) {}

  const ProviderDeps& Deps() const { return deps_; }

  // One connector for `container` from the stored `account`, its secret
  // opened; null when none can be made.
  virtual ConnecterPtr BuildTierConnector(const db::DbCloudAccount& account, const db::DbTier& tier,
                                          const std::string& container,
                                          std::string secret) const = 0;

  // The container's connector, or the error (the operation's `missing`
  // message) every object operation fails with when there is none.
  platform::Result<ConnecterPtr> ConnectorFor(CloudAccountIDT cloudAccountID,
                                              const std::string& container, StoreOp op) {
    auto [connector, found] = ConnectorOf(cloudAccountID, container);
    if (!found) {
      return platform::ErrorT(platform::codes::ErrInvalidCloudStorageResrcName,
                              std::string(Texts(op).missing));
    }
    return connector;
  }

  static platform::clog::LogFields Log(
      std::source_location where = std::source_location::current()) {
    return platform::clog::LogFields(platform::clog::mod::kData, Traits::kLogTag, where);
  }

 private:
  static const OpTexts& Texts(StoreOp op) { return Traits::kOps[static_cast<std::size_t>(op)]; }

  // The operation's debug lines, then its connector.
  platform::Result<ConnecterPtr> Begin(StoreOp op, std::string_view name,
                                       CloudAccountIDT cloudAccountID, const std::string& container,
                                       const std::string& detail) {
    const OpTexts& t = Texts(op);
    if (!t.containerLine.empty()) {
      Log().Debugf(fmt::runtime(t.containerLine), name, cloudAccountID, container);
    }
    if (!t.detailLine.empty()) Log().Debugf(fmt::runtime(t.detailLine), name, detail);
    return ConnectorFor(cloudAccountID, container, op);
  }

  // Builds the connectors of the tiers that use `container`; the last one
  // built wins. Null when none could be built.
  ConnecterPtr BuildConnector(CloudAccountIDT cloudAccountID, const std::string& container) const {
    if (deps_.db == nullptr) return nullptr;
    platform::Result<std::vector<db::DbTier>> tiers =
        deps_.db->FindByCloudIDInTiersJournal(cloudAccountID);
    if (!tiers.ok()) return nullptr;
    ConnecterPtr built;
    for (const db::DbTier& tier : *tiers) {
      if (tier.CloudStorageResrcName != container) continue;
      platform::Result<db::DbCloudAccount> account =
          deps_.db->FindByIDInCloudAccountJournal(cloudAccountID);
      if (!account.ok()) {
        if (!Traits::kAccountReadFailure.empty()) {
          platform::clog::LogFields(platform::clog::mod::kData, Traits::kLogTag, account.error())
              .Errorf(fmt::runtime(Traits::kAccountReadFailure), account.error());
        }
        if (Traits::kAccountReadEndsLookup) return nullptr;
        continue;
      }
      if (deps_.crypt == nullptr) continue;
      const std::string& sealed = Traits::kSealed == SealedField::kServiceAccountInfo
                                      ? account->ServiceAccountInfo
                                      : account->SecKey;
      platform::Result<std::string> secret = deps_.crypt->DecryptWithORVEncKeyStr(sealed);
      if (!secret.ok()) continue;
      if (ConnecterPtr c = BuildTierConnector(*account, tier, container, std::move(*secret))) {
        built = std::move(c);
      }
    }
    return built;
  }

  ProviderDeps deps_;
  ConnectorMap<Connecter> map_;
};

}  // namespace tessaline::providers
