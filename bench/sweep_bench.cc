// One pass of the hourly sweep over N released objects, against a bare loop
// doing the same work, on the same data, in the same run.
//
//   sweep_bench [OBJECTS...]        (default: 10000)
//
// Needs the MariaDB, S3 (versitygw) and Kafka peers (tests/peers/start-all.sh;
// the cloud layer subscribes to its account topic). It makes a database of
// its own with an S3 account on the peer and builds the cloud layer on it.
// For each N:
//
//   - fill (not timed): a fresh bucket with a tier on it, N object rows with
//     use count 0 and their chunk rows in bulk INSERT ... SELECT statements,
//     and the N objects themselves (64 bytes each) stored in the bucket by
//     parallel PUTs;
//   - sweep: backGroundCleanupofObjectsandChunks with a 1 s period and the
//     layer's own deletion (wrapped only to count the rows handed over),
//     timed from the start of its first pass until the N-th row is done,
//     without the waits before its passes. One pass should do; the sweep's
//     own metrics show how many began and how many ended because their
//     cursor broke off (the next pass goes on with the rest). Afterwards no
//     object row, no chunk row and no stored object may be left (the bucket
//     is listed through the store's API, then removed);
//   - fill again, then the bare loop: the statements the sweep issues (the
//     select of unused chunks as a cursor that the server keeps and hands
//     over 1000 rows at a time, on one connection; the
//     object lookup, the account lookup and the delete of the unused object
//     row on a second one), each prepared once with Connector/C, and the
//     same DELETE request to the store through the same S3 client, one row at
//     a time as the sweep goes; the same check afterwards.
//
// Printed per N: both wall times and their ratio; the sweep's passes and
// broken cursors; the peak resident memory each added to this process
// (VmHWM after a reset, minus VmRSS before; the heap is trimmed after each
// fill so that memory freed by the fill cannot hide growth); and the
// database load per object from the server's SHOW GLOBAL STATUS counters
// (Questions, Com_stmt_prepare, Com_stmt_execute, Com_stmt_close) before and
// after each run. Before each timed run it waits
// (up to 10 minutes) for InnoDB to purge the rows deleted by the run before,
// so that neither run pays for the other's purge. Running e.g. 100000 300000
// 1000000 in one invocation shows whether the memory stays flat in N.
//
// On peers that keep their data on disk each object costs a flush of the
// database's log, and 1,000,000 objects take over an hour per run; with the
// peers' directory on tmpfs (TESSALINE_PEERS_DIR=/dev/shm/...), both runs and
// their fills take about 45 minutes in all on 2 cores.

#include <fmt/format.h>
#include <malloc.h>
#include <mysql.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/bench_store.h"
#include "bench/proc_memory.h"
#include "src/cal/cal.h"
#include "src/db/sql_db_state.h"
#include "src/platform/log.h"
#include "src/platform/metrics.h"
#include "src/platform/mq/mq.h"
#include "src/service/sweep.h"
#include "tests/integration/providers/s3_env.h"
#include "tests/support/peers_env.h"

namespace {

using namespace tessaline;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The sweep waits one period before its pass; the figure leaves it out.
constexpr auto kPeriod = 1s;
constexpr int kPutThreads = 16;
constexpr long kInsertBatch = 100000;
constexpr std::size_t kObjectBytes = 64;
// Rows per fetch of the bare loop's cursor, which the server keeps.
constexpr unsigned long kFetchRows = 1000;

// The statements the sweep issues, as the database layer writes them.
constexpr const char* kUnusedChunks =
    "SELECT core_chunk_journal.chunkid,core_chunk_journal.objectid FROM core_chunk_journal INNER "
    "JOIN core_object_journal ON core_chunk_journal.objectid=core_object_journal.objectid WHERE "
    "core_object_journal.usecount=0";
constexpr const char* kObjectLookup =
    "SELECT target,bucket FROM core_object_journal WHERE objectid = ?";
constexpr const char* kAccountLookup =
    "SELECT id, name, type, uri, region, storageaccountname, seckeyid, seckey, "
    "serviceAccountInfo, projectId FROM policy_cloudaccounts WHERE id = ?";
constexpr const char* kUnusedObjectDelete =
    "DELETE FROM core_object_journal WHERE objectid = ? AND usecount = 0";

// The server counters shown per object.
const std::vector<std::string> kCounters = {"Questions", "Com_stmt_prepare", "Com_stmt_execute",
                                            "Com_stmt_close"};

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "sweep_bench: %s\n", text.c_str());
  std::exit(1);
}

