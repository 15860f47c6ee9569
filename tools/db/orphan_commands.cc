// orphans scan: the objects of a container that no object row names, left
// by an upload that failed after its PUT or by a store delete that failed
// after its rows went. Only objects older than --older-than are reported (an
// upload in flight has stored its object but not yet its row), and they are
// deleted only with --delete.
//
// Memory stays bounded whatever the container holds: the store's listing
// streams into a queue of one page, each page of keys costs one database
// lookup, its orphans are printed (and deleted) and the page is dropped.
// Deleting keys that the listing has passed is safe: every store continues a
// listing after the last key it handed out.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/db/records.h"
#include "src/platform/channel.h"
#include "src/platform/context.h"
#include "src/platform/log.h"
#include "src/providers/registry.h"
#include "src/security/keys.h"
#include "tools/admin/tool_support.h"
#include "tools/db/commands.h"

namespace tessaline::tools {
namespace {

using namespace std::chrono_literals;

struct OrphanArgs {
  db::CloudAccountIDT accountId = 0;
  std::string accountName;
  std::string bucket;
  std::string olderThan = "24h";
  bool remove = false;
  std::size_t pageSize = 1000;
};

// A page may not exceed what one S3 multi-object delete takes.
constexpr std::size_t kMaxPageSize = 1000;

// "90m", "24h", "7d", "3600s": a whole number and one unit. Nothing for any
// other text, a negative number or one too large.
std::optional<std::chrono::seconds> ParseAge(const std::string& text) {
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  std::int64_t perUnit = 0;
  switch (unit) {
    case 's':
      perUnit = 1;
      break;
    case 'm':
      perUnit = 60;
      break;
    case 'h':
      perUnit = 3600;
      break;
    case 'd':
      perUnit = 86400;
      break;
    default:
      return std::nullopt;
  }
  std::int64_t n = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (std::numeric_limits<std::int64_t>::max() / 86400 - 9) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // Ages beyond a hundred years would overflow the clock arithmetic.
  if (n * perUnit > 100LL * 366 * 86400) return std::nullopt;
  return std::chrono::seconds(n * perUnit);
}

// The key as one word of an output line: bytes that are blanks, control
// characters or '%' are written as %XX, so that a key from the store can
// neither split nor forge a line.
std::string Printable(const std::string& key) {
  std::string out;
  out.reserve(key.size());
  for (unsigned char c : key) {
    if (c <= 0x20 || c == 0x7f || c == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string UtcText(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// The 36-character text of an object id (either letter case); object keys
// are nothing else, so no object row can name any other key.
std::optional<db::UUID> ObjectIDOfKey(const std::string& key) {
  if (key.size() != 36) return std::nullopt;
  auto id = db::UUID::Parse(key);
  if (!id.ok()) return std::nullopt;
  return *id;
}

struct Totals {
  std::uint64_t scanned = 0;
  std::uint64_t orphans = 0;
  std::uint64_t bytes = 0;
  std::uint64_t deleted = 0;
  std::uint64_t notIDs = 0;
};

class Scan {
 public:
  Scan(const OrphanArgs& args, const db::SqlDB& database, providers::ObjectStore& store,
       db::CloudAccountIDT accountID, std::chrono::system_clock::time_point cutoff)
      : args_(args), database_(database), store_(store), accountID_(accountID), cutoff_(cutoff) {}

  // Handles one page of the listing; the error that ends the scan.
  platform::Status Page(const std::vector<providers::ObjectInfo>& page) {
    totals_.scanned += page.size();
    // Objects with no time from the store are never old enough.
    std::vector<const providers::ObjectInfo*> old;
    std::vector<db::UUID> ids;
    for (const providers::ObjectInfo& o : page) {
      if (o.LastModified.time_since_epoch().count() == 0 || o.LastModified >= cutoff_) continue;
      old.push_back(&o);
      if (auto id = ObjectIDOfKey(o.Key)) ids.push_back(*id);
    }
    if (old.empty()) return platform::Ok();
    std::set<std::string> recorded;
    if (!ids.empty()) {
      auto found = database_.ExistingObjectIDs(ids);
      if (!found.ok()) return std::move(found).error();
      recorded = std::move(*found);
    }
    std::vector<std::string> orphans;
    for (const providers::ObjectInfo* o : old) {
      const auto id = ObjectIDOfKey(o->Key);
      if (id && recorded.contains(id->String())) continue;
      std::printf("%s %lld %s%s\n", Printable(o->Key).c_str(), static_cast<long long>(o->Size),
                  UtcText(o->LastModified).c_str(), id ? "" : " (not an object id)");
      ++totals_.orphans;
      totals_.notIDs += id ? 0 : 1;
      totals_.bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(o->Size, 0));
      orphans.push_back(o->Key);
    }
    std::fflush(stdout);
    if (!args_.remove || orphans.empty()) return platform::Ok();
    platform::Context ctx;
    if (auto s = store_.DeleteObjects(ctx, accountID_, args_.bucket, orphans); !s.ok()) return s;
    totals_.deleted += orphans.size();
    return platform::Ok();
  }

  // A scan that a failure cut short says so before its figures.
  void PrintSummary(bool complete) const {
    if (totals_.notIDs > 0) {
      std::printf(
          "%llu of the orphans are not object ids: no object row can name them, whatever wrote "
          "them\n",
          static_cast<unsigned long long>(totals_.notIDs));
    }
    std::printf("%sorphans: %llu, bytes: %llu, scanned: %llu",
                complete ? "" : "incomplete: ", static_cast<unsigned long long>(totals_.orphans),
                static_cast<unsigned long long>(totals_.bytes),
                static_cast<unsigned long long>(totals_.scanned));
    if (args_.remove) {
      std::printf(", deleted: %llu", static_cast<unsigned long long>(totals_.deleted));
    }
    std::printf("\n");
    std::fflush(stdout);
  }

 private:
  const OrphanArgs& args_;
  const db::SqlDB& database_;
  providers::ObjectStore& store_;
  db::CloudAccountIDT accountID_;
  std::chrono::system_clock::time_point cutoff_;
  Totals totals_;
};

void RunScan(const OrphanArgs& a, const DBToolOptions& options) {
  const auto age = ParseAge(a.olderThan);
  if (!age) {
    Fail(
        "--older-than takes a whole number and a unit s, m, h or d (\"90m\", \"24h\", \"7d\"), "
        "not \"" +
        a.olderThan + "\"");
  }
  if (a.pageSize == 0 || a.pageSize > kMaxPageSize) {
    Fail("--page-size is between 1 and " + std::to_string(kMaxPageSize));
  }
  db::SqlDB& database = OpenDatabase(options);
  auto account = a.accountName.empty() ? database.FindByIDInCloudAccountJournal(a.accountId)
                                       : database.FindByNameInCloudAccountJournal(a.accountName);
  if (!account.ok()) Fail(account.error());
  if (auto s = security::InitORVKeys(); !s.ok()) Fail(s.error());
  auto provider = providers::GetCloudProvider(
      platform::Context().WithTimeout(60s), *account,
      providers::ProviderDeps::Default(providers::StoreEndpoints::FromEnvironment()));
  if (!provider.ok()) Fail(provider.error());
  providers::ObjectStore& store = provider->Store();

  // Some stores log each object they list; the scan's own lines are its
  // report, and a failure ends it with its error.
  platform::clog::ClogInit();
  (void)platform::clog::SetLogLevel("fatal");

  const auto cutoff = std::chrono::system_clock::now() - *age;
  Scan scan(a, database, store, account->ID, cutoff);
  providers::ObjectQueue queue(a.pageSize);
  const platform::Context listing = platform::Context().WithCancel();
  platform::Status listed = platform::Ok();
  std::thread lister([&] {
    listed = store.ListObjects(listing, account->ID, a.bucket, queue);
    queue.Close();
  });

  platform::Status failed = platform::Ok();
  std::vector<providers::ObjectInfo> page;
  page.reserve(a.pageSize);
  for (;;) {
    std::optional<providers::ObjectInfo> next = queue.Recv();
    if (next) page.push_back(std::move(*next));
    if (page.size() < a.pageSize && next) continue;
    if (!page.empty()) failed = scan.Page(page);
    page.clear();
    if (!next || !failed.ok()) break;
  }
  if (!failed.ok()) {
    // Nobody takes the rest of the listing.
    listing.Cancel();
    queue.Close();
  }
  lister.join();
  const bool complete = failed.ok() && listed.ok();
  scan.PrintSummary(complete);
  if (!failed.ok()) Fail(failed.error());
  if (!listed.ok()) Fail(listed.error());
}

}  // namespace

void RegisterOrphanCommands(CLI::App& app, std::shared_ptr<DBToolOptions> options) {
  CLI::App* family = app.add_subcommand("orphans", "Objects on a store that no object row names");
  family->require_subcommand(1);
  auto args = std::make_shared<OrphanArgs>();

  CLI::App* scan = family->add_subcommand(
      "scan",
      "List the objects of a container that no object row names and that are older than "
      "--older-than, with their count and bytes; delete them with --delete");
  auto* byId = scan->add_option("--account-id", args->accountId, "Cloud account ID");
  auto* byName = scan->add_option("--account-name", args->accountName, "Cloud account name");
  byId->excludes(byName);
  scan->add_option("--bucket", args->bucket, "Container (bucket) name")->required();
  scan->add_option("--older-than", args->olderThan,
                   "Only objects stored longer ago than this (\"3600s\", \"90m\", \"24h\", "
                   "\"7d\")")
      ->capture_default_str();
  scan->add_flag("--delete", args->remove, "Delete the orphans found");
  scan->add_option("--page-size", args->pageSize,
                   "Keys per database lookup and per delete request (1 to 1000)")
      ->capture_default_str();
  scan->callback([args, options] {
    if (args->accountId == 0 && args->accountName.empty()) {
      Fail("give --account-id or --account-name");
    }
    RunScan(*args, *options);
  });
}

}  // namespace tessaline::tools
