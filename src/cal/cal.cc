#include "src/cal/cal.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "src/platform/env.h"
#include "src/platform/error_codes.h"
#include "src/platform/file_text.h"
#include "src/platform/json_decode.h"
#include "src/platform/log.h"
#include "src/platform/strings.h"

namespace tessaline::cal {
namespace {

namespace clog = platform::clog;
namespace mq = platform::mq;
using platform::Context;
using platform::Ok;
using platform::Result;
using platform::Status;

clog::LogFields Dcal(std::string_view operation) { return {clog::mod::kDcal, operation}; }

// The variable when it is a whole decimal number, else nullopt. Numbers below
// 1 are returned as they are: NewCAL refuses them.
std::optional<int> WholeNumberFromEnvironment(const char* name) {
  const std::string text = platform::GetEnv(name);
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::optional<int> DataThreads() { return WholeNumberFromEnvironment("DATA_THREADS"); }

}  // namespace

// The numeric value of the provider kind enum, for callers that need a plain int.
int ProviderCode(std::string_view accountType) {
  return static_cast<int>(providers::KindOfAccountType(accountType));
}

CALOptions CALOptions::FromEnvironment() {
  CALOptions o;
  if (std::optional<int> n = DataThreads()) {
    o.dataWorkers = *n;
    o.downloadWorkers = *n;
  }
  if (std::optional<int> n = WholeNumberFromEnvironment("TESSALINE_MAX_VALIDATIONS")) {
    o.validationWorkers = *n;
  }
  o.caBundleName = platform::GetEnvOr("CLOUD_CA_BUNDLE_NAME", "");
  o.caDirectory = platform::GetEnvOr("TESSALINE_CLOUD_CA_DIR", o.caDirectory);
  o.systemCABundle = platform::GetEnvOr("TESSALINE_SYSTEM_CA_BUNDLE", o.systemCABundle);
  o.stores = providers::StoreEndpoints::FromEnvironment();
  return o;
}

GatewayPaths GatewayPaths::FromEnvironment() {
  GatewayPaths p;
  p.configFile = platform::GetEnvOr("TESSALINE_GATEWAY_CONFIG", p.configFile);
  p.restartScript = platform::GetEnvOr("TESSALINE_GATEWAY_RESTART_SCRIPT", p.restartScript);
  // Names separated by commas, blanks around them ignored.
  const std::string list = platform::GetEnv("TESSALINE_GATEWAY_SCRIPT_ENV");
  std::string_view names = list;
  while (!names.empty()) {
    std::size_t comma = names.find(',');
    std::string_view name = platform::Trim(names.substr(0, comma));
    if (!name.empty()) p.scriptEnv.emplace_back(name);
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
  }
  return p;
}

// The initialisers read options_, not the moved-from parameter, so options_ must be declared
// before db_ and keys_ in the class. A database or policy passed in is held by plain pointer and
// has to outlive this object; without one the process-wide instance is used.
CAL::CAL(CALOptions options)
    : options_(std::move(options)),
      db_(options_.database != nullptr ? options_.database : &db::Instance()),
      keys_(options_.encryptPolicy != nullptr ? options_.encryptPolicy : &EncryptPolicy()) {}

CAL::~CAL() { Stop(); }

providers::ProviderDeps CAL::Deps() const {
  providers::ProviderDeps deps = providers::ProviderDeps::Default(options_.stores);
  deps.db = db_;
  if (options_.crypt) deps.crypt = options_.crypt;
  deps.storeForTests = options_.storeForTests;
  return deps;
}

void CAL::StartPools() {
  CloudBrokers = platform::NewWorkerPool(options_.dataWorkers);
  DownloadBrokers = platform::NewWorkerPool(options_.downloadWorkers);
  EventWorkers = platform::NewWorkerPool(options_.eventWorkers);
  ValidationWorkers = platform::NewWorkerPool(options_.validationWorkers);
  CloudBrokers->Do("data");
  DownloadBrokers->Do("download worker");
  EventWorkers->Do("Data Event");
  ValidationWorkers->Do("validation");
  Dcal(clog::op::kInit).Infof("cloudBrokers Pool Inited with workers={}", options_.dataWorkers);
  Dcal(clog::op::kInit)
      .Infof("downloadBrokers Pool Inited with workers={}", options_.downloadWorkers);
  Dcal(clog::op::kInit).Infof("validation Pool Inited with workers={}", options_.validationWorkers);
}

namespace {

// A pool without workers accepts tasks and never runs them: every request
// would wait for ever. DATA_THREADS or TESSALINE_MAX_VALIDATIONS of 0 or
// below is refused instead.
Status CheckWorkerCounts(const CALOptions& o) {
  if (o.validationWorkers < 1) {
    platform::ErrorT err = platform::New(
        platform::codes::ErrInvalidInput,
        fmt::format("Invalid TESSALINE_MAX_VALIDATIONS: at least 1 validation must be allowed, "
                    "got {}",
                    o.validationWorkers));
    Dcal(clog::op::kInit).Errorf("Error: {} while initializing the worker pools.", err.Error());
    return err;
  }
  if (o.dataWorkers >= 1 && o.downloadWorkers >= 1 && o.eventWorkers >= 1) return Ok();
  platform::ErrorT err = platform::New(
      platform::codes::ErrInvalidInput,
      fmt::format("Invalid DATA_THREADS: the worker pools need at least 1 worker each, got data={} "
                  "download worker={} Data Event={}",
                  o.dataWorkers, o.downloadWorkers, o.eventWorkers));
  Dcal(clog::op::kInit).Errorf("Error: {} while initializing the worker pools.", err.Error());
  return err;
}

}  // namespace

// Counts are checked before any thread exists, so that failure needs no clean-up. From StartPools
// on, every failure path calls Stop before returning the error.
Result<std::unique_ptr<CAL>> NewCAL(CALOptions options) {
  if (Status s = CheckWorkerCounts(options); !s.ok()) return s.error();
  auto cal = std::make_unique<CAL>(std::move(options));
  cal->StartPools();
  {
    // scoped_lock takes both mutexes without risk of deadlock. An engaged but empty map means
    // "initialised, nothing loaded yet"; the lookups log an error when they find the optional
    // itself empty.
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

// The consumer is stored before its handler is attached, and stays stored if the producer then
// fails, so that the Stop in NewCAL can close it.
Status CAL::StartConsumerAndProducer() {
  auto consumer = mq::NewConsumer(options_.cloudAccountsTopic, {}, options_.attempts);
  if (!consumer.ok()) {
    Dcal(clog::op::kInit)
        .Errorf("Error: {} while initializing cloudAccount Consumer.", consumer.error().Error());
    return consumer.error();
  }
  consumer_ = std::move(*consumer);
  // The handler captures this, so the consumer must not deliver messages once the CAL is gone;
  // Stop, run by the destructor, closes it.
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

namespace {

// The PEM blocks of `text`, each from its BEGIN line to the end of its END
// line; the whole text as one block when it holds none.
std::vector<std::string_view> PEMBlocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  // The blocks are views into the caller's text, which must outlive them.
  std::vector<std::string_view> blocks;
  std::size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    std::size_t end = text.find(kEnd, at);
    // A BEGIN without a later END ends the scan, and blocks already found are kept. If there were
    // none, the fallback below returns the whole text.
    if (end == std::string_view::npos) break;
    std::size_t lineEnd = text.find('\n', end);
    // The newline belongs to the block. In "x\n-----BEGIN A-----\nQ\n-----END A-----\ny" BEGIN is
    // at 2, END at 22 and its newline at 37, so the block is the 36 characters from 2 up to 38,
    // and x and y are left out.
    lineEnd = lineEnd == std::string_view::npos ? text.size() : lineEnd + 1;
    blocks.push_back(text.substr(at, lineEnd - at));
    at = lineEnd;
  }
  if (blocks.empty()) blocks.push_back(text);
  return blocks;
}

// Trims a trailing line end, so that a block matches whether or not the
// bundle's copy is the last line of its file.
std::string_view WithoutLineEnd(std::string_view block) {
  while (!block.empty() && (block.back() == '\n' || block.back() == '\r')) block.remove_suffix(1);
  return block;
}

}  // namespace

// Appends the operator's extra authorities to the system bundle, so that
// cloud endpoints signed by them are trusted. Certificates the bundle already
// holds (from an earlier start) are not added again, and the bundle is
// replaced as a whole (temporary file renamed over it), never truncated in
// place.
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
  std::string updated = *system;
  for (std::string_view block : PEMBlocks(*custom)) {
    if (WithoutLineEnd(block).empty() || updated.find(WithoutLineEnd(block)) != std::string::npos) {
      continue;
    }
    if (!updated.empty() && updated.back() != '\n') updated += '\n';
    updated += block;
  }
  if (updated.size() == system->size()) return;
  if (!updated.empty() && updated.back() != '\n') updated += '\n';
  // The bundle keeps its mode, and its owner where this process may set it.
  if (Status s = platform::ReplaceFileText(options_.systemCABundle, updated,
                                           {.mode = std::nullopt, .keepOwner = true});
      !s.ok()) {
    clog::LogFields(clog::mod::kPolicy, clog::op::kInit, s.error())
        .Errorf("Error updating the system CA bundle");
  }
}

// The CA bundle is updated before any provider is built. A failed database read aborts the load,
// but an account whose provider cannot be built is just left out, and GetCloudObjectByID tries it
// again on demand.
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
      // Erasing first means a failed build leaves no entry, not an outdated provider.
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
  // Taken only after accountsMu_ has been released by the block above, so the two locks are not
  // nested here.
  std::lock_guard lock(tiersMu_);
  if (!TierCloudAccStore) TierCloudAccStore.emplace();
  for (const db::DbTier& tier : *tiers) {
    (*TierCloudAccStore)[tier.ID] =
        TierInfo{tier.CloudAccountID, tier.CloudStorageResrcName, tier.Encryption};
  }
  return Ok();
}

// The caller must hold accountsMu_, which stays held during the database read. The old entry goes
// first, so a deleted account or a failed read leaves the id absent.
void CAL::RefreshCloudAccountLocked(CloudAccountIDT id) {
  if (!CloudAccountStore) CloudAccountStore.emplace();
  CloudAccountStore->erase(id);
  auto account = db_->FindByIDInCloudAccountJournal(id);
  if (!account.ok()) return;
  auto provider = providers::GetCloudProvider(Context(), *account, Deps());
  if (provider.ok()) CloudAccountStore->insert_or_assign(id, std::move(*provider));
}

void CAL::RefreshTierLocked(TierIDT id) {
  // Id 0 stands for no tier: it is never looked up in the database, and the map stays as it is.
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

// Nothing is refreshed unless all three fields decode, since each step runs only if the one before
// succeeded. Handling the same message twice is harmless because the rows are just read again. Ok
// means the message was understood, not that the account or tier was found.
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
  {
    std::shared_lock shared(accountsMu_);
    if (CloudAccountStore) {
      if (auto it = CloudAccountStore->find(id); it != CloudAccountStore->end()) return it->second;
    }
  }
  // A miss reads the account under the exclusive lock, as it always did.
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
  {
    std::shared_lock shared(tiersMu_);
    if (TierCloudAccStore) {
      if (auto it = TierCloudAccStore->find(id); it != TierCloudAccStore->end()) return it->second;
    }
  }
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

std::vector<std::pair<CloudAccountIDT, providers::CloudProvider>> CAL::KnownStores() {
  std::shared_lock lock(accountsMu_);
  if (!CloudAccountStore) return {};
  return {CloudAccountStore->begin(), CloudAccountStore->end()};
}

platform::Status CAL::PoolsAnswer(std::chrono::milliseconds timeout) {
  const std::pair<const char*, platform::WorkerPool*> pools[] = {
      {"data", CloudBrokers.get()},
      {"download worker", DownloadBrokers.get()},
      {"Data Event", EventWorkers.get()},
      {"validation", ValidationWorkers.get()},
  };
  for (const auto& [name, pool] : pools) {
    if (pool == nullptr || !pool->DispatcherAnswers(timeout)) {
      return platform::ErrorT::Plain(fmt::format("the pool \"{}\" does not answer", name));
    }
  }
  return platform::Ok();
}

platform::Status CAL::ConsumerReachable(std::chrono::milliseconds timeout) {
  // consumer_ is null until StartConsumerAndProducer has created it.
  if (!consumer_) return platform::ErrorT::Plain("the consumer was never started");
  return consumer_->Reachable(timeout);
}

void CAL::Stop() {
  std::call_once(stopOnce_, [this] {
    for (auto* pool : {&CloudBrokers, &DownloadBrokers, &EventWorkers, &ValidationWorkers}) {
      if (*pool) (*pool)->Stop();
    }
    if (consumer_) (void)consumer_->Close();
    Dcal(clog::op::kStop).Infof("cloudBrokers Pool stopped");
    if (producer_) (void)producer_->Close();
  });
}

}  // namespace tessaline::cal