struct Peer {
  std::string host;
  unsigned port = 0;
  std::string user, password;
};

// ---- bare Connector/C ------------------------------------------------------

class BareConn {
 public:
  BareConn(const Peer& peer, const std::string& database) : m_(mysql_init(nullptr)) {
    unsigned int tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &tcp);
    if (mysql_real_connect(m_, peer.host.c_str(), peer.user.c_str(), peer.password.c_str(),
                           database.c_str(), peer.port, nullptr, 0) == nullptr) {
      Die(std::string("connect: ") + mysql_error(m_));
    }
  }
  ~BareConn() { mysql_close(m_); }
  BareConn(const BareConn&) = delete;
  BareConn& operator=(const BareConn&) = delete;
  MYSQL* get() const { return m_; }

 private:
  MYSQL* m_;
};

// A statement prepared once, taking text arguments and giving text columns.
class BareStmt {
 public:
  // `serverCursor`: the server keeps the result and hands it over in
  // batches of kFetchRows, as the layer's cursor of unused chunks does.
  BareStmt(const BareConn& conn, const char* sql, bool serverCursor = false)
      : st_(mysql_stmt_init(conn.get())) {
    if (mysql_stmt_prepare(st_, sql, std::strlen(sql)) != 0) Die(Error());
    if (serverCursor) {
      const unsigned long type = CURSOR_TYPE_READ_ONLY;
      const unsigned long rows = kFetchRows;
      if (mysql_stmt_attr_set(st_, STMT_ATTR_CURSOR_TYPE, &type) != 0 ||
          mysql_stmt_attr_set(st_, STMT_ATTR_PREFETCH_ROWS, &rows) != 0) {
        Die(Error());
      }
    }
    const unsigned columns = mysql_stmt_field_count(st_);
    cells_.resize(columns);
    binds_.resize(columns);
    for (unsigned i = 0; i < columns; ++i) {
      binds_[i].buffer_type = MYSQL_TYPE_STRING;
      binds_[i].buffer = cells_[i].text;
      binds_[i].buffer_length = sizeof cells_[i].text;
      binds_[i].length = &cells_[i].length;
      binds_[i].is_null = &cells_[i].isNull;
    }
    if (columns != 0 && mysql_stmt_bind_result(st_, binds_.data()) != 0) Die(Error());
  }
  ~BareStmt() { mysql_stmt_close(st_); }
  BareStmt(const BareStmt&) = delete;
  BareStmt& operator=(const BareStmt&) = delete;

  bool Execute(const std::vector<std::string>& args) {
    std::vector<MYSQL_BIND> in(args.size());
    std::vector<unsigned long> lengths(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      lengths[i] = args[i].size();
      in[i].buffer_type = MYSQL_TYPE_STRING;
      in[i].buffer = const_cast<char*>(args[i].data());
      in[i].buffer_length = args[i].size();
      in[i].length = &lengths[i];
    }
    if (!in.empty() && mysql_stmt_bind_param(st_, in.data()) != 0) return false;
    return mysql_stmt_execute(st_) == 0;
  }
  // The next row of the result, read from the connection as it is needed.
  bool Fetch() {
    const int rc = mysql_stmt_fetch(st_);
    return rc == 0 || rc == MYSQL_DATA_TRUNCATED;
  }
  std::string Column(std::size_t i) const {
    return std::string(cells_[i].text, std::min<unsigned long>(cells_[i].length, kCell));
  }
  // Reads and drops the rest of the result.
  void Free() { mysql_stmt_free_result(st_); }
  long long Affected() { return static_cast<long long>(mysql_stmt_affected_rows(st_)); }
  std::string Error() { return mysql_stmt_error(st_); }

