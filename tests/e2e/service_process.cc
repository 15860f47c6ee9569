/*
 * Runs a provisioned stack and the service as child processes, and talks to the service over HTTP.
 * Instance::Provision lets a script fill a new directory and reads the resulting service.env;
 * ServiceProcess merges those variables into a small base environment, forks the binary and
 * follows it with waitpid. Requests from Post, Get, SlowPost and Session all end in Perform, which
 * fills a Response. The fixtures fix the order: provision, start, wait until serving, then
 * SIGTERM, wait for the exit, and remove the instance if the test passed.
 */
#include "tests/e2e/service_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "src/platform/strings.h"
#include "tests/integration/db/mariadb_env.h"
#include "tests/support/peers_env.h"

namespace tessaline::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts `argv` in `cwd` with exactly `env`, standard output and error
// appended to `outPath`.
pid_t Spawn(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
            const std::string& outPath) {
  // Everything the child needs is built before fork: after it, only calls
  // that are safe in a forked copy of a threaded process are made.
  std::vector<std::string> envText;
  for (const auto& [key, value] : env) envText.push_back(key + "=" + value);
  std::vector<char*> envp;
  // The pointers lead into the strings of envText, so that vector must be complete before this
  // loop: a later push_back could move the strings.
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
  sigset_t none;
  sigemptyset(&none);

  pid_t pid = fork();
  if (pid != 0) return pid;
  // A signal mask survives both fork and execve. Without this reset, a SIGTERM blocked in the test
  // would stay blocked in the child.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Status 126 means the setup before execve failed, 127 that execve itself did. _exit leaves the
  // parent's copied stdio buffers and exit handlers alone. From here on, relative paths resolve
  // against `cwd`.
  if (chdir(cwd.c_str()) != 0) _exit(126);
  int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) _exit(126);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
  execve(argp[0], argp.data(), envp.data());
  _exit(127);
}

// The exit status of a finished child: its code, or 128 + the signal.
int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

int RunToEnd(const std::vector<std::string>& argv, const Env& env, const std::string& cwd,
             const std::string& outPath) {
  pid_t pid = Spawn(argv, env, cwd, outPath);
  int raw = 0;
  // A signal handled by the test can interrupt the wait; that is no end of the child, so wait
  // again.
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return StatusOf(raw);
}

// A file that cannot be opened reads as "", so callers can print a log that does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What every child gets from the test's own environment.
Env BaseEnv() {
  Env env;
  for (const char* name : {"PATH", "HOME", "TMPDIR", "LANG"}) {
    // A variable the test does not have is left out, not passed on as empty.
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

// libcurl may deliver a body in several calls, hence the append. Returning any other count than
// the one received would abort the transfer.
std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Gets one header line per call: "Content-Type: text/plain\r\n" is stored as "content-type" with
// "text/plain". The status line and the closing blank line have no colon and are passed over.
std::size_t WriteHeader(char* data, std::size_t size, std::size_t n, void* out) {
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    name = platform::ToLower(name);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    // emplace keeps the first value when a header name is repeated.
    static_cast<std::map<std::string, std::string>*>(out)->emplace(name, value);
  }
  return size * n;
}

// The state of one SlowPost between read callbacks. It points to the caller's body, which must
// outlive the transfer; `sent` may be null.
struct SlowBody {
  const std::string* body;
  std::size_t pos = 0;
  std::size_t piece;
  std::chrono::milliseconds pause;
  std::atomic<std::size_t>* sent;
};

std::size_t ReadSlowly(char* dst, std::size_t size, std::size_t n, void* in) {
  auto* slow = static_cast<SlowBody*>(in);
  // Returning 0 tells libcurl that the body is complete.
  if (slow->pos >= slow->body->size()) return 0;
  if (slow->pos > 0) std::this_thread::sleep_for(slow->pause);
  // When libcurl's buffer is smaller than a piece, the piece goes out over several calls, with a
  // pause before each.
  std::size_t take = std::min({size * n, slow->piece, slow->body->size() - slow->pos});
  std::memcpy(dst, slow->body->data() + slow->pos, take);
  slow->pos += take;
  if (slow->sent != nullptr) slow->sent->fetch_add(take);
  return take;
}

// Expects the method and the body to be set on the handle already, and adds what all requests
// share.
Response Perform(CURL* curl, const std::string& url, const std::vector<std::string>& headers) {
  Response r;
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  // No "Expect: 100-continue" round trip unless a test asks for it, and a
  // body that is not a form: libcurl would call a POST body form-encoded,
  // and the service reads form bodies for their "timeout" parameter.
  list = curl_slist_append(list, "Expect:");
  bool typed = false;
  for (const std::string& h : headers) {
    // 13 is the length of "Content-Type:" with its colon. Header names ignore case, so
    // "content-type: x" also suppresses the default.
    typed = typed || strncasecmp(h.c_str(), "Content-Type:", 13) == 0;
  }
  if (!typed) list = curl_slist_append(list, "Content-Type: application/octet-stream");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  // The handle keeps these pointers and the header list after this call returns, so a reused
  // handle must get new ones before each transfer, as it does here.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  // Seconds for the whole transfer, so the pauses of a SlowPost must add up to less.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) r.error = curl_easy_strerror(code);
  // Stays 0 when no response arrived, which callers can tell from any HTTP status.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  return r;
}

// One request on a handle of its own.
Response PerformOnce(CURL* curl, const std::string& url, const std::vector<std::string>& headers) {
  Response r = Perform(curl, url, headers);
  curl_easy_cleanup(curl);
  return r;
}

}  // namespace

