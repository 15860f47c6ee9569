// tessaline-admin orphans scan on a stack provisioned for each store
// (versitygw, fake-gcs-server, Azurite): chunks uploaded through the service
// are recorded objects; objects planted straight into the container beside
// them are the orphans. The scan must name exactly the planted ones, respect
// the age limit, delete nothing without --delete, and with it remove exactly
// the orphans while every recorded chunk still downloads.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "src/db/records.h"
#include "src/platform/channel.h"
#include "src/platform/context.h"
#include "src/providers/registry.h"
#include "src/security/secrets.h"
#include "tests/e2e/service_process.h"
#include "tests/integration/db/mariadb_env.h"
#include "tests/support/peers_env.h"

namespace tessaline::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The stored account's secret, opened without the instance's master key:
// the planting store object reads the account like the service does.
class PeerSecret : public security::CryptOps {
 public:
  explicit PeerSecret(std::string secret) : secret_(std::move(secret)) {}
  platform::Result<std::string> DecryptWithORVEncKeyStr(std::string_view) const override {
    return secret_;
  }

 private:
  std::string secret_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One orphan line of the scan's output.
struct Line {
  std::int64_t size = 0;
  bool notAnID = false;
  bool operator==(const Line&) const = default;
};
void PrintTo(const Line& line, std::ostream* os) {
  *os << line.size << (line.notAnID ? " (not an object id)" : "");
}

// What a scan printed: its orphan lines by key, its summary line, and the
// lines that are neither.
struct ScanOutput {
  std::map<std::string, Line> orphans;
  std::string summary;
  std::vector<std::string> other;
};

ScanOutput Parse(const std::string& text) {
  static const std::regex orphan(
      R"(^(\S+) (\d+) (\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z( \(not an object id\))?$)");
  ScanOutput out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, orphan)) {
      // The time is the store's, in UTC: within minutes of now.
      std::tm tm{};
      tm.tm_year = std::stoi(m[3]) - 1900;
      tm.tm_mon = std::stoi(m[4]) - 1;
      tm.tm_mday = std::stoi(m[5]);
      tm.tm_hour = std::stoi(m[6]);
      tm.tm_min = std::stoi(m[7]);
      tm.tm_sec = std::stoi(m[8]);
      const auto stored = std::chrono::system_clock::from_time_t(timegm(&tm));
      const auto now = std::chrono::system_clock::now();
      EXPECT_LT(stored, now + 1min) << line;
      EXPECT_GT(stored, now - 15min) << line;
      EXPECT_TRUE(out.orphans.emplace(m[1], Line{std::stoll(m[2]), m[9].matched}).second) << line;
    } else if (line.starts_with("orphans: ") || line.starts_with("incomplete: ")) {
      EXPECT_TRUE(out.summary.empty()) << text;
      out.summary = line;
    } else {
      out.other.push_back(line);
    }
  }
  return out;
}