 private:
  static constexpr unsigned long kCell = 1024;
  struct Cell {
    char text[kCell];
    unsigned long length = 0;
    my_bool isNull = 0;
  };
  MYSQL_STMT* st_;
  std::vector<Cell> cells_;
  std::vector<MYSQL_BIND> binds_;
};

// Server counters by name, read as text on the monitoring connection.
std::map<std::string, long long> GlobalStatus(const BareConn& conn) {
  std::map<std::string, long long> out;
  if (mysql_query(conn.get(),
                  "SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', 'Com_stmt_prepare', "
                  "'Com_stmt_execute', 'Com_stmt_close', 'Innodb_history_list_length')") != 0) {
    Die(std::string("SHOW GLOBAL STATUS: ") + mysql_error(conn.get()));
  }
  MYSQL_RES* res = mysql_store_result(conn.get());
  while (MYSQL_ROW row = mysql_fetch_row(res)) out[row[0]] = std::atoll(row[1]);
  mysql_free_result(res);
  return out;
}

// Waits until InnoDB has purged what earlier deletes left (or 10 minutes).
void WaitForPurge(const BareConn& conn) {
  const auto until = Clock::now() + 10min;
  while (GlobalStatus(conn)["Innodb_history_list_length"] > 1000 && Clock::now() < until) {
    std::this_thread::sleep_for(1s);
  }
}

// ---- the bench's own database, bucket and layer ----------------------------

struct Setup {
  Peer peer;
  std::string database;
  db::SqlDB handle;
  std::string region;
  std::string accountID;
  std::string bucket, tierID;  // of the current fill
  int buckets = 0;
  std::shared_ptr<providers::ObjectStore> store;  // our own client of the bucket
  std::unique_ptr<cal::EncryptPolicyCache> keys;
  std::unique_ptr<cal::CAL> cal;
};

const db::DB& Sql(Setup& s) { return (*s.handle.State())->db; }

void Exec(const db::DB& sql, const std::string& text, const db::Args& args = {}) {
  auto r = sql.Exec(text, args);
  if (!r.ok()) Die(r.error().Error() + "\n  " + text);
}

std::string Scalar(const db::DB& sql, const std::string& text) {
  std::string value;
  if (auto s = sql.QueryRow(text).Scan(value); !s.ok()) Die(s.error().Error() + "\n  " + text);
  return value;
}

void OpenDatabase(Setup& s) {
  auto env = tessaline::testing::ReadPeerEnv("mariadb");
  if (env.empty()) Die("MariaDB peer not running (tests/peers/start-all.sh)");
  s.peer = {env["MARIADB_HOST"], static_cast<unsigned>(std::stoul(env["MARIADB_PORT"])),
            env["MARIADB_USER"], env["MARIADB_PASSWORD"]};
  s.database = "bench_sweep_" + std::to_string(::getpid());
  db::DBConnParams params;
  params.creds = {s.peer.host + ":" + env["MARIADB_PORT"], s.peer.user, s.peer.password};
  db::InitOptions options;
  options.database = s.database;
  options.hosts = db::HostSwitch{};
  if (auto st = s.handle.Init(params, options); !st.ok()) Die(st.error().Error());
}