// An empty result has two meanings: with `why` set, a peer is missing; otherwise a test failure
// has been recorded. E2ETest::SetUp relies on this to choose between skipping and failing.
std::optional<Instance> Instance::Provision(std::string* why, const std::string& cloud) {
  const char* store = cloud == "azure" ? "azurite" : cloud.c_str();
  for (const char* peer : {"mariadb", "zookeeper", "kafka", store}) {
    if (tessaline::testing::ReadPeerEnv(peer).empty()) {
      *why = std::string("peer ") + peer + " not running (no " + tessaline::testing::PeersDir() +
             "/" + peer + ".env)";
      return std::nullopt;
    }
  }
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/tessaline-e2e.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return std::nullopt;
  }
  Instance instance;
  instance.dir = pattern;
  Env env = BaseEnv();
  env["TESSALINE_PEERS_DIR"] = tessaline::testing::PeersDir();
  env["TESSALINE_CLOUD"] = cloud;
  const std::string out = instance.dir + ".provision.out";
  int status = RunToEnd({"/bin/bash", TESSALINE_SOURCE_DIR "/scripts/provision.sh",
                         TESSALINE_BUILD_DIR, instance.dir},
                        env, TESSALINE_SOURCE_DIR, out);
  if (status != 0) {
    ADD_FAILURE() << "provision.sh failed with " << status << ":\n" << ReadFile(out);
    return std::nullopt;
  }
  fs::remove(out);
  instance.env = tessaline::testing::ReadEnvFile(instance.dir + "/service.env");
  return instance;
}

// A missing key fails the test but does not stop it. The static empty string gives the returned
// reference something that outlives the call.
const std::string& Instance::Get(const std::string& key) const {
  static const std::string kNone;
  auto it = env.find(key);
  EXPECT_TRUE(it != env.end()) << key << " missing in " << dir << "/service.env";
  return it == env.end() ? kNone : it->second;
}

db::DB Instance::Database() const {
  auto peer = db::testing::MariaDBPeer::Load();
  EXPECT_TRUE(peer.has_value());
  return peer ? peer->Direct(Get("TESSALINE_DB_NAME")) : db::DB();
}

// An empty ID gives the bucket's directory itself, which StoredObjects walks.
std::string Instance::ObjectFile(const std::string& objectID) const {
  return tessaline::testing::PeersDir() + "/s3/root/" + Get("BUCKET") + "/" + objectID;
}

std::size_t Instance::StoredObjects() const {
  std::size_t n = 0;
  // With the error code, a bucket directory that cannot be opened counts as 0 objects instead of
  // throwing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(ObjectFile(""), ec)) {
    // The store keeps its own work files under names that start with a dot.
    n += entry.is_regular_file() && entry.path().filename().string()[0] != '.';
  }
  return n;
}

