// Recording a chunk (AddtoObjectandChunkJournal) and the chunk-to-object
// lookup (RetrieveObjectfromChunk) through the database layer, against the
// same statements issued with bare Connector/C calls in the same run: one
// connection per thread, statements prepared once before timing starts.
//
// Needs the MariaDB peer (tests/peers/mariadb.sh start); without it the
// benchmark says so and exits. Figures: items_per_second is operations per
// second; prepares_per_op counts the statements the layer prepared on the
// server while timing (0 for the kept-statement path).

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "src/db/sql_db_state.h"
#include "src/platform/log.h"
#include "tests/support/peers_env.h"

namespace {

using namespace tessaline;

// Filled by Prepare and left unchanged while benchmarks run, so the threads can read it without a
// lock. The handle is shared by all of them, whereas the bare benchmarks use only the connection
// settings and the chunk list.
struct Env {
  std::string host;
  unsigned port = 0;
  std::string user;
  std::string password;
  std::string database;
  db::SqlDB handle;
  std::vector<std::string> chunks;  // recorded chunk ids for the lookups
};

// Benchmark functions receive only a State, so the environment reaches them through this pointer.
// It points at a local of main, which outlives RunSpecifiedBenchmarks.
Env* g_env = nullptr;

// The order of the columns fixes the order of the ob array in BM_BareAddObjectAndChunk; change
// both together.
constexpr const char* kObjectInsert =
    "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
    "usecount) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kChunkInsert =
    "INSERT INTO core_chunk_journal (chunkid, objectid) VALUES (?, ?)";
// Result columns are numbered from 0 in this order: objectid 0, target 1, bucket 2, enckey 3,
// usecount 4, size 5. The output bindings of BM_BareRetrieveObjectFromChunk are indexed by these
// positions.
constexpr const char* kLookup =
    "SELECT core_object_journal.objectid, core_object_journal.target, "
    "core_object_journal.bucket, core_object_journal.enckey, core_object_journal.usecount, "
    "core_object_journal.size FROM core_chunk_journal INNER JOIN core_object_journal ON "
    "core_chunk_journal.objectid=core_object_journal.objectid WHERE core_chunk_journal.chunkid = ?";

std::string NewId() { return db::UUID::Random().String(); }

// ---- through the layer ----

void BM_AddtoObjectandChunkJournal(benchmark::State& state) {
  // The count belongs to the whole pool, not to the calling thread, so one thread's difference
  // covers the prepares of every thread.
  auto stats = [] { return (*g_env->handle.State())->db.pool().Stats().prepares; };
  // Only thread 0 samples the shared count. The library adds up counters of the same name over
  // threads, so a report from each thread would count the same prepares repeatedly.
  std::uint64_t before = state.thread_index() == 0 ? stats() : 0;
  for (auto _ : state) {
    // New random ids on each pass make every call record a new object and chunk; the bare
    // counterpart also generates its ids inside the timed loop.
    auto s = g_env->handle.AddtoObjectandChunkJournal(db::UUID::Random(), db::UUID::Random(), 1, 1,
                                                      "bench-bucket", 4194304,
                                                      "1B2M2Y8AsgTpgAmY7PhCfg==", 0);
    if (!s.ok()) state.SkipWithError(s.error().Error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // The difference covers all threads but is divided by one thread's iterations; kAvgThreads
    // then divides by the thread count. With 16 threads of 1000 iterations and 16000 prepares,
    // 16000 / 1000 = 16, and 16 / 16 gives 1 prepare per operation.
    state.counters["prepares_per_op"] = benchmark::Counter(
        static_cast<double>(stats() - before) / static_cast<double>(state.iterations()),
        benchmark::Counter::kAvgThreads);
  }
}

void BM_RetrieveObjectfromChunk(benchmark::State& state) {
  // Seeded from the thread index, so threads follow different sequences (seeds 1 to 16 with 16
  // threads) while the bare lookup, seeded the same way, asks for the same chunks in the same
  // order.
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
  std::vector<db::UUID> ids;
  // Parsing happens before the timed loop. The strings were produced by UUID::String in Prepare,
  // which is why the result is dereferenced without a check.
  for (const auto& c : g_env->chunks) ids.push_back(*db::UUID::Parse(c));
  auto stats = [] { return (*g_env->handle.State())->db.pool().Stats().prepares; };
  std::uint64_t before = state.thread_index() == 0 ? stats() : 0;
  for (auto _ : state) {
    auto r = g_env->handle.RetrieveObjectfromChunk(ids[rng() % ids.size()]);
    if (!r.ok()) state.SkipWithError(r.error().Error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["prepares_per_op"] = benchmark::Counter(
        static_cast<double>(stats() - before) / static_cast<double>(state.iterations()),
        benchmark::Counter::kAvgThreads);
  }
}

// ---- bare Connector/C ----

// One connection of one benchmark thread.
struct Bare {
  // Kept even when connecting fails, because callers read the error text from it; the destructor
  // closes it in either case.
  MYSQL* m = nullptr;
  bool ok = false;
  Bare() {
    m = mysql_init(nullptr);
    // The protocol has to be set between mysql_init and mysql_real_connect. Without it the client
    // library would use a Unix socket for the host name "localhost" and ignore the port.
    unsigned int tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
    ok = mysql_real_connect(m, g_env->host.c_str(), g_env->user.c_str(), g_env->password.c_str(),
                            g_env->database.c_str(), g_env->port, nullptr, 0) != nullptr;
  }
  ~Bare() { mysql_close(m); }
  // Returns a statement the caller must close, or null when the server rejects the SQL. Callers
  // check ok first, since preparing needs an established connection.
  MYSQL_STMT* Prepare(const char* sql) {
    MYSQL_STMT* st = mysql_stmt_init(m);
    if (mysql_stmt_prepare(st, sql, std::strlen(sql)) != 0) {
      mysql_stmt_close(st);
      return nullptr;
    }
    return st;
  }
};

// The binding stores pointers to the string's bytes and to *len and copies neither, so both must
// stay alive and in place until the statement has executed. The const_cast is acceptable for
// parameters only, because the library just reads their buffers.
MYSQL_BIND Text(const std::string& s, unsigned long* len) {
  MYSQL_BIND b{};
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = const_cast<char*>(s.data());
  b.buffer_length = s.size();
  *len = s.size();
  b.length = len;
  return b;
}

// Binds by address, so the value is read at execution time. No length is needed:
// MYSQL_TYPE_LONGLONG has a fixed size of 8 bytes.
MYSQL_BIND Int(long long* v, bool isUnsigned = false) {
  MYSQL_BIND b{};
  b.buffer_type = MYSQL_TYPE_LONGLONG;
  b.buffer = v;
  b.is_unsigned = isUnsigned;
  return b;
}

void BM_BareAddObjectAndChunk(benchmark::State& state) {
  // Connector/C keeps state per thread. The inner block makes the connection close before
  // mysql_thread_end releases that state.
  mysql_thread_init();
  {
    Bare c;
    MYSQL_STMT* obj = c.ok ? c.Prepare(kObjectInsert) : nullptr;
    MYSQL_STMT* chunk = c.ok ? c.Prepare(kChunkInsert) : nullptr;
    if (obj == nullptr || chunk == nullptr) {
      state.SkipWithError(mysql_error(c.m));
    } else {
      std::string bucket = "bench-bucket", hash = "1B2M2Y8AsgTpgAmY7PhCfg==";
      long long source = 1, target = 1, size = 4194304, key = 0, use = 1;
      for (auto _ : state) {
        std::string objectId = NewId(), chunkId = NewId();
        // One length slot per text binding, three for the object row and two for the chunk row;
        // sharing a slot would let a later Text call overwrite an earlier length.
        unsigned long l[5];
        MYSQL_BIND ob[8] = {Text(objectId, &l[0]),
                            Int(&source, true),
                            Int(&target, true),
                            Text(bucket, &l[1]),
                            Int(&size),
                            Text(hash, &l[2]),
                            Int(&key),
                            Int(&use)};
        MYSQL_BIND cb[2] = {Text(chunkId, &l[3]), Text(objectId, &l[4])};
        // Both rows go into one transaction, the object before the chunk that refers to it.
        // Binding is local to the client, so an iteration makes four round trips: start, two
        // executions and commit. The chain stops at the first failure.
        bool ok = mysql_query(c.m, "START TRANSACTION") == 0 &&
                  mysql_stmt_bind_param(obj, ob) == 0 && mysql_stmt_execute(obj) == 0 &&
                  mysql_stmt_bind_param(chunk, cb) == 0 && mysql_stmt_execute(chunk) == 0 &&
                  mysql_query(c.m, "COMMIT") == 0;
        if (!ok) state.SkipWithError(mysql_error(c.m));
      }
    }
    // Reached on the error path too, where one statement may have been prepared and the other not,
    // hence the separate null checks.
    if (obj != nullptr) mysql_stmt_close(obj);
    if (chunk != nullptr) mysql_stmt_close(chunk);
  }
  state.SetItemsProcessed(state.iterations());
  mysql_thread_end();
}

void BM_BareRetrieveObjectFromChunk(benchmark::State& state) {
  mysql_thread_init();
  {
    Bare c;
    MYSQL_STMT* st = c.ok ? c.Prepare(kLookup) : nullptr;
    if (st == nullptr) {
      state.SkipWithError(mysql_error(c.m));
    } else {
      std::mt19937 rng(static_cast<unsigned>(state.thread_index()) + 1);
      char objectId[64], bucket[128];
      unsigned long objectLen = 0, bucketLen = 0;
      long long target = 0, key = 0, use = 0, size = 0;
      my_bool nulls[6] = {};
      // Set up once outside the timed loop, as the target buffers stay at the same addresses for
      // every iteration.
      MYSQL_BIND out[6]{};
      out[0].buffer_type = MYSQL_TYPE_STRING;
      out[0].buffer = objectId;
      out[0].buffer_length = sizeof(objectId);
      out[0].length = &objectLen;
      out[2].buffer_type = MYSQL_TYPE_STRING;
      out[2].buffer = bucket;
      out[2].buffer_length = sizeof(bucket);
      out[2].length = &bucketLen;
      // Pairs each integer with its column in kLookup: target goes to 1, key to 3, use to 4 and
      // size to 5, skipping the text columns 0 and 2.
      long long* ints[] = {&target, &key, &use, &size};
      int at[] = {1, 3, 4, 5};
      for (int i = 0; i < 4; ++i) {
        out[at[i]].buffer_type = MYSQL_TYPE_LONGLONG;
        out[at[i]].buffer = ints[i];
      }
      for (int i = 0; i < 6; ++i) out[i].is_null = &nulls[i];
      for (auto _ : state) {
        const std::string& id = g_env->chunks[rng() % g_env->chunks.size()];
        unsigned long len;
        MYSQL_BIND in[1] = {Text(id, &len)};
        // The first fetch must deliver a row, so a chunk id without a match counts as a failure
        // just like a server error.
        bool ok = mysql_stmt_bind_param(st, in) == 0 && mysql_stmt_execute(st) == 0 &&
                  mysql_stmt_bind_result(st, out) == 0 && mysql_stmt_fetch(st) == 0;
        // Reads to the end of the result, since the connection cannot take the next execution
        // while rows of an unbuffered result are pending.
        while (ok && mysql_stmt_fetch(st) == 0) {
        }
        mysql_stmt_free_result(st);
        if (!ok) state.SkipWithError(mysql_stmt_error(st));
        benchmark::DoNotOptimize(use);
      }
      mysql_stmt_close(st);
    }
  }
  state.SetItemsProcessed(state.iterations());
  mysql_thread_end();
}

// The threads spend much of their time waiting for the server, so rates are based on wall time;
// CPU time would leave that waiting out. Each benchmark runs with one thread and again with 16.
BENCHMARK(BM_AddtoObjectandChunkJournal)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_BareAddObjectAndChunk)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RetrieveObjectfromChunk)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_BareRetrieveObjectFromChunk)->Threads(1)->Threads(16)->UseRealTime();