class OrphanScanTest : public E2ETest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    cloud_ = GetParam();
    E2ETest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    service_.emplace(*instance_);
    service_->Start();
    ASSERT_TRUE(service_->WaitServing()) << service_->Log();
    OpenPlanter();
  }
  void TearDown() override {
    if (service_ && service_->Running()) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->WaitExit(), 0) << service_->Log();
    }
    service_.reset();
    provider_.reset();
    journals_.Fini();
    E2ETest::TearDown();
  }

  // A store object of our own on the instance's store, with the peer's
  // keys rather than the instance's master key, to put objects beside the
  // service's.
  void OpenPlanter() {
    namespace peers = tessaline::testing;
    auto peer = db::testing::MariaDBPeer::Load();
    ASSERT_TRUE(peer.has_value());
    db::InitOptions init = db::testing::TestOptions(instance_->Get("TESSALINE_DB_NAME"));
    init.limits.maxOpen = 2;
    ASSERT_TRUE(journals_.Init(peer->Params(), init).ok());
    accountID_ =
        static_cast<providers::CloudAccountIDT>(std::stoul(instance_->Get("CLOUD_ACCOUNT_ID")));
    auto account = journals_.FindByIDInCloudAccountJournal(accountID_);
    ASSERT_TRUE(account.ok()) << account.error().Error();
    std::string secret;
    if (cloud_ == "gcs") {
      secret = ReadFile(instance_->dir + "/gcs-key.json");
    } else if (cloud_ == "azure") {
      secret = *peers::PeerValue("azurite", "AZURE_KEY");
    } else {
      secret = *peers::PeerValue("s3", "S3_SECRET_KEY");
    }
    providers::ProviderDeps deps{&journals_, std::make_shared<PeerSecret>(secret), {}};
    // The emulator the service reaches.
    if (auto it = instance_->env.find("STORAGE_EMULATOR_HOST"); it != instance_->env.end()) {
      deps.endpoints.gcsEmulatorHost = it->second;
    }
    if (auto it = instance_->env.find("TESSALINE_AZURE_BLOB_ENDPOINT");
        it != instance_->env.end()) {
      deps.endpoints.azureBlobEndpoint = it->second;
    }
    auto store = providers::GetCloudProvider(platform::Context().WithTimeout(60s), *account, deps);
    ASSERT_TRUE(store.ok()) << store.error().Error();
    provider_.emplace(*store);
  }

  void Plant(const std::string& key, std::size_t size) {
    const std::string bytes = Bytes(size, static_cast<unsigned>(key.size() + size));
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    platform::Status s = provider_->Store().PutObject(
        platform::Context().WithTimeout(60s), accountID_, instance_->Get("BUCKET"), key, data);
    ASSERT_TRUE(s.ok()) << key << ": " << s.error().Error();
  }

  // Every object of the container with its size.
  std::map<std::string, std::int64_t> Listing() {
    providers::ObjectQueue queue(platform::kUnbounded);
    platform::Status s = provider_->Store().ListObjects(
        platform::Context().WithTimeout(60s), accountID_, instance_->Get("BUCKET"), queue);
    EXPECT_TRUE(s.ok()) << s.error().Error();
    queue.Close();
    std::map<std::string, std::int64_t> out;
    while (auto info = queue.Recv()) out[info->Key] = info->Size;
    return out;
  }

  // An uploaded chunk's id.
  std::string Upload(const std::string& bytes) {
    Response r =
        Post(instance_->Url(kUpload), bytes,
             {instance_->AuthHeader(),
              UploadArg(7, static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID"))),
                        Md5Base64(bytes))});
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return "";
    return json::parse(r.body).at("chunkid").get<std::string>();
  }
  Response Download(const std::string& chunk) {
    return Post(instance_->Url(kDownload), "",
                {instance_->AuthHeader(), "HLX-Arg: " + json{{"chunkid", chunk}}.dump()});
  }

  // Runs the scan with `extra` options; its exit status and parsed output.
  int Scan(const std::vector<std::string>& extra, ScanOutput* out, std::string* raw = nullptr) {
    std::vector<std::string> args = {"--database",     instance_->Get("TESSALINE_DB_NAME"),
                                     "orphans",        "scan",
                                     "--account-name", instance_->Get("CLOUD_ACCOUNT_NAME"),
                                     "--bucket",       instance_->Get("BUCKET")};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string text;
    int status = instance_->Admin(args, &text);
    if (out != nullptr) *out = Parse(text);
    if (raw != nullptr) *raw = text;
    return status;
  }

  std::optional<ServiceProcess> service_;
  db::SqlDB journals_;
  providers::CloudAccountIDT accountID_ = 0;
  std::optional<providers::CloudProvider> provider_;
};

