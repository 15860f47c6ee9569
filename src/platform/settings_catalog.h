/*
 * Keeps one compile-time table of settings as plain text and turns it into two documents, a
 * Markdown table and the --help lists. Nothing here reads the environment or applies a default: a
 * default in a row is only text, so the row and the code that reads the variable have to be
 * changed together. Lookup and printing both split a row's names at blanks, so one row can stand
 * for several variables. The Markdown side prints each row whatever its readers, while the help
 * side filters by reader bit and by the presence of a short phrase. The functions share only this
 * constant data, so they can be called in any order and from several threads at once.
 */
#pragma once
// Every environment variable that the service, the tools and the project's
// scripts read: its name, the default the code applies, its meaning, and who
// reads it. This table is the one source of the README's configuration table
// (`tessaline-data --settings-reference` prints it; a test compares the two)
// and of the settings listed by each program's --help. A variable read
// anywhere in src/ or tools/ must have its row here: a test scans the code
// for names handed to the environment readers.
//
// Header only: the service and the tools print it without linking anything.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaline::platform::settings {

// Who reads a setting (bits).
enum Reader : std::uint8_t {
  // Each reader is a separate power of two, so a row can name several at once: kService | kAdmin
  // is 1 | 2 = 3, and testing 3 against kAgent (4) gives 0. A new reader needs the next free bit,
  // 32; a value such as 3 would match rows meant for the first two. The 8-bit underlying type
  // leaves room for three more.
  kService = 1,  // tessaline-data
  kAdmin = 2,    // tessaline-admin
  kAgent = 4,    // tessaline-agent
  // Among the rows with this bit only TESSALINE_DB_NAME carries a short phrase, so
  // HelpText(kScripts) yields that single line; the other script settings appear in the Markdown
  // table alone.
  kScripts = 8,  // the set-up, provisioning, local-stack and test scripts
  // No row with this bit has a short phrase, so HelpText(kTests) returns an empty string with the
  // table as it stands. The bit still records who depends on the variable.
  kTests = 16,   // the test programs and the peers' scripts
};

// Rows fill this aggregate by position, so the order of the fields is part of the table's format.
// The first four are all text, and exchanging two of them in a row, say the default and its
// Markdown form, still compiles and merely prints wrongly. The fields are views that own nothing:
// they stay valid because the rows are built from string literals, which live as long as the
// program. A row built from a temporary std::string would be left dangling.
struct Setting {
  // One name, or several read the same way, separated by blanks.
  std::string_view names;
  // The default as the code applies it, as plain text; empty when there is
  // none (the setting is unset or required).
  std::string_view defaultValue;
  // The default as the README shows it (Markdown); empty: `defaultValue` in
  // code quotes, or "none" when that is empty too.
  std::string_view defaultText;
  // What it does (Markdown, one line).
  std::string_view meaning;
  // Reader bits joined with |. Only HelpText looks at them: a row with 0 here would appear in no
  // program's help but would still get its line in the Markdown table.
  unsigned readers;
  // A short plain phrase for --help; empty: not listed there.
  std::string_view brief;
};

