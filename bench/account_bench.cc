// The account endpoints against the same store requests made directly, per
// store, in one run:
//
//   - account validation: POST /api/v1/data/cloudaccounts/validate with the
//     store's real credentials, against a direct ping of the same store
//     through our own client (what the service does inside, without HTTP,
//     the worker pool and a fresh client);
//   - container listing: POST /api/v1/data/get_container_list of an account
//     with `containers` extra containers, against a direct listing of the
//     same account through our own client.
//
// Each figure is the median of `rounds` calls, in milliseconds. It
// provisions an instance per store with scripts/provision.sh on the running
// peers (TESSALINE_PEERS_DIR) and starts tessaline-data at log level
// "error"; the extra containers are removed at the end.
//
//   account_bench [containers (1000)] [rounds (9)] [--store s3|gcs|azure]...

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/providers/registry.h"
#include "tests/e2e/service_process.h"
#include "tests/support/peers_env.h"

namespace {

using namespace tessaline;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double MedianMs(int rounds, const std::function<bool()>& call) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!call()) {
      std::fprintf(stderr, "a call failed\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The account the instance stores, in the form the validation route takes,
// and the same as the direct client's settings.
json AccountOf(const std::string& cloud, const e2e::Instance& instance,
               providers::StoreSettings* settings) {
  namespace peers = tessaline::testing;
  if (cloud == "azure") {
    settings->StorageAccountName = *peers::PeerValue("azurite", "AZURE_ACCOUNT");
    settings->credentials.SecretKey = *peers::PeerValue("azurite", "AZURE_KEY");
    return {{"type", "Azure"},
            {"storageAccountName", settings->StorageAccountName},
            {"secKey", settings->credentials.SecretKey}};
  }
  if (cloud == "gcs") {
    settings->ServiceAccountInfo = ReadFile(instance.dir + "/gcs-key.json");
    return {{"type", "GCS"}, {"serviceAccountInfo", settings->ServiceAccountInfo}};
  }
  settings->URI = *peers::PeerValue("s3", "S3_ENDPOINT");
  settings->Region = *peers::PeerValue("s3", "S3_REGION");
  settings->credentials.AccessKeyId = *peers::PeerValue("s3", "S3_ACCESS_KEY");
  settings->credentials.SecretKey = *peers::PeerValue("s3", "S3_SECRET_KEY");
  return {{"type", "S3OTH"},
          {"uri", settings->URI},
          {"region", settings->Region},
          {"secKeyId", settings->credentials.AccessKeyId},
          {"secKey", settings->credentials.SecretKey}};
}

void RunStore(const std::string& cloud, int containers, int rounds) {
  std::string why;
  auto instance = e2e::Instance::Provision(&why, cloud);
  if (!instance) {
    std::fprintf(stderr, "%s: %s\n", cloud.c_str(), why.c_str());
    std::exit(1);
  }
  // The direct client reaches the same emulator as the service.
  providers::ProviderDeps deps;
  if (auto at = instance->env.find("STORAGE_EMULATOR_HOST"); at != instance->env.end()) {
    deps.endpoints.gcsEmulatorHost = at->second;
  }
  if (auto at = instance->env.find("TESSALINE_AZURE_BLOB_ENDPOINT"); at != instance->env.end()) {
    deps.endpoints.azureBlobEndpoint = at->second;
  }
  e2e::ServiceProcess service(*instance, {{"TESSALINE_LOG_LEVEL", "error"}});
  service.Start();
  if (!service.WaitServing()) {
    std::fprintf(stderr, "%s: the service did not start\n%s", cloud.c_str(), service.Log().c_str());
    std::exit(1);
  }
  providers::StoreSettings settings;
  const json account = AccountOf(cloud, *instance, &settings);
  const providers::ProviderKind kind =
      providers::KindOfAccountType(account["type"].get<std::string>());
  auto store = providers::NewObjectStore(kind, settings, deps);
  if (!store.ok()) {
    std::fprintf(stderr, "%s: %s\n", cloud.c_str(), store.error().Error().c_str());
    std::exit(1);
  }
  const platform::Context ctx;

  const double validateService = MedianMs(rounds, [&] {
    return e2e::Post(instance->Url("/api/v1/data/cloudaccounts/validate"), "",
                     {"HLX-Arg: " + account.dump()})
               .status == 200;
  });
  const double pingDirect = MedianMs(rounds, [&] {
    auto fresh = providers::NewObjectStore(kind, settings, deps);
    if (!fresh.ok()) return false;
    auto ping = (*fresh)->PingWithTimeOut(ctx, std::chrono::seconds(180));
    return ping.ok() && *ping;
  });

  std::vector<std::string> extra;
  const auto made = Clock::now();
  for (int i = 0; i < containers; ++i) {
    extra.push_back(instance->Get("BUCKET") + "-" + std::to_string(i));
    if (!(*store)->CreateContainer(ctx, extra.back(), settings.Region).ok()) {
      std::fprintf(stderr, "%s: creating %s failed\n", cloud.c_str(), extra.back().c_str());
      std::exit(1);
    }
  }
  const double createSeconds = std::chrono::duration<double>(Clock::now() - made).count();
  std::string token;
  instance->Admin({"token", "mint", "--sub", "bench", "--role", "readadmin"}, &token);
  while (!token.empty() && token.back() == '\n') token.pop_back();
  const json listing = {{"id", std::stoul(instance->Get("CLOUD_ACCOUNT_ID"))},
                        {"storageAccountName", settings.StorageAccountName},
                        {"type", account["type"]}};
  std::size_t listed = 0;
  const double listService = MedianMs(rounds, [&] {
    auto res = e2e::Post(instance->Url("/api/v1/data/get_container_list"), listing.dump(),
                         {"Authorization: Bearer " + token});
    if (res.status != 200) return false;
    listed = json::parse(res.body).size();
    return listed >= static_cast<std::size_t>(containers);
  });
  const double listDirect = MedianMs(rounds, [&] {
    auto names = (*store)->ListContainersWithTimeOut(ctx, std::chrono::seconds(180));
    return names.ok() && names->size() == listed;
  });
  for (const std::string& name : extra) (void)(*store)->DeleteContainer(ctx, name);

  std::printf("| %s | %.1f | %.1f | %.2f | %zu | %.1f | %.1f | %.2f | %.1f |\n", cloud.c_str(),
              validateService, pingDirect, validateService / pingDirect, listed, listService,
              listDirect, listService / listDirect, createSeconds);
  std::fflush(stdout);
  service.Signal(SIGTERM);
  service.WaitExit();
  instance->Remove();
}

}  // namespace

int main(int argc, char** argv) {
  int containers = 1000;
  int rounds = 9;
  std::vector<std::string> stores;
  std::vector<int> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--store" && i + 1 < argc) {
      stores.push_back(argv[++i]);
    } else {
      numbers.push_back(std::atoi(arg.c_str()));
    }
  }
  if (!numbers.empty() && numbers[0] > 0) containers = numbers[0];
  if (numbers.size() > 1 && numbers[1] > 0) rounds = numbers[1];
  if (stores.empty()) stores = {"s3", "gcs", "azure"};
  std::printf("median of %d calls, ms; %d extra containers\n\n", rounds, containers);
  std::printf(
      "| store | validate (service) | ping (direct) | ratio | containers | list (service) | "
      "list (direct) | ratio | creating them, s |\n|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string& cloud : stores) RunStore(cloud, containers, rounds);
  return 0;
}
