// The account and container endpoints of the running service over HTTP, on a
// stack provisioned for each store (versitygw, fake-gcs-server, Azurite):
// account validation with the store's real answers, container-name
// validation against the stored account, the announcement of a changed
// account, the container listing, and the database re-opening under a
// steady stream of uploads and downloads.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/service_process.h"
#include "tests/support/peers_env.h"

namespace tessaline::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Internal sends the argument of the first three paths in a header. kInitDB is posted with no
// argument at all, and kContainers takes a JSON body with a bearer token.
constexpr char kValidate[] = "/api/v1/data/cloudaccounts/validate";
constexpr char kValidateName[] = "/api/v2/data/cloudaccounts/validate_cloudstorage_resrc_name";
constexpr char kAnnounce[] = "/api/v1/data/cloudaccounts/add";
constexpr char kInitDB[] = "/api/v1/data/initdb";
constexpr char kContainers[] = "/api/v1/data/get_container_list";

// A file that cannot be opened gives an empty string, not an error, since the stream iterator then
// equals the end iterator at once.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The code and the detail of an error answer; empty when the body is not one.
std::pair<std::string, std::string> CodeAndDetail(const Response& res) {
  // With exceptions turned off, a body that is not JSON parses to a discarded value, which is not
  // an object and so ends in the empty pair.
  auto doc = json::parse(res.body, nullptr, false);
  if (!doc.is_object() || !doc.contains("error")) return {};
  return {doc["error"].value("code", ""), doc["error"].value("detail", "")};
}

class AccountEndpointsTest : public ServingTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // The store is set before the base SetUp runs, so that the base already finds it when it
    // prepares the stack.
    cloud_ = GetParam();
    ServingTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function. Without this
    // check the next line would use an instance that may not be there.
    if (IsSkipped() || HasFailure()) return;
    db_ = instance_->Database();
  }

  // Sends the argument as one JSON header with an empty body and no Authorization header. dump()
  // escapes line breaks, so even the multi-line key file of GCS stays within a single header line.
  Response Internal(const std::string& path, const json& arg) {
    return Post(instance_->Url(path), "", {"HLX-Arg: " + arg.dump()});
  }
  Response Listing(const json& body, const std::string& role = "readadmin") {
    std::string token;
    // EXPECT and not ASSERT, because the fatal form returns void and does not compile in a
    // function that returns a Response. After a failed mint the request still goes out, with
    // whatever the tool printed.
    EXPECT_EQ(instance_->Admin({"token", "mint", "--sub", "console", "--type", "uauth", "--role",
                                role, "--expires-in", "600"},
                               &token),
              0)
        << token;
    while (!token.empty() && token.back() == '\n') token.pop_back();
    // The newline the tool prints after the token is gone by now. Left in, it would break the
    // Authorization header.
    return Post(instance_->Url(kContainers), body.dump(), {"Authorization: Bearer " + token});
  }

  // The account to validate, as the management service would send it for
  // the instance's own store.
  json AccountOfTheStore() const {
    namespace peers = tessaline::testing;
    if (cloud_ == "azure") {
      return {{"name", "check"},
              {"type", "Azure"},
              {"storageAccountName", *peers::PeerValue("azurite", "AZURE_ACCOUNT")},
              {"secKey", *peers::PeerValue("azurite", "AZURE_KEY")}};
    }
    if (cloud_ == "gcs") {
      // The key file goes in whole, as a string holding JSON, and not as a nested object. The
      // cases that alter it must parse and dump it a second time.
      return {{"name", "check"},
              {"type", "GCS"},
              {"serviceAccountInfo", ReadFile(instance_->dir + "/gcs-key.json")}};
    }
    return {{"name", "check"},
            {"type", "S3OTH"},
            {"uri", *peers::PeerValue("s3", "S3_ENDPOINT")},
            {"region", *peers::PeerValue("s3", "S3_REGION")},
            {"secKeyId", *peers::PeerValue("s3", "S3_ACCESS_KEY")},
            {"secKey", *peers::PeerValue("s3", "S3_SECRET_KEY")}};
  }
  // The start of the detail expected when the store itself refuses. A type that is not recognised
  // gets a general text instead, which names no store.
  std::string StoreFailure() const {
    if (cloud_ == "azure") return "Azure target or credentials are incorrect";
    if (cloud_ == "gcs") return "GCS target or credentials are incorrect";
    return "S3 target or credentials are incorrect";
  }
  std::string AccountType() const {
    return cloud_ == "azure" ? "Azure" : cloud_ == "gcs" ? "GCS" : "S3OTH";
  }
  // The id is provisioned as text. It is converted here so that it reaches the JSON arguments and
  // the SQL parameters as a number.
  std::uint32_t AccountID() const {
    return static_cast<std::uint32_t>(std::stoul(instance_->Get("CLOUD_ACCOUNT_ID")));
  }
  Response Upload(const std::string& bytes) {
    // The digest in the argument is taken from the very bytes of the body, so an upload that fails
    // does so for another reason than a mismatch between the two.
    return Post(
        instance_->Url(kUpload), bytes,
        {instance_->AuthHeader(),
         UploadArg(9, static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID"))),
                   Md5Base64(bytes))});
  }

  // A connection of the test's own, used to read and change rows behind the service's back.
  db::DB db_;
};