// An S3 account on the peer (its secret sealed as the test crypt opens it),
// an agent and a policy.
void SeedAccount(Setup& s, const providers::testing::S3Peer& s3) {
  const db::DB& sql = Sql(s);
  s.region = s3.region;
  Exec(sql,
       "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckeyid, seckey, "
       "serviceAccountInfo, projectId) VALUES (?, 'S3OTH', ?, ?, ?, ?, '', '')",
       db::MakeArgs(providers::testing::UniqueName("sweep-bench"), s3.endpoint, s3.region,
                    s3.accessKey, "sealed:" + s3.secretKey));
  s.accountID = Scalar(sql, "SELECT MAX(id) FROM policy_cloudaccounts");
  Exec(sql, "INSERT INTO policy_agents (id, name, host, fdn) VALUES ('agent-b', 'fsb', 'h', 'f')");
  Exec(sql, "INSERT INTO policy_policies (name, version, rules) VALUES ('p', 1, '{}')");
}

// A fresh bucket with a tier on it for each fill, so that no run meets the
// store's traces of the run before (a directory that held a million files).
void NewBucket(Setup& s) {
  s.bucket = providers::testing::UniqueName("sweep-bench");
  Exec(
      Sql(s),
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
      "bucketname, region, policyid, nextrun) VALUES ('agent-b', ?, 's', ?, ?, ?, 1, NOW())",
      db::MakeArgs("v" + std::to_string(++s.buckets), std::stoll(s.accountID), s.bucket, s.region));
  s.tierID = Scalar(Sql(s), "SELECT MAX(id) FROM policy_tiers");
  bench::Env none;
  s.store = bench::DirectStore("s3", none, "", s.bucket);
  if (auto st = s.store->CreateContainer(platform::Context(), s.bucket, s.region); !st.ok()) {
    Die("creating the bucket: " + st.error().Error());
  }
}

// The cloud layer on the bench's database, as the sweep tests build it: the
// Kafka peer's brokers, a topic of its own (created first, as the product
// does), small pools.
void StartLayer(Setup& s) {
  auto kafka = tessaline::testing::ReadPeerEnv("kafka");
  if (kafka.empty()) Die("Kafka peer not running (tests/peers/start-all.sh)");
  ::unsetenv("ZK_URI");
  ::setenv("KAFKA_URI", kafka["KAFKA_URI"].c_str(), 1);
  ::setenv("KAFKA_SECURE_MODE", "No", 1);
  s.keys = std::make_unique<cal::EncryptPolicyCache>(s.handle);
  cal::CALOptions o;
  o.dataWorkers = 2;
  o.downloadWorkers = 1;
  o.eventWorkers = 1;
  o.database = &s.handle;
  o.encryptPolicy = s.keys.get();
  o.crypt = std::make_shared<providers::testing::PrefixCrypt>();
  o.cloudAccountsTopic = providers::testing::UniqueName("sweep-bench-accounts");
  o.attempts.attempts = 1;
  o.attempts.metadataRetries = 2;
  o.attempts.metadataBackoff = 200ms;
  o.attempts.metadataTimeout = 5s;
  auto producer = platform::mq::NewProducer(o.attempts);
  if (!producer.ok()) Die("producer: " + producer.error().Error());
  if (auto sent = (*producer)->SendMessage(o.cloudAccountsTopic, "", "created"); !sent.ok()) {
    Die("creating the account topic: " + sent.error().Error());
  }
  auto layer = cal::NewCAL(std::move(o));
  if (!layer.ok()) Die("cloud layer: " + layer.error().Error());
  s.cal = std::move(*layer);
}

// ---- fill --------------------------------------------------------------------

// Ids of one fill: a random first group per fill, the row number in the last.
struct IdScheme {
  std::string objectSalt, chunkSalt;

  static IdScheme Fresh() {
    std::random_device rd;
    return {fmt::format("{:08x}", rd()), fmt::format("{:08x}", rd())};
  }
  std::string Object(long i) const {
    return fmt::format("{}-0000-4000-8000-{:012x}", objectSalt, i);
  }
  std::string ObjectSql() const {
    return "CONCAT('" + objectSalt + "-0000-4000-8000-', LPAD(LOWER(HEX(seq)), 12, '0'))";
  }
  std::string ChunkSql() const {
    return "CONCAT('" + chunkSalt + "-0000-4000-8000-', LPAD(LOWER(HEX(seq)), 12, '0'))";
  }
};

