// The tier clean-up (ForceDeleteFromAllJournals) of a tier with N files of 8
// chunks each, against the same deletions written as bare SQL statements in
// one script run by the mariadb client, on the same data, in the same run.
//
//   db_cleanup_bench [FILES...]        (default: 10000)
//
// Needs the MariaDB peer (tests/peers/mariadb.sh start) and the mariadb
// client. For each N it fills a database of its own (N metadata rows, 8N
// file rows, 8N chunks and objects, one watched file in ten), times the
// layer's clean-up with a sink that counts the objects handed over, checks
// that nothing of the tier is left, fills the same data again and times the
// script. Figures: wall time of each, the peak resident memory that the
// clean-up added to this process (VmHWM after a reset, minus VmRSS before)
// and the client's peak resident memory for the script. The server's own
// work is in both wall times and in neither memory figure.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/proc_memory.h"
#include "src/db/sql_db_state.h"
#include "src/platform/log.h"
#include "tests/support/peers_env.h"

namespace {

using namespace tessaline;
using Clock = std::chrono::steady_clock;

struct Peer {
  std::string host, port, user, password;
};

bool Run(const db::DB& sql, const std::string& text) {
  auto r = sql.Exec(text);
  if (!r.ok())
    std::fprintf(stderr, "db_cleanup_bench: %s\n  %s\n", r.error().Error().c_str(), text.c_str());
  return r.ok();
}

// N files of tier 1 with 8 chunks each, in bulk statements.
bool Fill(const db::DB& sql, long files) {
  long chunks = files * 8;
  std::vector<std::string> steps = {
      "DROP TABLE IF EXISTS bench_files, bench_chunks",
      "CREATE TABLE bench_files (n INT PRIMARY KEY, fileid VARCHAR(36)) SELECT seq AS n, UUID() "
      "AS fileid FROM seq_1_to_" +
          std::to_string(files),
      "CREATE TABLE bench_chunks (n INT PRIMARY KEY, chunkid VARCHAR(36), objectid VARCHAR(36)) "
      "SELECT seq AS n, UUID() AS chunkid, UUID() AS objectid FROM seq_1_to_" +
          std::to_string(chunks),
      "INSERT INTO core_object_journal (objectid, source, target, bucket, size, hash, enckey, "
      "usecount) SELECT objectid, 1, 1, 'bench-bucket', 4194304, '1B2M2Y8AsgTpgAmY7PhCfg==', 0, 1 "
      "FROM bench_chunks",
      "INSERT INTO core_chunk_journal (chunkid, objectid) SELECT chunkid, objectid FROM "
      "bench_chunks",
      "INSERT INTO core_metadata_journal (fileid, source, parentid, name, isfile, metadata) "
      "SELECT fileid, 1, 'root', CONCAT('f', n), 1, '{}' FROM bench_files",
      "INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) SELECT f.fileid, c.chunkid, "
      "((c.n - 1) % 8) * 4194304 FROM bench_chunks c JOIN bench_files f ON f.n = (c.n - 1) DIV 8 "
      "+ 1",
      "INSERT INTO file_status_monitor (fileid, ttl) SELECT fileid, NOW() + INTERVAL 1 DAY FROM "
      "bench_files WHERE n % 10 = 0",
      "DROP TABLE bench_files, bench_chunks",
  };
  for (const auto& s : steps) {
    if (!Run(sql, s)) return false;
  }
  return true;
}

long Count(const db::DB& sql, const std::string& text) {
  long n = -1;
  (void)sql.QueryRow(text).Scan(n);
  return n;
}

bool TierGone(const db::DB& sql) {
  return Count(sql, "SELECT COUNT(*) FROM core_metadata_journal WHERE source = 1") == 0 &&
         Count(sql, "SELECT COUNT(*) FROM core_object_journal WHERE source = 1") == 0 &&
         Count(sql, "SELECT COUNT(*) FROM core_chunk_journal") == 0 &&
         Count(sql, "SELECT COUNT(*) FROM core_file_journal") == 0 &&
         Count(sql, "SELECT COUNT(*) FROM file_status_monitor") == 0;
}

constexpr const char* kScript = R"(
DELETE file_status_monitor FROM file_status_monitor JOIN core_metadata_journal ON file_status_monitor.fileid = core_metadata_journal.fileid WHERE core_metadata_journal.source = 1;
DELETE core_file_journal FROM core_file_journal JOIN core_metadata_journal ON core_file_journal.fileid = core_metadata_journal.fileid WHERE core_metadata_journal.source = 1;
DELETE FROM core_metadata_journal WHERE source = 1;
DELETE core_file_journal FROM core_file_journal JOIN core_chunk_journal ON core_file_journal.chunkid = core_chunk_journal.chunkid JOIN core_object_journal ON core_chunk_journal.objectid = core_object_journal.objectid WHERE core_object_journal.source = 1;
DELETE FROM core_object_journal WHERE source = 1;
)";