void Instance::Remove() const {
  if (auto peer = db::testing::MariaDBPeer::Load()) {
    (void)peer->Direct().Exec("DROP DATABASE IF EXISTS " + Get("TESSALINE_DB_NAME"));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void E2ETest::SetUp() {
  std::string why;
  instance_ = Instance::Provision(&why, cloud_);
  // A failed provisioning has already been recorded and must not be turned into a skip.
  if (!instance_ && !HasFailure()) GTEST_SKIP() << why;
}

void E2ETest::TearDown() {
  if (!instance_) return;
  if (HasFailure()) {
    std::cout << "instance kept in " << instance_->dir << "\n";
  } else {
    instance_->Remove();
  }
}

void ServingTest::SetUp() {
  E2ETest::SetUp();
  // GTEST_SKIP returns from the base SetUp alone, so this one must stop by itself before it
  // dereferences instance_.
  if (IsSkipped() || HasFailure()) return;
  service_.emplace(*instance_);
  service_->Start();
  ASSERT_TRUE(service_->WaitServing()) << service_->Log();
}

void ServingTest::TearDown() {
  // A test may have stopped the service itself; its exit status is then not checked here.
  if (service_ && service_->Running()) {
    service_->Signal(SIGTERM);
    EXPECT_EQ(service_->WaitExit(), 0) << service_->Log();
  }
  // The service refers to *instance_ and may still run if the wait timed out. Destroying it first
  // kills it before its directory goes. An unclean exit recorded above makes the base TearDown
  // keep the instance.
  service_.reset();
  E2ETest::TearDown();
}

int Instance::Admin(const std::vector<std::string>& args, std::string* output) const {
  Env childEnv = BaseEnv();
  for (const auto& [key, value] : env) childEnv[key] = value;
  std::vector<std::string> argv = {TESSALINE_ADMIN_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = dir + "/admin.out";
  // Spawn appends to its output file, so an earlier call's text would otherwise be returned too.
  fs::remove(out);
  int status = RunToEnd(argv, childEnv, dir, out);
  if (output != nullptr) *output = ReadFile(out);
  return status;
}

std::string Scalar(const db::DB& db, const std::string& sql, const db::Args& args) {
  auto rows = db.Query(sql, args);
  EXPECT_TRUE(rows.ok()) << sql << ": " << (rows.ok() ? "" : rows.error().Error());
  // A failed query and an empty result both give "", but the failed one also fails the test.
  if (!rows.ok() || !rows->Next()) return "";
  std::optional<std::string> v;
  platform::Status s = rows->Scan(v);
  EXPECT_TRUE(s.ok()) << s.error().Error();
  return v.value_or("NULL");
}

ServiceProcess::ServiceProcess(const Instance& instance, Env overrides, const std::string& logName)
    : instance_(instance), logPath_(instance.dir + "/" + logName) {
  env_ = BaseEnv();
  for (const auto& [key, value] : instance.env) {
    // The token is what the test's client sends in AuthHeader; the service starts without it
    // unless an override adds it. Overrides come last and so win over both other sources.
    if (key != "TOKEN") env_[key] = value;
  }
  for (auto& [key, value] : overrides) env_[key] = value;
}

ServiceProcess::~ServiceProcess() {
  // The check on pid_ matters: kill with -1, its value before Start, would signal every process
  // the user may signal. WaitExit then reaps the child.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    (void)WaitExit(10s);
  }
}

void ServiceProcess::Start() {
  pid_ = Spawn({TESSALINE_DATA_BIN}, env_, instance_.dir, logPath_);
  ASSERT_GT(pid_, 0);
}

bool ServiceProcess::Running() {
  if (status_) return false;
  int raw = 0;
  // waitpid hands out an exit status once, so it is kept in status_ and later calls answer from
  // there. A child ended by SIGKILL (9) is recorded as 128 + 9 = 137.
  pid_t done = waitpid(pid_, &raw, WNOHANG);
  if (done == pid_) status_ = StatusOf(raw);
  return !status_;
}

bool ServiceProcess::WaitServing(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // A process that died during startup ends the wait at once. While it is still starting, a
    // refused connection gives status 0 and the loop tries again.
    if (!Running()) return false;
    Response alive = Post(instance_.Url("/api/v1/data/isalive"), "", {});
    if (alive.status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void ServiceProcess::Signal(int signal) { ::kill(pid_, signal); }

std::optional<int> ServiceProcess::WaitExit(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Running is asked before the clock, so a process that has already ended yields its status even
  // with a limit of zero.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

std::string ServiceProcess::Log() const { return ReadFile(logPath_); }

std::size_t ServiceProcess::Count(const std::string& text) const {
  std::istringstream in(Log());
  std::size_t n = 0;
  // Counts lines, so a line with two matches adds one.
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

std::string Response::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

Response Post(const std::string& url, const std::string& body,
              const std::vector<std::string>& headers) {
  // The temporary Session makes each call open a connection of its own.
  return Session().Post(url, body, headers);
}

Session::Session() : curl_(curl_easy_init()) {}
Session::~Session() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Response Session::Post(const std::string& url, const std::string& body,
                       const std::vector<std::string>& headers) {
  CURL* curl = static_cast<CURL*>(curl_);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy the body, which is fine as Perform finishes before `body` can go away.
  // The explicit size lets bodies contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return Perform(curl, url, headers);
}

Response Get(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  return PerformOnce(curl, url, {});
}

Response SlowPost(const std::string& url, const std::string& body,
                  const std::vector<std::string>& headers, std::size_t pieces,
                  std::chrono::milliseconds pause, std::atomic<std::size_t>* sent) {
  // The piece size is rounded up: 10 bytes in 4 pieces give (10 + 3) / 4 = 3, sent as 3, 3, 3 and
  // 1. `pieces` must not be 0, and rounding can yield fewer pieces: 10 bytes in 6 go out as five
  // of 2.
  SlowBody slow{&body, 0, (body.size() + pieces - 1) / pieces, pause, sent};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadSlowly);
  curl_easy_setopt(curl, CURLOPT_READDATA, &slow);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return PerformOnce(curl, url, headers);
}

std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  // Each draw fills 8 bytes and the last one what is left: for n = 20 the third draw gives 4. With
  // the same seed, a shorter string is a prefix of a longer one.
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

std::string UploadArg(std::uint64_t run, std::uint32_t tier, const std::string& checksum) {
  // The checksum goes in unescaped, so it must not contain quotes or backslashes; Base64 and hex
  // text have neither.
  return "HLX-Arg: {\"runid\":" + std::to_string(run) + ",\"tierid\":" + std::to_string(tier) +
         ",\"checksum\":\"" + checksum + "\"}";
}

}  // namespace tessaline::e2e