void FillRows(Setup& s, const IdScheme& ids, long n) {
  const db::DB& sql = Sql(s);
  for (long from = 1; from <= n; from += kInsertBatch) {
    const std::string range =
        fmt::format("seq_{}_to_{}", from, std::min(n, from + kInsertBatch - 1));
    Exec(sql, fmt::format("INSERT INTO core_object_journal (objectid, source, target, bucket, "
                          "size, hash, enckey, usecount) SELECT {}, {}, {}, '{}', {}, "
                          "'1B2M2Y8AsgTpgAmY7PhCfg==', 0, 0 FROM {}",
                          ids.ObjectSql(), s.tierID, s.accountID, s.bucket, kObjectBytes, range));
    Exec(sql,
         fmt::format("INSERT INTO core_chunk_journal (chunkid, objectid) SELECT {}, {} FROM {}",
                     ids.ChunkSql(), ids.ObjectSql(), range));
  }
}

void FillStore(Setup& s, const IdScheme& ids, long n) {
  std::atomic<long> next{1};
  std::atomic<long> failed{0};
  std::vector<std::thread> workers;
  const auto account = static_cast<providers::CloudAccountIDT>(std::stoul(s.accountID));
  for (int t = 0; t < kPutThreads; ++t) {
    workers.emplace_back([&] {
      std::vector<std::uint8_t> body(kObjectBytes);
      for (long i = next++; i <= n; i = next++) {
        const std::string key = ids.Object(i);
        std::copy_n(key.begin(), std::min(key.size(), body.size()), body.begin());
        if (!s.store->PutObject(platform::Context(), account, s.bucket, key, body).ok()) ++failed;
        if (i % 100000 == 0) std::fprintf(stderr, "sweep_bench: %ld objects stored\n", i);
      }
    });
  }
  for (auto& w : workers) w.join();
  if (failed != 0) Die(fmt::format("{} of {} PUTs failed", failed.load(), n));
}

void Fill(Setup& s, long n) {
  const db::DB& sql = Sql(s);
  if (Scalar(sql, "SELECT COUNT(*) FROM core_object_journal") != "0") Die("rows left over");
  NewBucket(s);
  const IdScheme ids = IdScheme::Fresh();
  const auto start = Clock::now();
  FillRows(s, ids, n);
  FillStore(s, ids, n);
  std::fprintf(stderr, "sweep_bench: filled %ld objects in %.0f s\n", n,
               std::chrono::duration<double>(Clock::now() - start).count());
  if (Scalar(sql,
             "SELECT COUNT(*) FROM core_chunk_journal INNER JOIN core_object_journal ON "
             "core_chunk_journal.objectid=core_object_journal.objectid WHERE "
             "core_object_journal.usecount=0") != std::to_string(n)) {
    Die("the fill did not record N unused chunks");
  }
  // What the fill freed goes back to the system, so that the run's peak
  // cannot hide in it.
  ::malloc_trim(0);
}

// Objects left in the bench's bucket, listed through the store's API.
long StoredObjects(Setup& s) {
  providers::ObjectQueue queue(1000);
  platform::Status listed = platform::Ok();
  std::thread lister([&] {
    listed = s.store->ListObjects(platform::Context(), 0, s.bucket, queue);
    queue.Close();
  });
  long n = 0;
  while (queue.Recv()) ++n;
  lister.join();
  if (!listed.ok()) Die("listing the bucket: " + listed.error().Error());
  return n;
}

