#pragma once
// The service as its own process for the end-to-end tests: a stack
// provisioned by scripts/provision.sh on the running peers, tessaline-data
// started on it with its standard output in a log file, and a libcurl client.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/db/sql.h"
#include "src/security/digest.h"

namespace tessaline::e2e {

// The chunk routes the tests call.
inline constexpr char kUpload[] = "/api/v1/objects/upload_chunk";
inline constexpr char kDownload[] = "/api/v1/objects/download_chunk";
inline constexpr char kDelete[] = "/api/v1/objects/delete_chunk";
inline constexpr char kDeleteNow[] = "/api/v1/objects/delete_chunk_immediate";

using Env = std::map<std::string, std::string>;

// One provisioned stack: its directory and the variables of service.env.
struct Instance {
  std::string dir;
  Env env;

  // Provisions a fresh stack in a new directory. Nothing (and `why` says
  // why) when the peers are not running; a failed provisioning fails the
  // calling test.
  // `cloud` is the store of its account: "s3", "gcs" or "azure".
  static std::optional<Instance> Provision(std::string* why, const std::string& cloud = "s3");

  const std::string& Get(const std::string& key) const;
  std::string Url(const std::string& path) const { return Get("DATA_URL") + path; }
  std::string AuthHeader() const { return "Authorization: Bearer " + Get("TOKEN"); }
  // A pool on the instance's database, outside the service.
  db::DB Database() const;
  // The file in which the S3 peer keeps an object of the instance's bucket.
  std::string ObjectFile(const std::string& objectID) const;
  // How many objects the instance's bucket holds.
  std::size_t StoredObjects() const;

  // Drops the instance's database and removes its directory (a passed
  // test's leftovers).
  void Remove() const;

  // Runs tessaline-admin with the instance's settings; its exit status, the
  // output in `output`.
  int Admin(const std::vector<std::string>& args, std::string* output = nullptr) const;
};

// A test with a freshly provisioned stack of its own; skipped when the peers
// are not running. The stack is removed after a test that passed, and kept
// (its directory named in the output) after one that failed.
class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The store the instance is provisioned on; a fixture sets it before
  // SetUp runs.
  std::string cloud_ = "s3";
  std::optional<Instance> instance_;
};

// The first column of the first row of a query, as text ("NULL" for NULL);
// "" when there is no row.
std::string Scalar(const db::DB& db, const std::string& sql, const db::Args& args = {});

class ServiceProcess {
 public:
  // `overrides` replace or add variables of the instance's environment;
  // the log goes to `logName` in the instance's directory (a second process
  // on the same instance needs a name of its own).
  explicit ServiceProcess(const Instance& instance, Env overrides = {},
                          const std::string& logName = "service.log");
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  void Start();
  // Waits until "/api/v1/data/isalive" answers 200; false when the process
  // ends first or `limit` passes.
  bool WaitServing(std::chrono::seconds limit = std::chrono::seconds(60));
  void Signal(int signal);
  // The exit status once the process has ended (128 + the signal when a
  // signal ended it), or nothing when `limit` passes first.
  std::optional<int> WaitExit(std::chrono::seconds limit = std::chrono::seconds(60));
  bool Running();

  std::string Log() const;
  // Lines of the log that contain `text`.
  std::size_t Count(const std::string& text) const;
  const std::string& LogPath() const { return logPath_; }
  pid_t Pid() const { return pid_; }

 private:
  const Instance& instance_;
  Env env_;
  std::string logPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An E2ETest whose service runs from SetUp; TearDown stops it with SIGTERM
// and expects a clean exit.
class ServingTest : public E2ETest {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::optional<ServiceProcess> service_;
};

struct Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;                           // libcurl's failure, "" on success
  std::string Header(const std::string& lowerName) const;
};

// One POST with libcurl; `headers` are "Name: value" lines.
Response Post(const std::string& url, const std::string& body,
              const std::vector<std::string>& headers);

// POSTs over one kept connection, as a worker of the agent sends its
// requests: libcurl opens it again when the service has closed it.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Response Post(const std::string& url, const std::string& body,
                const std::vector<std::string>& headers);

 private:
  void* curl_;  // CURL*
};

// One GET with libcurl (the diagnostics pages).
Response Get(const std::string& url);

// An upload whose body arrives slowly: `pieces` pieces of the body, one
// every `pause`. `sent` counts the bytes handed to libcurl so far.
Response SlowPost(const std::string& url, const std::string& body,
                  const std::vector<std::string>& headers, std::size_t pieces,
                  std::chrono::milliseconds pause, std::atomic<std::size_t>* sent);

// The standard Base64 text of the MD5 digest, and the SHA-256 hex digest.
using security::Md5Base64;
using security::Sha256Hex;

// Random bytes of length `n` (a different stream per seed).
std::string Bytes(std::size_t n, unsigned seed);

// The "HLX-Arg" header of an upload.
std::string UploadArg(std::uint64_t run, std::uint32_t tier, const std::string& checksum);

}  // namespace tessaline::e2e