struct ScriptRun {
  bool ok = false;
  double seconds = 0;
  long peakKiB = 0;
};

// Runs the script with the mariadb client; the password travels in its
// environment, not on its command line.
ScriptRun RunScript(const Peer& peer, const std::string& database, const std::string& path) {
  ScriptRun out;
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* in = std::freopen(path.c_str(), "r", stdin);
    if (in == nullptr) ::_exit(127);
    ::setenv("MYSQL_PWD", peer.password.c_str(), 1);
    std::string port = "--port=" + peer.port;
    std::string host = "--host=" + peer.host;
    std::string user = "--user=" + peer.user;
    ::execlp("mariadb", "mariadb", "--no-defaults", host.c_str(), port.c_str(), user.c_str(),
             "--protocol=tcp", database.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return out;
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  out.peakKiB = usage.ru_maxrss;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bench::LogAt("error");
  const std::vector<long> sizes = bench::SizesFromArgs(argc, argv, {10000});

  auto env = tessaline::testing::ReadPeerEnv("mariadb");
  if (env.empty()) {
    std::fprintf(stderr,
                 "db_cleanup_bench: MariaDB peer not running (tests/peers/mariadb.sh start)\n");
    return 0;
  }
  Peer peer{env["MARIADB_HOST"], env["MARIADB_PORT"], env["MARIADB_USER"], env["MARIADB_PASSWORD"]};
  std::string database = "bench_cleanup_" + std::to_string(::getpid());
  db::DBConnParams params;
  params.creds = {peer.host + ":" + peer.port, peer.user, peer.password};
  db::InitOptions options;
  options.database = database;
  options.hosts = db::HostSwitch{};
  db::SqlDB handle;
  if (auto s = handle.Init(params, options); !s.ok()) {
    std::fprintf(stderr, "db_cleanup_bench: %s\n", s.error().Error().c_str());
    return 1;
  }
  const db::DB sql = (*handle.State())->db;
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
    if (!Run(sql, q)) return 1;
  }
  std::string scriptPath = "/tmp/" + database + ".sql";
  std::ofstream(scriptPath) << kScript;

  std::printf("%9s %9s | %12s %12s %7s | %14s %14s\n", "files", "chunks", "layer s", "script s",
              "ratio", "layer peak MiB", "client peak MiB");
  int status = 0;
  for (long files : sizes) {
    if (!Fill(sql, files)) return 1;
    long handed = 0;
    long rssBefore = bench::StatusKiB(0, "VmRSS");
    bool peakReset = bench::ResetPeak(0);
    auto start = Clock::now();
    db::Status s =
        handle.ForceDeleteFromAllJournals(1, [&](const db::RemovedObject&) { ++handed; });
    double layer = std::chrono::duration<double>(Clock::now() - start).count();
    long peakGrowth = bench::StatusKiB(0, "VmHWM") - rssBefore;
    if (!s.ok() || handed != files * 8 || !TierGone(sql)) {
      std::fprintf(stderr, "db_cleanup_bench: the clean-up of %ld files failed (%s, %ld handed)\n",
                   files, s.ok() ? "ok" : s.error().Error().c_str(), handed);
      status = 1;
      break;
    }
    if (!Fill(sql, files)) return 1;
    ScriptRun script = RunScript(peer, database, scriptPath);
    if (!script.ok || !TierGone(sql)) {
      std::fprintf(stderr, "db_cleanup_bench: the script failed for %ld files\n", files);
      status = 1;
      break;
    }
    std::printf("%9ld %9ld | %12.1f %12.1f %7.1f | %14s %14.1f\n", files, files * 8, layer,
                script.seconds, layer / script.seconds,
                peakReset ? std::to_string(peakGrowth / 1024.0).substr(0, 6).c_str() : "n/a",
                script.peakKiB / 1024.0);
    std::fflush(stdout);
  }
  std::remove(scriptPath.c_str());
  (void)sql.Exec("DROP DATABASE " + database);
  handle.Fini();
  return status;
}