void CheckAllGone(Setup& s, const char* who, long n) {
  const db::DB& sql = Sql(s);
  const std::string objects = Scalar(sql, "SELECT COUNT(*) FROM core_object_journal");
  const std::string chunks = Scalar(sql, "SELECT COUNT(*) FROM core_chunk_journal");
  const long stored = StoredObjects(s);
  if (objects != "0" || chunks != "0" || stored != 0) {
    Die(
        fmt::format("after the {} of {} objects: {} object rows, {} chunk rows, {} stored objects "
                    "left",
                    who, n, objects, chunks, stored));
  }
  if (auto st = s.store->DeleteContainer(platform::Context(), s.bucket); !st.ok()) {
    Die("removing the bucket: " + st.error().Error());
  }
}

// ---- timed runs --------------------------------------------------------------

struct Run {
  double seconds = 0;
  long peakKiB = 0;                           // what the run added to the resident size at its peak
  std::map<std::string, long long> counters;  // server counter deltas
};

// Times `work` with the memory and server figures around it.
template <class Work>
Run Measure(const BareConn& monitor, Work work) {
  WaitForPurge(monitor);
  Run run;
  const auto before = GlobalStatus(monitor);
  const long rss = bench::StatusKiB(0, "VmRSS");
  if (!bench::ResetPeak(0)) Die("cannot reset VmHWM (/proc/self/clear_refs)");
  run.seconds = work();
  run.peakKiB = bench::StatusKiB(0, "VmHWM") - rss;
  const auto after = GlobalStatus(monitor);
  for (const std::string& name : kCounters) run.counters[name] = after.at(name) - before.at(name);
  return run;
}

// A series of the process's metrics ("name" or "name{labels}"); 0 when absent.
double Metric(const std::string& series) {
  const std::string text = platform::metrics::Serialize();
  const std::string key = "\n" + series + " ";
  const std::size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::strtod(text.c_str() + at + key.size(), nullptr);
}

// What the sweep needed to remove the N rows: one pass unless its cursor
// broke off, in which case the next pass went on with the rest.
struct Passes {
  long begun = 0;
  long brokenCursors = 0;  // failed queries, counted by the sweep itself
};

// The sweep until it has handed over N rows; its seconds without its waits
// before each pass.
double SweepPass(Setup& s, long n, Passes& passes) {
  std::mutex mu;
  std::condition_variable cv;
  long handed = 0;
  service::SweepOptions options;
  options.period = kPeriod;
  // The layer's own deletion; the wrapper only counts the rows.
  options.deleteRow = [&](std::string_view objectID, std::string_view chunkID) {
    platform::Result<bool> removed = s.cal->DeleteUnusedFromCloudAndDb(objectID, chunkID);
    std::lock_guard lock(mu);
    ++handed;
    cv.notify_all();
    return removed;
  };
  const char* kBegun = "tessaline_sweep_passes_total";
  const char* kBroken = "tessaline_sweep_failures_total{stage=\"query\"}";
  const double begunBefore = Metric(kBegun);
  const double brokenBefore = Metric(kBroken);
  service::SweepChan stop(0), ack(0);
  const auto start = Clock::now();
  std::thread sweep(
      [&] { service::backGroundCleanupofObjectsandChunks(s.cal.get(), stop, ack, options); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return handed >= n; });
  }
  const auto end = Clock::now();
  // The sweep now waits for its next pass and takes the stop request there.
  (void)stop.Send(true);
  (void)ack.Recv();
  sweep.join();
  passes.begun = std::lround(Metric(kBegun) - begunBefore);
  passes.brokenCursors = std::lround(Metric(kBroken) - brokenBefore);
  return std::chrono::duration<double>(end - start - passes.begun * kPeriod).count();
}

