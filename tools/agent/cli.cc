#include "tools/agent/cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "src/platform/settings_catalog.h"
#include "tools/agent/chunking.h"
#include "tools/agent/exit_status.h"
#include "tools/agent/partial_manifest.h"
#include "tools/agent/rate_limit.h"

#ifndef TESSALINE_VERSION
#define TESSALINE_VERSION "0"
#endif

namespace tessaline::agent {

namespace {

void AddSharedFlags(CLI::App& app, CommandLine& c) {
  app.add_option("--url", c.url, "Service address, e.g. http://127.0.0.1:8080 (default: DATA_URL)");
  app.add_option("--token", c.token,
                 "Access token (default: TOKEN); prefer --token-file or TOKEN, a command line "
                 "is visible to other users of the host");
  app.add_option("--token-file", c.tokenFile, "File whose first line is the access token");
  app.add_option("--concurrency", c.concurrency, "Chunks in flight")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  app.add_option("--retries", c.retries, "Retries of a failed chunk request")
      ->check(CLI::Range(0, 100))
      ->capture_default_str();
  app.add_flag("--no-progress", c.noProgress, "Never draw a progress bar");
  CLI::Option* quiet = app.add_flag("-q,--quiet", c.quiet, "Print errors only");
  app.add_flag("-v,--verbose", c.verbose, "Also note every chunk stored, fetched or counted down")
      ->excludes(quiet);
  app.add_flag("--json", c.json,
               "Print one JSON object per finished command on standard output (command, result, "
               "exit, bytes, chunks, seconds, retries, error) and notes and errors as JSON lines "
               "({\"note\": ...}, {\"error\": ...}) on standard error; no progress bar");
  app.add_option("--timeout", c.timeoutSeconds,
                 "Seconds one chunk request may take, its answer included")
      ->check(CLI::Range(0.1, 86400.0))
      ->capture_default_str();
  app.add_option("--connect-timeout", c.connectTimeoutSeconds,
                 "Seconds making a connection may take")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  app.add_option_function<std::string>(
         "--bwlimit",
         [&c](const std::string& text) {
           auto rate = ParseRate(text);
           if (!rate.ok()) throw CLI::ValidationError("--bwlimit", rate.error().Message());
           c.bwlimit = *rate;
         },
         "Cap on the bytes per second of all chunks together, e.g. 500K, 10M (powers of "
         "1024; kept chunk by chunk); 0: none")
      ->type_name("RATE");
}

std::string DefaultManifest(const PutArgs& put) {
  const std::string& r = put.resumePath;
  if (r.empty()) return put.path + ".manifest.json";
  if (r.size() > kPartialSuffix.size() && r.ends_with(kPartialSuffix)) {
    return r.substr(0, r.size() - kPartialSuffix.size());
  }
  return r + ".manifest.json";
}

}  // namespace

std::optional<int> ParseCommandLine(int argc, const char* const* argv, CommandLine& c) {
  CLI::App app{"Agent of the Tessaline Data Service: chunked upload, download and deletion",
               "tessaline-agent"};
  app.require_subcommand(1);
  // The shared flags are the main program's; a command hands the ones it
  // does not know up to it, so they may follow the command's own arguments.
  app.fallthrough();
  app.set_version_flag("--version", std::string("tessaline-agent ") + TESSALINE_VERSION,
                       "Print the program's version and exit");
  app.footer(
      "The shared options may stand before or after the command.\n\nSettings (environment):\n" +
      platform::settings::HelpText(platform::settings::kAgent) +
      "The options take precedence over the environment.\n\n" + ExitStatusHelp());
  AddSharedFlags(app, c);

  long tier = -1;
  CLI::App* putCmd = app.add_subcommand(
      "put", "Upload a file; write its manifest, with the file's size and SHA-256");
  putCmd
      ->add_option("file", c.put.path,
                   "File to upload; - reads standard input to its end (give --manifest)")
      ->required();
  putCmd->add_option("--tier", tier, "Tier id (required unless --resume)")
      ->check(CLI::Range(0L, 4294967295L));
  putCmd->add_option("--manifest", c.put.manifestPath,
                     "Manifest to write (default: FILE.manifest.json; with --resume, PARTIAL "
                     "without its .partial). While uploading, MANIFEST.partial names the chunks "
                     "stored so far");
  putCmd->add_option("--resume", c.put.resumePath,
                     "Finish the interrupted put that left the partial manifest PARTIAL: upload "
                     "only the chunks it lacks, to its tier, with its run id and chunk size, after "
                     "checking the file's bytes against the chunks stored");
  putCmd->add_option("--run-id", c.put.runId, "Run id of the upload (default: a random one)");
  putCmd->add_option("--chunk-size", c.put.chunkSize, "Chunk size in bytes")
      ->check(CLI::Range(std::uint64_t{1}, kMaxChunkSize))
      ->capture_default_str();

  CLI::App* getCmd = app.add_subcommand(
      "get",
      "Download a manifest's file. The chunks go into OUT.part, with a record of those held in "
      "OUT.part.chunks; an interrupted get keeps both, and the same get again fetches only what "
      "is missing, checking every chunk it kept. The whole file is checked against the "
      "manifest's SHA-256 before it is renamed to OUT");
  getCmd->add_option("manifest", c.manifestPath, "Manifest")->required();
  getCmd->add_option("out", c.outPath, "File to write")->required();

  CLI::App* rmCmd = app.add_subcommand(
      "rm",
      "Delete a manifest's chunks. A count-down whose outcome is unknown (answer lost, 429, "
      "5xx) is never repeated: its chunks are listed as in doubt, exit status 1, the manifest "
      "is left as it was");
  rmCmd
      ->add_option("manifest", c.manifestPath,
                   "Manifest, or the partial manifest of an interrupted put (removed once its "
                   "chunks are let go)")
      ->required();
  rmCmd->add_flag("--now", c.now,
                  "Delete at once instead of counting use down (safe to repeat: retried)");

  CLI::App* verifyCmd = app.add_subcommand(
      "verify",
      "Check FILE against a manifest (its size, each chunk's MD5, the SHA-256 of the whole "
      "file), naming the chunks that differ; without FILE, download every chunk and check it "
      "as get does, writing nothing");
  verifyCmd->add_option("manifest", c.manifestPath, "Manifest")->required();
  verifyCmd->add_option("file", c.filePath, "Local file to check");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (putCmd->parsed()) {
    c.verb = Verb::kPut;
    c.put.tierSet = tier >= 0;
    if (!c.put.tierSet && c.put.resumePath.empty()) {
      std::fprintf(stderr,
                   "--tier is required (unless --resume)\nRun with --help for more information.\n");
      return 2;
    }
    c.put.tierId = c.put.tierSet ? static_cast<std::uint32_t>(tier) : 0;
    if (c.put.manifestPath.empty() && c.put.path == "-" && c.put.resumePath.empty()) {
      std::fprintf(stderr, "put -: give --manifest\nRun with --help for more information.\n");
      return 2;
    }
    if (c.put.manifestPath.empty()) c.put.manifestPath = DefaultManifest(c.put);
  } else {
    c.verb = getCmd->parsed() ? Verb::kGet : rmCmd->parsed() ? Verb::kRm : Verb::kVerify;
  }
  return std::nullopt;
}

}  // namespace tessaline::agent