// clang-format off
inline constexpr Setting kSettings[] = {
  // The service's own settings, with the names and defaults the design gives.
  {"DATA_SERVER_PORT", "8080", "",
   "port of the REST listener (plain HTTP on all interfaces); an empty value means the default; "
   "tessaline-admin asks the service on 127.0.0.1 at this port when `DATA_URL` is not set",
   kService | kAdmin, "REST listener port"},
  {"DATA_THREADS", "", "unset (200 and 50)",
   "workers of the \"data\" pool (uploads, deletions) and the \"download worker\" pool, both set "
   "to this number; a whole decimal number, other text ignored, 0 or below refused at start",
   kService, "workers of each of the two chunk pools"},
  {"ZK_URI", "", "",
   "the configuration store's servers, `host:port` (its TLS port) separated by commas; without it "
   "nothing that needs the store can start",
   kService | kAdmin, "configuration store servers, host:port,..."},
  {"ZK_USER", "orvuser", "", "the configuration store's digest user", kService | kAdmin,
   "configuration store digest user"},
  {"ZK_PASSWORD", "", "", "the configuration store's password; never logged", kService | kAdmin,
   "configuration store password"},
  {"ZK_PASSWORD_FILE", "", "",
   "instead of `ZK_PASSWORD`: a file whose first line is the password", kService | kAdmin,
   "file holding the configuration store password"},
  {"TESSALINE_ZK_ROOT", "/ambergate", "",
   "the top of the configuration tree; tests use their own", kService | kAdmin | kTests, ""},
  {"KAFKA_URI", "", "",
   "the queue's brokers (`host:port`, separated by commas), used when the configuration store's "
   "`kafkauri` parameter is empty or cannot be read",
   kService | kAdmin, "queue brokers when the store names none"},
  {"KAFKA_SECURE_MODE", "", "",
   "with `KAFKA_URI`: `no` (any letter case) for plain connections, anything else for TLS; empty: "
   "the queue settings are invalid",
   kService | kAdmin, "no: plain queue connections, else TLS"},
  {"UUID", "", "unset",
   "the node's server id: the wrapped master key is read from the configuration store under it "
   "(unset: from the `orvkey` parameter; either empty: from the file `.encORVKey`); "
   "`tessaline-admin keys wrap-master` takes it as the default `--server-id`",
   kService | kAdmin, "server id of the node's wrapped master key"},
  {"DB_URI DB_USER DB_PASS", "", "",
   "the database address, user and password, used when the configuration store's `dburi` "
   "parameter is empty or cannot be read (and by `tessaline-admin --env`); the password is "
   "never logged",
   kService | kAdmin, "database address, user, password when the store names none"},
  {"CONNECT_DB_USING_IP", "", "unset",
   "`yes`: the database host name is replaced by its address before connecting; any other value "
   "leaves it",
   kService | kAdmin, ""},
  {"TESSALINE_DB_NAME", "ORVCore", "",
   "the product database's name; tests and the local stack give each instance its own",
   kService | kScripts, "product database name"},
  {"TESSALINE_DB_IO_TIMEOUT", "60", "",
   "seconds a MySQL/MariaDB database connection waits for the server to answer (or to take what "
   "it sends) before it is given up and replaced; longer than the server's own lock wait "
   "(`innodb_lock_wait_timeout`, 50 s by default) so that a waiting statement gets the server's "
   "answer first; a whole number up to 86400, 0 for no limit, other text: the default",
   kService | kAdmin, "database read/write time-out, seconds"},
  {"TESSALINE_DB_CAUSAL_READS", "yes", "",
   "anything but `no`: each MySQL/MariaDB connection sets `wsrep_sync_wait = 1`, so that on a "
   "Galera cluster a read waits until its node has applied what the cluster committed before it "
   "(a chunk recorded through one node is found at once through another); a server without "
   "Galera ignores it",
   kService | kAdmin, "causal reads on a Galera cluster (yes/no)"},
  // Our additions, and the design's that tests and tools move.
  {"TESSALINE_TLS_CONFIG", "/etc/opt/quorra/orv/tls.config", "",
   "the site-wide TLS settings file (versions, curves)", kService | kAdmin, ""},
  {"OPENSSL_CONF", "", "OpenSSL's default file",
   "OpenSSL's configuration file, read for the host's TLS protocol limits", kService | kAdmin,
   ""},
  {"TESSALINE_CERTS_DIR", "/etc/opt/quorra/orv/certs", "",
   "the absolute certificate directory (client certificates, key pair); tests point it elsewhere",
   kService | kAdmin, "certificate and key-pair directory"},
  {"TESSALINE_S3_ROOT_CA_FILE", "/certs/rootCAs/SSCert.pem", "",
   "extra CA certificates trusted by the cloud-store clients beside the system pool",
   kService | kAdmin, ""},
  {"STORAGE_EMULATOR_HOST", "", "unset",
   "a GCS emulator (`host:port`, meaning `http://host:port`, or a URL) that every GCS request "
   "goes to, without a token; unset: `https://storage.googleapis.com` with service-account tokens",
   kService | kAdmin, ""},
  {"TESSALINE_AZURE_BLOB_ENDPOINT", "https://{account}.blob.core.windows.net", "",
   "the Azure Blob endpoint, `{account}` standing for the storage-account name (Azurite: "
   "`http://127.0.0.1:10000/{account}`); the account's URI and region are not used",
   kService | kAdmin, ""},
  {"NOTIFY_SOCKET", "", "unset",
   "set by systemd for a `Type=notify` unit: the socket that READY=1 (once the REST listener "
   "accepts), WATCHDOG=1 and STOPPING=1 (when the shutdown begins) are sent to; unset: none sent",
   kService, ""},
  {"WATCHDOG_USEC WATCHDOG_PID", "", "unset",
   "set by systemd from the unit's `WatchdogSec=`: WATCHDOG=1 is sent at half this interval "
   "while the REST listener answers on loopback and every worker pool's dispatcher answers "
   "(ignored when `WATCHDOG_PID` names another process)",
   kService, ""},
  {"HTTP_PROXY HTTPS_PROXY NO_PROXY", "", "unset",
   "proxies of the cloud-store clients (lower-case forms too); loopback is never proxied",
   kService | kAdmin, ""},
  {"CLOUD_CA_BUNDLE_NAME", "", "unset",
   "a file in `TESSALINE_CLOUD_CA_DIR` whose certificates are added to the system bundle at "
   "start, those it already holds left out",
   kService, ""},
  {"TESSALINE_CLOUD_CA_DIR", "/certs/rootCAs/", "",
   "where `CLOUD_CA_BUNDLE_NAME` is looked up", kService, ""},
  {"TESSALINE_SYSTEM_CA_BUNDLE", "/etc/ssl/ca-bundle.pem", "",
   "the system bundle the extra authorities are appended to", kService, ""},
  {"TESSALINE_GATEWAY_CONFIG", "/configuration/config", "",
   "the gateway configuration file a gateway update replaces (a temporary file beside it renamed "
   "over it, mode 0644: the service writes in its directory)",
   kService, ""},
  {"TESSALINE_GATEWAY_RESTART_SCRIPT", "/envoy/restart_sidecar_envoy.sh", "",
   "the script a gateway update runs (`sh SCRIPT URI data-ADDR`, no shell parsing of the values; "
   "only a URI `http://` or `https://` HOST[:PORT][/PATH] is accepted)",
   kService, ""},
  {"TESSALINE_GATEWAY_SCRIPT_ENV", "", "",
   "names of the service's environment variables, separated by commas, that the gateway restart "
   "script is given beside `PATH`, `LANG` and `LC_*`; it is given no other (the service's hold "
   "tokens and passwords)",
   kService, ""},
  {"TESSALINE_MAX_CONNECTIONS", "500", "twice the two pools' workers (500)",
   "REST connections served at once; one more is answered 503 (`ErrServiceBusy`) on the "
   "accepting thread and closed, unless a connection has sent part of a request head and not the "
   "rest for over 0.05 s, or nothing of its next request for over 0.25 s; that connection is then "
   "closed to make room; 0: no limit",
   kService, "REST connections served at once, 0: no limit"},
  {"TESSALINE_MIN_BODY_RATE", "16384", "",
   "bytes a second a request body must keep up while its handler waits for it; below it the "
   "connection counts as stalled and may be closed at `TESSALINE_MAX_CONNECTIONS` to make room: "
   "each byte buys 1/rate s, a body starts with 0.25 s (from the end of its head or the "
   "`100 Continue`) and saves up at most 2 s, so a client may pause for 2 s at most, and one "
   "dripping a byte every few seconds is out of time after 0.25 s; only waits for the client "
   "count; a real client on loopback or a LAN sends a 4 MiB chunk within a second, and one slower "
   "than this could not finish it within the 30 s read time-out; 0: no minimum",
   kService, "least body bytes/s before a connection counts as stalled, 0: none"},
  {"TESSALINE_MAX_CHUNK_REQUESTS", "250", "the two pools' workers (250)",
   "uploads and downloads in progress at once, counted after the token check and before a chunk "
   "buffer is taken; one more is answered 503 (`ErrServiceBusy`, `Retry-After: 1`); 0: no limit",
   kService, "uploads and downloads at once, 0: no limit"},
  {"TESSALINE_MAX_DELETE_REQUESTS", "16", "",
   "deletions in progress at once, the three deletion routes together, counted after the token "
   "check and before the body is read; one more is answered 503 (`ErrServiceBusy`, "
   "`Retry-After: 1`). Each decodes its body as it reads it into a list of at most 1,048,576 "
   "chunks (a longer list fails to decode); one costs at most about 130 MiB (a 32 MiB body of one "
   "text); 0: no limit",
   kService, "deletions at once, 0: no limit"},
  {"TESSALINE_MAX_VALIDATIONS", "16", "",
   "account and container-name validations and container listings in progress at once, each "
   "waiting on a store its caller names; the validations run on a pool of as many workers of "
   "their own, never on the chunk path's; one more is answered 503 (`ErrServiceBusy`, "
   "`Retry-After: 1`); a whole number of at least 1 (0 or below fails the start)",
   kService, "validations and container listings at once"},
  {"TESSALINE_MAX_CHUNK_BUFFERS", "300",
   "the chunk requests plus the download workers (300, 1.5 GiB)",
   "5 MiB chunk buffers that exist at once (the pool's ceiling); an upload waits up to 1 s for "
   "one, then answers 503; 0: no ceiling",
   kService, "5 MiB chunk buffers at once, 0: no ceiling"},
  {"TESSALINE_SWEEP_SECONDS", "3600", "",
   "seconds between the end of one sweep of unused chunks and the start of the next; a whole "
   "number above 0 (tests run the sweep every second), other values ignored",
   kService, ""},
  {"TESSALINE_DIAG_ADDR", "127.0.0.1", "",
   "address the diagnostics listener (port 6060) binds to; its pages have no authentication, so "
   "it stays on loopback unless an operator opens it",
   kService, "diagnostics listener address (port 6060)"},
  {"TESSALINE_METRICS", "on", "",
   "`off` stops recording the request, store, database and sweep counters served at `/metrics` "
   "on the diagnostics listener (to measure what they cost); the sampled gauges stay",
   kService, "metrics recording, on or off"},
  {"TESSALINE_READY_PING_SECONDS", "30", "",
   "seconds between two pings of each known account's store; `/ready` reports a store down when "
   "it has not answered one within this interval (plus the ping's time-out, at most 10 s); a "
   "whole number above 0, other text keeps the default",
   kService, "store ping interval for /ready"},
  {"TESSALINE_READY_REQUIRES", "", "none (only the database counts)",
   "which shared dependencies also make `/ready` answer 503 when down, separated by commas: "
   "`configstore`, `consumers`, `stores` (any store down; a store not pinged yet never counts); "
   "without them `/ready` fails only while starting, shutting down or without the database, and "
   "reports the others in its body; an unknown word is ignored with a warning",
   kService, "dependencies that also fail /ready"},
  {"TESSALINE_INTERNAL_NETWORKS", "127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,::1/128,fc00::/7",
   "loopback and the private ranges (`127.0.0.0/8,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,::1/128,fc00::/7`)",
   "the source networks (CIDR, separated by commas) allowed to call the internal routes, which "
   "carry no access token; other callers are refused with `ErrAccessDenied`; a list that does not "
   "parse stops the start; a gateway on this host forwards from loopback, so it must forward only "
   "the five external routes (see Behind the TLS gateway)",
   kService, "networks allowed on the routes without a token"},
  // The agent tool.
  {"DATA_URL", "", "",
   "the service's base URL for the agent and for tessaline-admin's commands that ask the service "
   "(also `--url`)",
   kAgent | kAdmin, "service address"},
  {"TOKEN", "", "", "the agent's access token (also `--token-file`); never printed", kAgent,
   "access token"},
  // The scripts and the tests.
  {"TESSALINE_PEERS_DIR", "/tmp/tessaline-peers", "`/tmp/tessaline-peers` (the test command makes a fresh one, and removes it after a run that passed)",
   "where the test peers keep data, logs, pid and env files", kScripts | kTests, ""},
  {"TESSALINE_PEERS_CACHE", "~/.cache/tessaline/peers", "",
   "downloaded or built peer programs, kept between runs", kScripts | kTests, ""},
  {"TESSALINE_PEERS_GO", "", "the `go` on PATH",
   "the go command the Go peers are built with; where it is older than a peer's `go.mod` asks "
   "for, the toolchain pinned in `tests/peers/versions.env` is fetched into the peer cache and "
   "builds it instead",
   kScripts, ""},
  {"TESSALINE_STACK_DIR", "", "a new `/tmp/tessaline-stack.XXXXXX`",
   "where `local-stack.sh` keeps its peers, instance and `logs/`", kScripts, ""},
  {"TESSALINE_BUILD_DIR", "build", "", "the build directory of `local-stack.sh`", kScripts, ""},
  {"TESSALINE_CLUSTER_PEERS", "", "unset",
   "a directory in which the clustered peers already run: `cluster-stack.sh` uses them instead of "
   "starting its own, and leaves them running",
   kScripts, ""},
  {"TESSALINE_CLOUD", "s3", "",
   "the store of the local stack's and a provisioned instance's cloud account: `s3` (versitygw), "
   "`gcs` (fake-gcs-server) or `azure` (Azurite)",
   kScripts, ""},
  {"TESSALINE_SAMPLE_MIB", "64", "", "size of the local stack's sample file", kScripts, ""},
  {"TESSALINE_SKIP_INSTALL", "", "unset",
   "`1` skips the package and peer installation in `local-stack.sh`", kScripts, ""},
  {"TESSALINE_LOG_LEVEL", "info", "", "the log level `provision.sh` stores for an instance",
   kScripts, ""},
  {"TESSALINE_INSTANCE", "", "random hex",
   "name of a provisioned instance (database `tessaline_<name>`, bucket and configuration root "
   "`tessaline-<name>`)",
   kScripts, ""},
  {"TESSALINE_JOBS", "", "number of cores", "build and test parallelism of `scripts/test.sh`",
   kScripts, ""},
  {"TESSALINE_FUZZ_SECONDS", "60", "", "how long `scripts/test.sh` runs each fuzz target",
   kScripts, ""},
  {"TESSALINE_FUZZ_BUILD", "build-fuzz", "",
   "the build directory of the fuzz targets (`tests/fuzz/run.sh`)", kScripts, ""},
};
// clang-format on