// The same work without the service around it.
double BareLoop(Setup& s, long n) {
  BareConn cursorConn(s.peer, s.database);
  BareConn rowConn(s.peer, s.database);
  BareStmt unused(cursorConn, kUnusedChunks, /*serverCursor=*/true);
  BareStmt lookup(rowConn, kObjectLookup);
  BareStmt account(rowConn, kAccountLookup);
  BareStmt drop(rowConn, kUnusedObjectDelete);
  // Connections and statements are ready before the clock starts: the
  // baseline is the floor of the work itself.
  const auto start = Clock::now();
  if (!unused.Execute({})) Die(unused.Error());
  long done = 0;
  while (unused.Fetch()) {
    const std::string objectID = unused.Column(1);
    if (!lookup.Execute({objectID}) || !lookup.Fetch()) Die("object lookup: " + lookup.Error());
    const std::string target = lookup.Column(0);
    const std::string bucket = lookup.Column(1);
    lookup.Free();
    if (!account.Execute({target}) || !account.Fetch()) Die("account lookup: " + account.Error());
    account.Free();
    if (!drop.Execute({objectID}) || drop.Affected() != 1) Die("delete: " + drop.Error());
    platform::Status deleted = s.store->DeleteObject(
        platform::Context(), static_cast<providers::CloudAccountIDT>(std::stoul(target)), bucket,
        objectID);
    if (!deleted.ok()) Die("store delete: " + deleted.error().Error());
    ++done;
  }
  if (done != n) {
    Die(fmt::format("the bare loop's cursor ended after {} of {} rows: {}", done, n,
                    unused.Error()));
  }
  unused.Free();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string PerObject(const Run& run, long n) {
  auto per = [&](const char* name) { return static_cast<double>(run.counters.at(name)) / n; };
  return fmt::format("{:5.2f} {:5.2f} {:5.2f} {:5.2f}", per("Questions"), per("Com_stmt_prepare"),
                     per("Com_stmt_execute"), per("Com_stmt_close"));
}

}  // namespace

int main(int argc, char** argv) {
  bench::LogAt("error");
  const std::vector<long> sizes = bench::SizesFromArgs(argc, argv, {10000});

  auto s3 = providers::testing::S3Peer::Load();
  if (!s3) Die("S3 peer not running (tests/peers/start-all.sh)");
  mysql_library_init(0, nullptr, nullptr);
  Setup s;
  OpenDatabase(s);
  SeedAccount(s, *s3);
  StartLayer(s);
  BareConn monitor(s.peer, s.database);

  std::printf("%9s | %9s %9s %6s | %6s %6s | %9s %9s | %-23s | %-23s\n", "objects", "sweep s",
              "bare s", "ratio", "passes", "broken", "sweep MiB", "bare MiB",
              "sweep q prep exec close", "bare q prep exec close");
  std::fflush(stdout);
  for (long n : sizes) {
    Fill(s, n);
    Passes passes;
    const Run sweep = Measure(monitor, [&] { return SweepPass(s, n, passes); });
    CheckAllGone(s, "sweep", n);
    Fill(s, n);
    const Run bare = Measure(monitor, [&] { return BareLoop(s, n); });
    CheckAllGone(s, "bare loop", n);
    fmt::print("{:9} | {:9.1f} {:9.1f} {:6.2f} | {:6} {:6} | {:9.1f} {:9.1f} | {} | {}\n", n,
               sweep.seconds, bare.seconds, sweep.seconds / bare.seconds, passes.begun,
               passes.brokenCursors, sweep.peakKiB / 1024.0, bare.peakKiB / 1024.0,
               PerObject(sweep, n), PerObject(bare, n));
    std::fflush(stdout);
  }
  std::printf(
      "(passes: sweep passes begun to remove the N rows; broken: passes whose cursor broke off;\n"
      " server counters per object: Questions, Com_stmt_prepare, Com_stmt_execute, "
      "Com_stmt_close)\n");

  s.cal->Stop();
  s.cal.reset();
  if (auto dropped = Sql(s).Exec("DROP DATABASE " + s.database); !dropped.ok()) {
    std::fprintf(stderr, "sweep_bench: %s\n", dropped.error().Error().c_str());
  }
  s.handle.Fini();
  return 0;
}
