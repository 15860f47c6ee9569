// tessaline-agent: what a file-server agent does with the data service, from
// the command line. `put` cuts a file into chunks and uploads them, writing a
// manifest; `get` downloads a manifest's chunks, checks them and puts the
// file together again; `rm` lets the chunks go, by use count or at once.
//
//   tessaline-agent put FILE --tier N [--manifest M]
//   tessaline-agent get MANIFEST OUT
//   tessaline-agent rm [--now] MANIFEST
//
// The service's address comes from --url or DATA_URL, the access token from
// --token-file, --token or TOKEN; the token is never printed. The summary
// line goes to standard output, notes and errors to standard error. Exit
// status 0 when everything succeeded, 1 on any failure, 2 on a usage error.
// --help and --version answer on standard output with exit status 0.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "src/platform/env.h"
#include "src/platform/settings_catalog.h"
#include "src/providers/http/proxy_env.h"
#include "tools/agent/chunking.h"
#include "tools/agent/transfer.h"

namespace {

using tessaline::agent::Manifest;
using tessaline::agent::Summary;

int Failed(const std::string& text) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return 1;
}

struct Common {
  std::string url;
  std::string token;
  std::string tokenFile;
  int concurrency = 8;
  int retries = 3;
  bool noProgress = false;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Agent of the Tessaline Data Service: chunked upload, download and deletion",
               "tessaline-agent"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("tessaline-agent ") + TESSALINE_VERSION,
                       "Print the program's version and exit");
  app.footer("Settings (environment):\n" +
             tessaline::platform::settings::HelpText(tessaline::platform::settings::kAgent) +
             "The options take precedence over the environment.\n\n"
             "Exit status: 0 done, 1 a failure (of the service, the network or a file),\n"
             "2 a usage error (the command line does not parse).\n");
  Common common;
  app.add_option("--url", common.url,
                 "Service address, e.g. http://127.0.0.1:8080 (default: DATA_URL)");
  app.add_option("--token", common.token,
                 "Access token (default: TOKEN); prefer --token-file or TOKEN, a command line "
                 "is visible to other users of the host");
  app.add_option("--token-file", common.tokenFile, "File whose first line is the access token");
  app.add_option("--concurrency", common.concurrency, "Chunks in flight")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  app.add_option("--retries", common.retries, "Retries of a failed chunk request")
      ->check(CLI::Range(0, 100))
      ->capture_default_str();
  app.add_flag("--no-progress", common.noProgress, "Never draw a progress bar");

  tessaline::agent::PutArgs put;
  int tier = -1;
  CLI::App* putCmd = app.add_subcommand("put", "Upload a file; write its manifest");
  putCmd->add_option("file", put.path, "File to upload")->required();
  putCmd->add_option("--tier", tier, "Tier id")->required()->check(CLI::Range(0L, 4294967295L));
  putCmd->add_option("--manifest", put.manifestPath,
                     "Manifest to write (default: FILE.manifest.json)");
  putCmd->add_option("--run-id", put.runId, "Run id of the upload (default: a random one)");
  putCmd->add_option("--chunk-size", put.chunkSize, "Chunk size in bytes")
      ->check(CLI::Range(std::uint64_t{1}, tessaline::agent::kMaxChunkSize))
      ->capture_default_str();

  std::string manifestPath, outPath;
  CLI::App* getCmd = app.add_subcommand("get", "Download a manifest's file");
  getCmd->add_option("manifest", manifestPath, "Manifest")->required();
  getCmd->add_option("out", outPath, "File to write")->required();

  bool now = false;
  CLI::App* rmCmd = app.add_subcommand("rm", "Delete a manifest's chunks");
  rmCmd->add_option("manifest", manifestPath, "Manifest")->required();
  rmCmd->add_flag("--now", now, "Delete at once instead of counting use down");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  tessaline::agent::TransferOptions o;
  o.client.baseUrl = common.url.empty() ? tessaline::platform::GetEnv("DATA_URL") : common.url;
  o.client.proxy = tessaline::providers::http::ProxyEnv::FromEnvironment();
  if (!common.tokenFile.empty()) {
    std::ifstream in(common.tokenFile);
    if (!in) return Failed(common.tokenFile + ": cannot read");
    std::getline(in, o.client.token);
  } else {
    o.client.token = common.token.empty() ? tessaline::platform::GetEnv("TOKEN") : common.token;
  }
  while (!o.client.token.empty() &&
         (o.client.token.back() == '\r' || o.client.token.back() == '\n')) {
    o.client.token.pop_back();
  }
  if (o.client.baseUrl.empty()) return Failed("no service address: give --url or set DATA_URL");
  if (o.client.token.empty()) return Failed("no access token: give --token-file or set TOKEN");
  o.concurrency = common.concurrency;
  o.retries = common.retries;
  o.progress = !common.noProgress && ::isatty(STDERR_FILENO) == 1;

  tessaline::platform::Result<Summary> done = tessaline::platform::ErrorT::Plain("no command");
  std::string what;
  bool movesBytes = true;
  if (putCmd->parsed()) {
    put.tierId = static_cast<std::uint32_t>(tier);
    if (put.manifestPath.empty()) put.manifestPath = put.path + ".manifest.json";
    what = "put " + put.path + " to tier " + std::to_string(put.tierId);
    done = tessaline::agent::PutFile(o, put);
  } else {
    auto manifest = tessaline::agent::ReadManifestFile(manifestPath);
    if (!manifest.ok()) return Failed(manifest.error().Error());
    if (getCmd->parsed()) {
      what = "get " + outPath + " from tier " + std::to_string(manifest->tierId);
      done = tessaline::agent::GetFile(o, *manifest, outPath);
    } else {
      what = std::string(now ? "rm --now " : "rm ") + manifestPath;
      movesBytes = false;
      done = tessaline::agent::RemoveFile(o, *manifest, now);
    }
  }
  if (!done.ok()) return Failed(what + ": " + done.error().Error());
  std::printf("%s\n", tessaline::agent::SummaryLine(what, *done, movesBytes).c_str());
  return 0;
}