// A database of its own with one tier and 10000 recorded chunks.
bool Prepare(Env& env) {
  auto peer = tessaline::testing::ReadPeerEnv("mariadb");
  if (peer.empty()) {
    std::fprintf(stderr,
                 "db_journal_bench: MariaDB peer not running (tests/peers/mariadb.sh start)\n");
    return false;
  }
  env.host = peer["MARIADB_HOST"];
  env.port = static_cast<unsigned>(std::stoul(peer["MARIADB_PORT"]));
  env.user = peer["MARIADB_USER"];
  env.password = peer["MARIADB_PASSWORD"];
  env.database = "bench_journal_" + std::to_string(::getpid());
  db::DBConnParams params;
  params.creds = {env.host + ":" + peer["MARIADB_PORT"], env.user, env.password};
  db::InitOptions options;
  options.database = env.database;
  options.hosts = db::HostSwitch{};
  if (auto s = env.handle.Init(params, options); !s.ok()) {
    std::fprintf(stderr, "db_journal_bench: %s\n", s.error().Error().c_str());
    return false;
  }
  const db::DB& sql = (*env.handle.State())->db;
  // Order matters: the policy_tiers row comes last because it names the agent, cloud account and
  // policy inserted before it. Its ids of 1 rely on those being the first rows of their tables.
  const char* seed[] = {
      "INSERT INTO policy_cloudaccounts (name, type, uri, region, seckey, serviceAccountInfo, "
      "projectId) VALUES ('bench', 'AWSS3', 'https://s3', 'r1', 'k', '', '')",
      "INSERT INTO policy_agents (id, name, host, fdn) VALUES ('agent-b', 'fsb', 'h', 'f')",
      "INSERT INTO policy_policies (name, version, rules) VALUES ('p', 1, '{}')",
      "INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
      "bucketname, region, policyid, nextrun) VALUES ('agent-b', 'v', 's', 1, 'bench-bucket', "
      "'r1', 1, NOW())",
  };
  for (const char* q : seed) {
    if (auto r = sql.Exec(q); !r.ok()) {
      std::fprintf(stderr, "db_journal_bench: %s\n", r.error().Error().c_str());
      return false;
    }
  }
  // Each chunk gets an object of its own, so a lookup by chunk id joins to exactly one row.
  for (int i = 0; i < 10000; ++i) {
    db::UUID chunk = db::UUID::Random();
    if (!env.handle
             .AddtoObjectandChunkJournal(chunk, db::UUID::Random(), 1, 1, "bench-bucket", 4194304,
                                         "1B2M2Y8AsgTpgAmY7PhCfg==", 0)
             .ok()) {
      return false;
    }
    env.chunks.push_back(chunk.String());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Keep the figures readable: only errors are logged.
  bench::LogAt("error");
  // Must run before any other thread exists, because the implicit initialisation inside mysql_init
  // is not thread-safe.
  mysql_library_init(0, nullptr, nullptr);
  benchmark::Initialize(&argc, argv);
  Env env;
  g_env = &env;
  if (!Prepare(env)) return 0;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The database is dropped through the handle's own connections, so this has to come before Fini.
  auto state = env.handle.State();
  if (state.ok()) (void)(*state)->db.Exec("DROP DATABASE " + env.database);
  env.handle.Fini();
  return 0;
}
