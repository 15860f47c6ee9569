// The memory and time of one chunk-deletion request by size: the agents'
// use-count deletion (POST /api/v1/objects/delete_chunk, body
// {"runid":R,"chunkids":[{"chunkid":"..."},...]}) carrying N chunk ids,
// through the service process, the request with 1,000 ids being the
// baseline measured in the same run.
//
//   chunk_delete_bench [IDS...]        (default: 1000 100000)
//
// It provisions its own instance with scripts/provision.sh on the running
// peers (TESSALINE_PEERS_DIR: MariaDB, ZooKeeper, Kafka and S3) and starts
// tessaline-data on it at log level "error". For each N, in the order given
// (repeat a number to repeat its request):
//
//   - records N chunks of the instance's plain tier, each with an object of
//     use count 1, in bulk INSERT ... SELECT statements (not timed);
//   - resets the service's peak resident size (VmHWM, /proc/<pid>/clear_refs)
//     and sends the request;
//   - prints the answer's status, the wall time of the request, the body's
//     size, the service's resident size before, its peak during the request
//     and the difference, and that difference per id. A refused request
//     prints the answer's body (the coded error); an accepted one must have
//     dropped all N use counts to 0, or the benchmark fails.
//
// The rows are removed after each request.

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/proc_memory.h"
#include "tests/e2e/service_process.h"

namespace {

using namespace tessaline;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "chunk_delete_bench: %s\n", text.c_str());
  std::exit(1);
}

constexpr long kInsertBatch = 100000;

// Chunk and object ids of one fill: a random first group, the row number last.
struct Ids {
  std::string salt;
  std::string Chunk(long i) const { return fmt::format("{}-0000-4000-8000-{:012x}", salt, i); }
  std::string ChunkSql() const {
    return "CONCAT('" + salt + "-0000-4000-8000-', LPAD(LOWER(HEX(seq)), 12, '0'))";
  }
  std::string ObjectSql() const {
    return "CONCAT('" + salt + "-0000-4000-9000-', LPAD(LOWER(HEX(seq)), 12, '0'))";
  }
};

void Exec(const db::DB& sql, const std::string& text) {
  auto r = sql.Exec(text);
  if (!r.ok()) Die(r.error().Error() + "\n  " + text);
}

void Record(const db::DB& sql, const e2e::Instance& instance, const Ids& ids, long n) {
  for (long from = 1; from <= n; from += kInsertBatch) {
    const std::string range =
        fmt::format("seq_{}_to_{}", from, std::min(n, from + kInsertBatch - 1));
    Exec(sql,
         fmt::format("INSERT INTO core_object_journal (objectid, source, target, bucket, size, "
                     "hash, enckey, usecount) SELECT {}, {}, {}, '{}', 4194304, "
                     "'1B2M2Y8AsgTpgAmY7PhCfg==', 0, 1 FROM {}",
                     ids.ObjectSql(), instance.Get("PLAIN_TIER_ID"),
                     instance.Get("CLOUD_ACCOUNT_ID"), instance.Get("BUCKET"), range));
    Exec(sql,
         fmt::format("INSERT INTO core_chunk_journal (chunkid, objectid) SELECT {}, {} FROM {}",
                     ids.ChunkSql(), ids.ObjectSql(), range));
  }
}

std::string Body(const Ids& ids, long n) {
  std::string body = R"({"runid":1,"chunkids":[)";
  body.reserve(body.size() + static_cast<std::size_t>(n) * 50);
  for (long i = 1; i <= n; ++i) {
    if (i > 1) body += ',';
    body += R"({"chunkid":")" + ids.Chunk(i) + R"("})";
  }
  body += "]}";
  return body;
}

std::string UnusedOf(const db::DB& sql, const Ids& ids) {
  return e2e::Scalar(sql,
                     "SELECT COUNT(*) FROM core_object_journal WHERE usecount = 0 AND "
                     "objectid LIKE '" +
                         ids.salt + "-%'");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<long> sizes = bench::SizesFromArgs(argc, argv, {1000, 100000});

  std::string why;
  auto instance = e2e::Instance::Provision(&why);
  if (!instance) Die(why);
  e2e::ServiceProcess service(*instance, {{"TESSALINE_LOG_LEVEL", "error"}});
  service.Start();
  if (!service.WaitServing()) Die("the service did not start\n" + service.Log());
  const db::DB sql = instance->Database();
  const std::string url = instance->Url("/api/v1/objects/delete_chunk");

  std::printf("%8s %9s | %6s %9s | %11s %11s %11s %12s\n", "ids", "body MiB", "status", "time s",
              "before MiB", "peak MiB", "added MiB", "added B/id");
  std::fflush(stdout);
  std::random_device rd;
  int status = 0;
  for (long n : sizes) {
    const Ids ids{fmt::format("{:08x}", rd())};
    Record(sql, *instance, ids, n);
    const std::string body = Body(ids, n);
    const pid_t pid = service.Pid();
    const long before = bench::StatusKiB(pid, "VmRSS");
    if (!bench::ResetPeak(pid)) Die("cannot reset the service's VmHWM");
    const auto start = Clock::now();
    const e2e::Response answer =
        e2e::Post(url, body, {instance->AuthHeader(), "Content-Type: application/json"});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long added = bench::StatusKiB(pid, "VmHWM") - before;
    fmt::print("{:8} {:9.2f} | {:6} {:9.2f} | {:11.1f} {:11.1f} {:11.1f} {:12.0f}\n", n,
               static_cast<double>(body.size()) / (1 << 20), answer.status, seconds,
               before / 1024.0, (before + added) / 1024.0, added / 1024.0,
               added * 1024.0 / static_cast<double>(n));
    std::fflush(stdout);
    if (answer.status != 200) {
      std::printf("  refused: %s%s\n", answer.body.c_str(), answer.error.c_str());
    } else if (const std::string unused = UnusedOf(sql, ids); unused != std::to_string(n)) {
      std::fprintf(stderr, "chunk_delete_bench: answered 200 but %s of %ld use counts are 0\n",
                   unused.c_str(), n);
      status = 1;
    }
    Exec(sql, "DELETE FROM core_object_journal WHERE objectid LIKE '" + ids.salt + "-%'");
  }

  service.Signal(SIGTERM);
  service.WaitExit();
  if (status == 0) instance->Remove();
  return status;
}