TEST_P(OrphanScanTest, FindsExactlyThePlantedObjects) {
  // Recorded: three chunks through the service, one object each.
  std::map<std::string, std::string> chunks;  // chunk id -> bytes
  for (unsigned i = 0; i < 3; ++i) {
    const std::string bytes = Bytes(3000 + 500 * i, 40 + i);
    const std::string chunk = Upload(bytes);
    ASSERT_FALSE(chunk.empty());
    chunks[chunk] = bytes;
  }
  db::DB database = instance_->Database();
  std::vector<std::string> recorded;
  {
    auto rows = database.Query("SELECT objectid FROM core_object_journal");
    ASSERT_TRUE(rows.ok());
    while (rows->Next()) {
      std::string id;
      ASSERT_TRUE(rows->Scan(id).ok());
      recorded.push_back(id);
    }
  }
  ASSERT_EQ(recorded.size(), 3u);

  // Planted: object-id keys that no row names, and keys that no row can
  // name. The upper-case text of a recorded id names that object (the
  // journal compares ids without regard to case), so it is no orphan.
  std::string upperRecorded = recorded[0];
  for (char& c : upperRecorded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upperOrphan = db::UUID::Random().String();
  for (char& c : upperOrphan) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::map<std::string, Line> planted = {
      {db::UUID::Random().String(), {17, false}},
      {db::UUID::Random().String(), {2048, false}},
      {upperOrphan, {5, false}},
      {"leftover-upload.part", {9, true}},
      {"a" + db::UUID::Random().String(), {3, true}},  // 37 characters
  };
  for (const auto& [key, line] : planted) Plant(key, static_cast<std::size_t>(line.size));
  Plant(upperRecorded, 11);
  std::int64_t plantedBytes = 0;
  for (const auto& [key, line] : planted) plantedBytes += line.size;

  const std::map<std::string, std::int64_t> before = Listing();
  ASSERT_EQ(before.size(), recorded.size() + planted.size() + 1);
  const std::string scanned = "scanned: " + std::to_string(before.size());
  const std::string found = "orphans: " + std::to_string(planted.size()) +
                            ", bytes: " + std::to_string(plantedBytes) + ", " + scanned;

  // Without --delete nothing goes, whatever the age limit and the page size.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool findsPlanted;
  };
  const std::vector<Case> cases = {
      {"default age: everything is newer than 24h", {}, false},
      {"an hour", {"--older-than", "1h"}, false},
      {"no age limit", {"--older-than", "0s"}, true},
      {"no age limit, pages of two", {"--older-than", "0s", "--page-size", "2"}, true},
      {"no age limit, pages of one", {"--older-than", "0m", "--page-size", "1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanOutput out;
    std::string raw;
    ASSERT_EQ(Scan(c.options, &out, &raw), 0) << raw;
    if (c.findsPlanted) {
      EXPECT_EQ(out.orphans, planted) << raw;
      EXPECT_EQ(out.summary, found) << raw;
      EXPECT_EQ(out.other,
                std::vector<std::string>{"2 of the orphans are not object ids: no object "
                                         "row can name them, whatever wrote them"})
          << raw;
    } else {
      EXPECT_TRUE(out.orphans.empty()) << raw;
      EXPECT_EQ(out.summary, "orphans: 0, bytes: 0, " + scanned) << raw;
      EXPECT_TRUE(out.other.empty()) << raw;
    }
    EXPECT_EQ(Listing(), before);
  }

  // Options the scan refuses, before it touches anything.
  for (const char* age :
       {"24", "h", "-1h", "1.5h", "24x", "1 h", "99999999999999999999d", "40000d"}) {
    SCOPED_TRACE(age);
    ScanOutput out;
    std::string raw;
    EXPECT_EQ(Scan({"--older-than", age, "--delete"}, &out, &raw), 1) << raw;
    EXPECT_TRUE(out.summary.empty()) << raw;
  }
  for (const char* size : {"0", "1001"}) {
    SCOPED_TRACE(size);
    std::string raw;
    EXPECT_EQ(Scan({"--older-than", "0s", "--delete", "--page-size", size}, nullptr, &raw), 1)
        << raw;
  }
  EXPECT_EQ(Listing(), before);

  // The age limit holds with --delete too.
  {
    ScanOutput out;
    std::string raw;
    ASSERT_EQ(Scan({"--delete"}, &out, &raw), 0) << raw;
    EXPECT_TRUE(out.orphans.empty()) << raw;
    EXPECT_EQ(out.summary, "orphans: 0, bytes: 0, " + scanned + ", deleted: 0") << raw;
    EXPECT_EQ(Listing(), before);
  }

  // --delete removes exactly the orphans it names.
  {
    ScanOutput out;
    std::string raw;
    ASSERT_EQ(Scan({"--older-than", "0s", "--delete", "--page-size", "3"}, &out, &raw), 0) << raw;
    EXPECT_EQ(out.orphans, planted) << raw;
    EXPECT_EQ(out.summary, found + ", deleted: " + std::to_string(planted.size())) << raw;
  }
  std::map<std::string, std::int64_t> after = before;
  for (const auto& [key, line] : planted) after.erase(key);
  EXPECT_EQ(Listing(), after);
  for (const auto& [chunk, bytes] : chunks) {
    Response r = Download(chunk);
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_TRUE(r.body == bytes) << chunk;
  }

  // A second pass finds nothing left.
  ScanOutput again;
  std::string raw;
  ASSERT_EQ(Scan({"--older-than", "0s", "--delete"}, &again, &raw), 0) << raw;
  EXPECT_TRUE(again.orphans.empty()) << raw;
  EXPECT_EQ(again.summary,
            "orphans: 0, bytes: 0, scanned: " + std::to_string(after.size()) + ", deleted: 0")
      << raw;
}

// A container the account's store does not hold: the scan fails and says
// so, with no figures that could pass for a clean result.
TEST_P(OrphanScanTest, MissingContainerFails) {
  const std::vector<std::string> args = {"--database",     instance_->Get("TESSALINE_DB_NAME"),
                                         "orphans",        "scan",
                                         "--account-name", instance_->Get("CLOUD_ACCOUNT_NAME"),
                                         "--bucket",       instance_->Get("BUCKET") + "-missing",
                                         "--older-than",   "0s"};
  std::string text;
  EXPECT_EQ(instance_->Admin(args, &text), 1) << text;
  const ScanOutput out = Parse(text);
  EXPECT_TRUE(out.orphans.empty()) << text;
  EXPECT_TRUE(out.summary.starts_with("incomplete: ")) << text;
}

auto StoreName = [](const auto& info) { return info.param; };
INSTANTIATE_TEST_SUITE_P(Stores, OrphanScanTest, ::testing::Values("s3", "gcs", "azure"),
                         StoreName);

}  // namespace
}  // namespace tessaline::e2e
