#include "src/cal/cal.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "src/platform/error_codes.h"
#include "src/platform/file_text.h"
#include "src/platform/json_decode.h"
#include "src/platform/log.h"

namespace tessaline::cal {
namespace {

namespace clog = platform::clog;
namespace mq = platform::mq;
using platform::Context;
using platform::Ok;
using platform::Result;
using platform::Status;

clog::LogFields Dcal(std::string_view operation) { return {clog::mod::kDcal, operation}; }

// DATA_THREADS when it is a whole decimal number, else nullopt.
std::optional<int> DataThreads() {
  const char* value = std::getenv("DATA_THREADS");
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::string EnvOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

}  // namespace

int ProviderCode(std::string_view accountType) {
  if (accountType == providers::kTypeAWSS3 || accountType == providers::kTypeS3Other) {
    return static_cast<int>(providers::ProviderKind::kS3);
  }
  if (accountType == providers::kTypeAzure) {
    return static_cast<int>(providers::ProviderKind::kAzureBlob);
  }
  return static_cast<int>(providers::ProviderKind::kGCS);
}

CALOptions CALOptions::FromEnvironment() {
  CALOptions o;
  if (std::optional<int> n = DataThreads()) {
    o.dataWorkers = *n;
    o.downloadWorkers = *n;
  }
  o.caBundleName = EnvOr("CLOUD_CA_BUNDLE_NAME", "");
  o.caDirectory = EnvOr("TESSALINE_CLOUD_CA_DIR", o.caDirectory);
  o.systemCABundle = EnvOr("TESSALINE_SYSTEM_CA_BUNDLE", o.systemCABundle);
  return o;
}

GatewayPaths GatewayPaths::FromEnvironment() {
  GatewayPaths p;
  p.configFile = EnvOr("TESSALINE_GATEWAY_CONFIG", p.configFile);
  p.restartScript = EnvOr("TESSALINE_GATEWAY_RESTART_SCRIPT", p.restartScript);
  return p;
}

CAL::CAL(CALOptions options)
    : options_(std::move(options)),
      db_(options_.database != nullptr ? options_.database : &db::Instance()),
      keys_(options_.encryptPolicy != nullptr ? options_.encryptPolicy : &EncryptPolicy()) {}

CAL::~CAL() { Stop(); }

providers::ProviderDeps CAL::Deps() const {
  providers::ProviderDeps deps = providers::ProviderDeps::Default();
  deps.db = db_;
  if (options_.crypt) deps.crypt = options_.crypt;
  return deps;
}

void CAL::StartPools() {
  CloudBrokers = platform::NewWorkerPool(options_.dataWorkers);
  DownloadBrokers = platform::NewWorkerPool(options_.downloadWorkers);
  EventWorkers = platform::NewWorkerPool(options_.eventWorkers);
  CloudBrokers->Do("data");
  DownloadBrokers->Do("download worker");
  EventWorkers->Do("Data Event");
  Dcal(clog::op::kInit).Infof("cloudBrokers Pool Inited with workers={}", options_.dataWorkers);
  Dcal(clog::op::kInit)
      .Infof("downloadBrokers Pool Inited with workers={}", options_.downloadWorkers);
}

Result<std::unique_ptr<CAL>> NewCAL(CALOptions options) {
  auto cal = std::make_unique<CAL>(std::move(options));
  cal->StartPools();
  {
    std::scoped_lock lock(cal->accountsMu_, cal->tiersMu_);
    cal->CloudAccountStore.emplace();
    cal->TierCloudAccStore.emplace();
  }
  if (Status s = cal->InitCloudAccountStore(); !s.ok()) {
    Dcal(clog::op::kInit).Errorf("Error: {} while initializing cloudAccount.", s.error().Error());
    cal->Stop();
    return s.error();
  }
  if (Status s = cal->StartConsumerAndProducer(); !s.ok()) {
    cal->Stop();
    return s.error();
  }
  return cal;
}

Status CAL::StartConsumerAndProducer() {
  auto consumer = mq::NewConsumer(options_.cloudAccountsTopic, {}, options_.attempts);
  if (!consumer.ok()) {
    Dcal(clog::op::kInit)
        .Errorf("Error: {} while initializing cloudAccount Consumer.", consumer.error().Error());
    return consumer.error();
  }
  consumer_ = std::move(*consumer);
  Status handled =
      consumer_->Handle([this](mq::Message message) { return AddtoCloudAccount(message); });
  if (!handled.ok()) {
    Dcal(clog::op::kInit).Errorf("Error: {} while attaching MQ handler.", handled.error().Error());
    return handled.error();
  }
  auto producer = mq::NewProducer(options_.attempts);
  if (!producer.ok()) {
    Dcal(clog::op::kInit)
        .Errorf("Error: {} while initializing sync event producer \n", producer.error().Error());
    return producer.error();
  }
  producer_ = std::move(*producer);
  return Ok();
}

// Appends the operator's extra authorities to the system bundle, so that
// cloud endpoints signed by them are trusted. It runs at every start; the
// bundle grows by the file each time, which the TLS clients tolerate.
void CAL::AppendCustomCA() const {
  if (options_.caBundleName.empty()) return;
  Result<std::string> custom = platform::ReadFileText(options_.caDirectory + options_.caBundleName);
  if (!custom.ok() || custom->empty()) return;
  Result<std::string> system = platform::ReadFileText(options_.systemCABundle);
  if (!system.ok()) {
    clog::LogFields(clog::mod::kPolicy, clog::op::kInit, system.error())
        .Errorf("Error reading the system CA bundle");
    return;
  }
  std::ofstream out(options_.systemCABundle, std::ios::binary | std::ios::trunc);
  out << *system << *custom;
  out.close();
  if (!out || ::chmod(options_.systemCABundle.c_str(), 0644) != 0) {
    clog::LogFields(clog::mod::kPolicy, clog::op::kInit,
                    platform::ErrorT::Plain(std::strerror(errno)))
        .Errorf("Error updating the system CA bundle");
  }
}

Status CAL::InitCloudAccountStore() {
  AppendCustomCA();
  auto accounts = db_->GetAllInCloudAccountJournal();
  if (!accounts.ok()) {
    clog::LogFields(clog::mod::kPolicy, clog::op::kInit, accounts.error())
        .Debugf("Error fetching cloud account details");
    return accounts.error();
  }
  Dcal(clog::op::kInit)
      .Infof("Adding Cloud Account Credintials to CloudOps, Count: {}", accounts->size());
  {
    std::lock_guard lock(accountsMu_);
    if (!CloudAccountStore) CloudAccountStore.emplace();
    for (const db::DbCloudAccount& account : *accounts) {
      CloudAccountStore->erase(account.ID);
      auto provider = providers::GetCloudProvider(Context(), account, Deps());
      if (provider.ok()) CloudAccountStore->insert_or_assign(account.ID, std::move(*provider));
    }
  }
  auto tiers = db_->GetMinimalTiersJournalInfo();
  if (!tiers.ok()) {
    Dcal(clog::op::kInit).Debugf("Error fetching Tier info details");
    return tiers.error();
  }
  std::lock_guard lock(tiersMu_);
  if (!TierCloudAccStore) TierCloudAccStore.emplace();
  for (const db::DbTier& tier : *tiers) {
    (*TierCloudAccStore)[tier.ID] =
        TierInfo{tier.CloudAccountID, tier.CloudStorageResrcName, tier.Encryption};
  }
  return Ok();
}

void CAL::RefreshCloudAccountLocked(CloudAccountIDT id) {
  if (!CloudAccountStore) CloudAccountStore.emplace();
  CloudAccountStore->erase(id);
  auto account = db_->FindByIDInCloudAccountJournal(id);
  if (!account.ok()) return;
  auto provider = providers::GetCloudProvider(Context(), *account, Deps());
  if (provider.ok()) CloudAccountStore->insert_or_assign(id, std::move(*provider));
}

void CAL::RefreshTierLocked(TierIDT id) {
  if (id == 0) return;
  if (!TierCloudAccStore) TierCloudAccStore.emplace();
  TierCloudAccStore->erase(id);
  auto tier = db_->FindByIDInTiersJournal(id);
  if (!tier.ok()) return;
  (*TierCloudAccStore)[id] =
      TierInfo{tier->CloudAccountID, tier->CloudStorageResrcName, tier->Encryption};
}

void CAL::AddUpdateCloudAccount(CloudAccountIDT id) {
  std::lock_guard lock(accountsMu_);
  RefreshCloudAccountLocked(id);
}

void CAL::AddUpdateTierInfo(TierIDT id) {
  if (id == 0) return;
  std::lock_guard lock(tiersMu_);
  RefreshTierLocked(id);
}

Status CAL::AddtoCloudAccount(const mq::Message& message) {
  AddModifyCloudAccountRequest req;
  auto decoded = platform::json::ParseWhole(message.Value);
  Status s = decoded.ok() ? platform::json::ExpectObject(*decoded) : Status(decoded.error());
  if (s.ok()) s = platform::json::Get(*decoded, "isAdd", req.IsAdd);
  if (s.ok()) s = platform::json::Get(*decoded, "cloudAccountId", req.ClAcID);
  if (s.ok()) s = platform::json::Get(*decoded, "tierId", req.TierID);
  if (!s.ok()) {
    clog::LogFields(clog::mod::kDcal, clog::op::kRead, s.error())
        .Errorf("Error decoding(JSON) add/modify cloud account request");
    return s.error();
  }
  // Additions, changes and removals alike: both entries are read again.
  AddUpdateCloudAccount(req.ClAcID);
  AddUpdateTierInfo(req.TierID);
  return Ok();
}

std::optional<providers::CloudProvider> CAL::GetCloudObjectByID(CloudAccountIDT id) {
  std::lock_guard lock(accountsMu_);
  if (!CloudAccountStore) {
    CloudAccountStore.emplace();
    Dcal(clog::op::kRead).Errorf("Failed to retrieve CloudAccount Session for id: {}", id);
  }
  if (auto it = CloudAccountStore->find(id); it != CloudAccountStore->end()) return it->second;
  RefreshCloudAccountLocked(id);
  if (auto it = CloudAccountStore->find(id); it != CloudAccountStore->end()) return it->second;
  Dcal(clog::op::kRead).Errorf("Failed to retrieve S3Ops for id: {}", id);
  return std::nullopt;
}

std::optional<TierInfo> CAL::GetTierInfoById(TierIDT id) {
  std::lock_guard lock(tiersMu_);
  if (!TierCloudAccStore) {
    TierCloudAccStore.emplace();
    Dcal(clog::op::kRead).Errorf("Failed to retrieve Tier Info for id: {}", id);
  }
  if (auto it = TierCloudAccStore->find(id); it != TierCloudAccStore->end()) return it->second;
  RefreshTierLocked(id);
  if (auto it = TierCloudAccStore->find(id); it != TierCloudAccStore->end()) return it->second;
  Dcal(clog::op::kRead).Errorf("Failed to retrieve Tier Info for id: {}", id);
  return std::nullopt;
}

void CAL::Stop() {
  std::call_once(stopOnce_, [this] {
    for (auto* pool : {&CloudBrokers, &DownloadBrokers, &EventWorkers}) {
      if (*pool) (*pool)->Stop();
    }
    if (consumer_) (void)consumer_->Close();
    Dcal(clog::op::kStop).Infof("cloudBrokers Pool stopped");
    if (producer_) (void)producer_->Close();
  });
}

}  // namespace tessaline::cal