// Sends one account that must pass, then variants that each differ from it in a single field, so
// that a refusal can be put down to that field.
TEST_P(AccountEndpointsTest, AccountValidation) {
  const json good = AccountOfTheStore();
  // A store that answers with the given credentials.
  Response ok = Internal(kValidate, good);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "");

  struct Case {
    const char* name;
    json account;
    std::string detailPrefix;
  };
  std::vector<Case> cases;
  json wrongCase = good;
  // The type is matched exactly: "gcs" is not "GCS". The refusal must then carry the general text,
  // which shows that no store was chosen.
  wrongCase["type"] = cloud_ == "gcs" ? "gcs" : "aws";
  cases.push_back(
      {"type in another case", wrongCase, "Cloud Account target or credentials are incorrect"});
  if (cloud_ == "gcs") {
    // The emulator takes any token, so refused credentials are a key file
    // the client cannot use, and one without a project.
    json notAKey = good;
    notAKey["serviceAccountInfo"] = "not a key file";
    cases.push_back({"key file not JSON", notAKey, StoreFailure()});
    // The inner document is parsed, loses one member and is dumped back to a string, so the key
    // file stays valid JSON and only the project is missing.
    json noProject = json::parse(good["serviceAccountInfo"].get<std::string>());
    noProject.erase("project_id");
    json withoutProject = good;
    withoutProject["serviceAccountInfo"] = noProject.dump();
    cases.push_back({"key file without project", withoutProject, StoreFailure()});
  } else {
    json wrongSecret = good;
    std::string secret = wrongSecret["secKey"];
    // The first character always changes, to 'B' if it was 'A' and to 'A' otherwise. The length
    // stays the same and both are base64 letters, so an Azure key can still be decoded and it is
    // the store that has to refuse it.
    secret[0] = secret[0] == 'A' ? 'B' : 'A';
    wrongSecret["secKey"] = secret;
    cases.push_back({"wrong secret", wrongSecret, StoreFailure()});
  }
  if (cloud_ == "s3") {
    json closed = good;
    // A loopback address, so the case fails at the connection and depends on no outside network.
    closed["uri"] = "http://127.0.0.1:9";
    cases.push_back({"endpoint on a closed port", closed, StoreFailure()});
  }
  if (cloud_ == "azure") {
    // A name that would move the signed request to another host.
    json elsewhere = good;
    // In a URL '#' starts the fragment, so a host suffix appended after this name would no longer
    // belong to the host.
    elsewhere["storageAccountName"] = "attacker.example#";
    cases.push_back({"account name not of Azure's form", elsewhere, StoreFailure()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    Response res = Internal(kValidate, c.account);
    // Measured once the answer is there, so this does not cut a slow call short. It bounds the
    // time the service may spend on a store that refuses or cannot be reached.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200s);
    EXPECT_EQ(res.status, 500) << res.body;
    auto [code, detail] = CodeAndDetail(res);
    EXPECT_EQ(code, "ErrUnknownClAccount") << res.body;
    // rfind with position 0 looks only at the start, so this is a prefix test. Whatever follows
    // the fixed text may differ from store to store.
    EXPECT_EQ(detail.rfind(c.detailPrefix, 0), 0u) << detail;
  }
  // The secret of the request is never written to the log.
  if (cloud_ != "gcs") {
    EXPECT_EQ(service_->Count(good["secKey"].get<std::string>()), 0u);
  }
  // Validation changed nothing: still exactly the provisioned account.
  EXPECT_EQ(Scalar(db_, "SELECT COUNT(*) FROM policy_cloudaccounts"), "1");
}

TEST_P(AccountEndpointsTest, ContainerNameValidation) {
  const std::string bucket = instance_->Get("BUCKET");
  // Holds the account's name, type and id but no credentials, so the service has to take those
  // from the account it has stored.
  json arg = {{"cloudAccountName", instance_->Get("CLOUD_ACCOUNT_NAME")},
              {"cloudAccountType", AccountType()},
              {"cloudAccountId", AccountID()},
              {"cloudstorageresrcName", bucket},
              {"region",
               cloud_ == "s3" ? *tessaline::testing::PeerValue("s3", "S3_REGION") : std::string()}};
  Response ok = Internal(kValidateName, arg);
  EXPECT_EQ(ok.status, 200) << ok.body;

  struct Case {
    const char* name;
    json change;
  };
  std::vector<Case> cases = {
      {"missing container", {{"cloudstorageresrcName", bucket + "-missing"}}},
      {"account that does not exist", {{"cloudAccountId", AccountID() + 1000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json changed = arg;
    // update() replaces the members named in the change and keeps the rest, so each case differs
    // from the accepted request in one value.
    changed.update(c.change);
    Response res = Internal(kValidateName, changed);
    // Only the error code is pinned down. The status may be any other than 200.
    EXPECT_NE(res.status, 200) << res.body;
    EXPECT_EQ(CodeAndDetail(res).first, "ErrInvalidCloudStorageResrcName") << res.body;
  }
  if (cloud_ == "gcs") {
    // Any type other than the S3 and Azure ones takes the GCS validator.
    json other = arg;
    other["cloudAccountType"] = "xyz";
    EXPECT_EQ(Internal(kValidateName, other).status, 200);
  }
}

TEST_P(AccountEndpointsTest, ContainerListing) {
  // Only Azure gets real values for the name and the type. For the other stores the word "ignored"
  // must make no difference to the answer.
  const json request = {
      {"id", AccountID()},
      {"storageAccountName",
       cloud_ == "azure" ? *tessaline::testing::PeerValue("azurite", "AZURE_ACCOUNT") : "ignored"},
      {"type", cloud_ == "azure" ? "Azure" : "ignored"}};
  Response res = Listing(request);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("content-type"), "text/plain; charset=utf-8");
  ASSERT_FALSE(res.body.empty());
  EXPECT_EQ(res.body.back(), '\n');
  // The parser accepts the trailing newline as white space, so the body needs no trimming.
  json list = json::parse(res.body);
  ASSERT_TRUE(list.is_array()) << res.body;
  bool found = false;
  for (const json& entry : list) {
    ASSERT_EQ(entry.size(), 1u) << entry.dump();
    // The store may hold other containers too, so the bucket has to be among the entries and need
    // not be the only one.
    found = found || entry.at("storageresourcename") == instance_->Get("BUCKET");
  }
  EXPECT_TRUE(found) << res.body;

  Response missing = Listing({{"id", AccountID() + 1000}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(CodeAndDetail(missing).second.rfind("Failed to fetch Cloud Account information.", 0),
            0u)
      << missing.body;
  if (cloud_ == "azure") {
    json otherName = request;
    // The id is right and only the name differs from the stored account, so the refusal comes from
    // comparing the two.
    otherName["storageAccountName"] = "someoneelse";
    Response refused = Listing(otherName);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(CodeAndDetail(refused),
              std::make_pair(std::string("ErrNoSuchEntry"),
                             std::string("Failed to validate cloud account information.")));
  }
}

// The operator tool asks the running service, so it sees what the
// management service and the console would.
TEST_P(AccountEndpointsTest, OperatorToolAsksTheService) {
  const std::string name = instance_->Get("CLOUD_ACCOUNT_NAME");
  const std::string bucket = instance_->Get("BUCKET");
  const std::string database = instance_->Get("TESSALINE_DB_NAME");
  std::string out;
  EXPECT_EQ(
      instance_->Admin({"--database", database, "container", "list", "--account-name", name}, &out),
      0)
      << out;
  // With the newline in the search text the name must end its line. A longer name that merely
  // begins with the bucket's would not match.
  EXPECT_NE(out.find(bucket + "\n"), std::string::npos) << out;
  EXPECT_EQ(instance_->Admin({"--database", database, "container", "validate", "--account-name",
                              name, "--bucket", bucket},
                             &out),
            0)
      << out;
  EXPECT_EQ(instance_->Admin({"--database", database, "container", "validate", "--account-name",
                              name, "--bucket", bucket + "-missing"},
                             &out),
            1)
      << out;
  EXPECT_NE(out.find("ErrInvalidCloudStorageResrcName"), std::string::npos) << out;

  // No database is named here: the account to check is given in full by the flags, not looked up
  // by its name.
  std::vector<std::string> validate = {"cloudaccount", "validate", "--type", AccountType()};
  if (cloud_ == "gcs") {
    validate.insert(validate.end(), {"--key-file", instance_->dir + "/gcs-key.json"});
    EXPECT_EQ(instance_->Admin(validate, &out), 0) << out;
  } else {
    // No secret given: the store refuses.
    if (cloud_ == "azure") {
      validate.insert(validate.end(), {"--storage-account",
                                       *tessaline::testing::PeerValue("azurite", "AZURE_ACCOUNT")});
    } else {
      validate.insert(validate.end(),
                      {"--uri", *tessaline::testing::PeerValue("s3", "S3_ENDPOINT"), "--key-id",
                       *tessaline::testing::PeerValue("s3", "S3_ACCESS_KEY")});
    }
    EXPECT_EQ(instance_->Admin(validate, &out), 1) << out;
    // The tool prints status, code and detail in one line, so the service's own answer can be
    // recognised in its output.
    EXPECT_NE(out.find("500 ErrUnknownClAccount: " + StoreFailure()), std::string::npos) << out;
  }
}

// An announced account is read again: the next upload uses what the
// database now holds, and an unannounced change is not seen. The emulator of
// GCS takes any credentials, so only S3 and Azure show it.
class AnnouncementTest : public AccountEndpointsTest {};

TEST_P(AnnouncementTest, ReloadsTheAccount) {
  // A column the store uses to identify the caller, so a wrong value makes the next upload fail
  // once the service has read it.
  const std::string column = cloud_ == "azure" ? "storageaccountname" : "seckeyid";
  const std::string before =
      Scalar(db_, "SELECT " + column + " FROM policy_cloudaccounts WHERE id = ?",
             db::MakeArgs(AccountID()));
  // Shows that uploads work with the account as provisioned, and has the service use it before the
  // row is changed.
  ASSERT_EQ(Upload(Bytes(1000, 1)).status, 200);

  // A failed ASSERT in here leaves only the lambda, and the test goes on.
  auto setColumn = [&](const std::string& value) {
    ASSERT_TRUE(db_.Exec("UPDATE policy_cloudaccounts SET " + column + " = ? WHERE id = ?",
                         db::MakeArgs(value, AccountID()))
                    .ok());
  };
  setColumn(cloud_ == "azure" ? "nosuchaccount" : "AKIANOSUCHKEY");
  EXPECT_EQ(Upload(Bytes(1000, 2)).status, 200) << "not announced yet";
  Response announced = Internal(kAnnounce, {{"cloudAccountId", AccountID()}});
  ASSERT_EQ(announced.status, 200) << announced.body;
  EXPECT_NE(Upload(Bytes(1000, 3)).status, 200) << "the changed account is in use";
  setColumn(before);
  // The longer form of the announcement, with isAdd and tierId, must be accepted just like the one
  // above that holds the id alone.
  ASSERT_EQ(
      Internal(kAnnounce, {{"isAdd", true}, {"cloudAccountId", AccountID()}, {"tierId", 0}}).status,
      200);
  EXPECT_EQ(Upload(Bytes(1000, 4)).status, 200);
}

// Re-opening the database while uploads and downloads run: none of them
// fails, and the service keeps serving on the new connection.
// The store plays no part: one of them is enough.
class DatabaseReopenTest : public AccountEndpointsTest {};

TEST_P(DatabaseReopenTest, UnderLoad) {
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<std::string> failures;
  // Guards failures while the clients run. The two atomics need no lock.
  std::mutex mu;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    // The client number is copied because the loop changes it. Everything else is captured by
    // reference, which holds because the threads are joined before these locals go away.
    clients.emplace_back([&, c] {
      for (unsigned i = 0; !stop; ++i) {
        // Each client starts its seeds 1000 apart: the sixth round of client 2 uses 2005. They
        // overlap only if a client gets past 1000 rounds.
        const std::string bytes = Bytes(64 << 10, 1000 * c + i);
        Response up = Upload(bytes);
        std::string failure;
        if (up.status != 200) {
          failure = "upload " + std::to_string(up.status) + " " + up.body;
        } else {
          const json chunk = {{"chunkid", json::parse(up.body).at("chunkid")}};
          Response down = Post(instance_->Url(kDownload), "",
                               {instance_->AuthHeader(), "HLX-Arg: " + chunk.dump()});
          if (down.status != 200 || down.body != bytes) {
            failure = "download " + std::to_string(down.status) + " " + down.body.substr(0, 200);
          }
        }
        std::lock_guard lock(mu);
        if (!failure.empty()) failures.push_back(failure);
        // Counts rounds that failed as well, so it measures load and not success.
        ++done;
      }
    });
  }
  for (int round = 0; round < 5; ++round) {
    // The pause lets the clients get requests under way, so that each re-opening falls among
    // running ones.
    std::this_thread::sleep_for(300ms);
    Response res = Post(instance_->Url(kInitDB), "", {});
    EXPECT_EQ(res.status, 200) << res.body;
  }
  // Gives the clients time on the connection opened last, before they are told to stop.
  std::this_thread::sleep_for(300ms);
  stop = true;
  // After the joins no client is left, so failures can be read without the lock.
  for (auto& t : clients) t.join();
  // Without a minimum of rounds the test would also pass if the clients had hardly run.
  EXPECT_GT(done.load(), 10);
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
}

// Names each instance after its store, as in Stores/AccountEndpointsTest.AccountValidation/gcs.
// Such a name may hold only letters, digits and underscores.
auto StoreName = [](const auto& info) { return info.param; };
INSTANTIATE_TEST_SUITE_P(Stores, AccountEndpointsTest, ::testing::Values("s3", "gcs", "azure"),
                         StoreName);
// The derived fixtures exist to have store lists of their own. Tests belong to the suite they
// name, so those of the base are not run again here.
INSTANTIATE_TEST_SUITE_P(Stores, AnnouncementTest, ::testing::Values("s3", "azure"), StoreName);
INSTANTIATE_TEST_SUITE_P(Stores, DatabaseReopenTest, ::testing::Values("s3"), StoreName);

}  // namespace
}  // namespace tessaline::e2e