// The row of `name` (any of its names), or null.
inline const Setting* Find(std::string_view name) {
  // A linear scan in table order, so if a name stood in two rows the first would win and the
  // second could not be reached through here.
  for (const Setting& s : kSettings) {
    // A view that shrinks from the front as names are taken off it; the row itself is constant and
    // no text is copied.
    std::string_view rest = s.names;
    // A row whose list of names is empty is simply passed over, as the loop body is not entered.
    while (!rest.empty()) {
      std::size_t blank = rest.find(' ');
      // For the last or only name, find gives npos and substr(0, npos) is all that remains, so no
      // special case is needed. The comparison takes whole names and minds letter case: in "DB_URI
      // DB_USER DB_PASS", "DB_USER" matches on the second turn, while "DB_US", "db_user" and
      // "DB_URI DB_USER" match nothing. The pointer returned refers to the static table, so
      // callers may keep it and must not free it.
      if (rest.substr(0, blank) == name) return &s;
      // The npos test is what ends the loop. Without it, npos + 1 would wrap round to 0, substr(0)
      // would give back the same text, and a name that does not match would be compared for ever.
      // Otherwise the name and its blank are cut off: "WATCHDOG_USEC WATCHDOG_PID" becomes
      // "WATCHDOG_PID", then empty.
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
  }
  // Reached for an unknown name and also for an empty one, since the names in a row are parted by
  // exactly one blank and so no empty name ever arises. Callers have to test for null before using
  // the row.
  return nullptr;
}

// "`A`, `B`" for the names "A B"; with quote = false "A, B".
inline std::string NamesText(const Setting& s, bool quote) {
  // Starts empty, and that is also the sign that no name has been written yet, which decides on
  // the comma below.
  std::string out;
  std::string_view rest = s.names;
  // The same walk as in Find, so both agree on what counts as one name. Two blanks in a row would
  // show up here as an empty name between commas.
  while (!rest.empty()) {
    std::size_t blank = rest.find(' ');
    // The separator goes before every name but the first, so none trails at the end: three names
    // give two commas, "DB_URI, DB_USER, DB_PASS".
    if (!out.empty()) out += ", ";
    // Each name gets its own pair of backticks, with the comma outside them, so that Markdown
    // shows separate code words. The help text asks for the plain form, because there the marks
    // would be printed as they are and would count towards the column width.
    if (quote) out += '`';
    out += rest.substr(0, blank);
    if (quote) out += '`';
    // Moves past the name just written, with the same guard against npos as in Find; here a
    // missing guard would make the output grow without end.
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  }
  // An empty string only for a row without names.
  return out;
}

// Picks the default for the Markdown table in three steps, the first that applies winning.
// DATA_THREADS has its own wording and gives "unset (200 and 50)"; ZK_USER has only a value and
// gives "`orvuser`"; ZK_URI has neither and gives "none". The help text does not go through here
// but prints the plain value.
inline std::string DefaultText(const Setting& s) {
  // Returned as it is, with no quotes added, because this text is Markdown already: a row that
  // wants part of it shown as code writes the backticks itself, as the TESSALINE_PEERS_GO row
  // does.
  if (!s.defaultText.empty()) return std::string(s.defaultText);
  // Must come before the quoting below, which would turn an empty value into a bare pair of
  // backticks.
  if (s.defaultValue.empty()) return "none";
  // The value is not escaped, so a default containing a backtick would end the code span early;
  // such a row has to supply its own Markdown text.
  return "`" + std::string(s.defaultValue) + "`";
}

// The README's configuration table: a header and one row per setting, each
// line ending in a newline.
inline std::string MarkdownTable() {
  // The second line is the separator that makes Markdown read the first as a header. Its three
  // columns must match the three cells written for each row below.
  std::string out = "| Variable | Default | Meaning |\n|---|---|---|\n";
  for (const Setting& s : kSettings) {
    // The cells are joined without escaping, so a text in a row must hold neither a vertical bar,
    // which would open a fourth cell, nor a newline, which would end the row. The rows come out in
    // table order, so moving a row in the table also changes this text.
    out += "| " + NamesText(s, true) + " | " + DefaultText(s) + " | " + std::string(s.meaning) +
           " |\n";
  }
  // Ends in the newline of its last row; a comparison with a stored copy has to allow for it.
  return out;
}

// The settings that matter to `reader`, one per line for --help:
// "  NAME  brief (default: value)".
inline std::string HelpText(unsigned reader) {
  // Works in two passes, as the column width has to be known before the first line is written. For
  // kAgent the rows are DATA_URL (8 characters) and TOKEN (5), so the width is 8 and the phrases
  // start in the same column, after 2 + 8 + 2 characters.
  std::string out;
  // Stays 0 when no row matches; the second loop then writes nothing and the result is empty.
  std::size_t width = 0;
  for (const Setting& s : kSettings) {
    // Any shared bit is enough, so a combined mask such as kService | kAdmin lists the rows of
    // either reader, each once. This condition and the skip in the second loop must select the
    // same rows.
    if ((s.readers & reader) != 0 && !s.brief.empty()) {
      // Measures the unquoted, comma-joined form, the very text printed below: the three database
      // names count as 24 characters, two more than in the table, where single blanks part them.
      width = std::max(width, NamesText(s, false).size());
    }
  }
  for (const Setting& s : kSettings) {
    // The exact opposite of the condition in the first loop. If it let through a row that was not
    // measured, the padding below could go wrong.
    if ((s.readers & reader) == 0 || s.brief.empty()) continue;
    std::string names = NamesText(s, false);
    // The subtraction is unsigned and cannot wrap, because the width is the largest size among
    // these same rows. The added 2 keeps a gap even after the longest name: with width 8, TOKEN is
    // followed by 8 - 5 + 2 = 5 blanks and DATA_URL by 2.
    out += "  " + names + std::string(width - names.size() + 2, ' ') + std::string(s.brief);
    // Uses the plain value, not the Markdown wording, so the two documents can differ:
    // TESSALINE_MAX_CONNECTIONS shows "(default: 500)" here and "twice the two pools' workers
    // (500)" in the table. DATA_THREADS has only the Markdown wording and so shows no default here
    // at all.
    if (!s.defaultValue.empty()) out += " (default: " + std::string(s.defaultValue) + ")";
    out += '\n';
  }
  // Each line, the last included, ends in a newline, so a caller can append further text directly.
  return out;
}

}  // namespace tessaline::platform::settings
