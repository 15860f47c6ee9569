// tessaline-agent: what a file-server agent does with the data service, from
// the command line. `put` cuts a file into chunks and uploads them, writing a
// manifest; `get` downloads a manifest's chunks, checks them and puts the
// file together again; `rm` lets the chunks go, by use count or at once.
//
//   tessaline-agent put FILE --tier N [--manifest M]
//   tessaline-agent put FILE --resume M.partial
//   tessaline-agent put - --tier N --manifest M      (standard input)
//   tessaline-agent get MANIFEST OUT
//   tessaline-agent rm [--now] MANIFEST
//   tessaline-agent verify MANIFEST [FILE]
//
// The service's address comes from --url or DATA_URL, the access token from
// --token-file, --token or TOKEN; the token is never printed. The shared
// flags may stand before or after the command. The summary
// line goes to standard output, notes and errors to standard error. The exit
// status tells a script what happened (exit_status.h): 0 done, 1 failed,
// 2 usage, 3 token refused, 4 not found, 5 service busy or unavailable.
// --help and --version answer on standard output with exit status 0.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "src/platform/env.h"
#include "src/providers/http/proxy_env.h"
#include "tools/agent/cli.h"
#include "tools/agent/exit_status.h"
#include "tools/agent/interrupt.h"
#include "tools/agent/partial_manifest.h"
#include "tools/agent/transfer.h"

namespace {

using tessaline::agent::CommandLine;
using tessaline::agent::Exit;
using tessaline::agent::Manifest;
using tessaline::agent::Summary;
using tessaline::agent::Verb;

int Failed(const std::string& text, Exit status = Exit::kFailed) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return static_cast<int>(status);
}

int Failed(const std::string& what, const tessaline::platform::ErrorT& e) {
  return Failed(what.empty() ? e.Message() : what + ": " + e.Message(),
                tessaline::agent::ExitOf(e));
}

// How long requests in flight may still take after the first signal.
constexpr std::chrono::milliseconds kInterruptGrace{3000};

void NoteInterrupt(int signal) {
  // On the watcher thread: one write, which no lock of another thread holds.
  const char* text = signal == SIGINT
                         ? "interrupted (SIGINT): stopping; a second signal ends at once\n"
                         : "interrupted (SIGTERM): stopping; a second signal ends at once\n";
  (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

// The manifest of get and rm; rm also takes the partial manifest of an
// interrupted put, to let its chunks go.
tessaline::platform::Result<Manifest> ReadManifestFor(const CommandLine& c) {
  if (tessaline::agent::IsPartialManifest(c.manifestPath)) {
    if (c.verb != Verb::kRm) {
      return tessaline::platform::ErrorT::Plain(
          c.manifestPath + ": a partial manifest: finish it with put --resume first");
    }
    auto p = tessaline::agent::ReadPartialManifest(c.manifestPath);
    if (!p.ok()) return p.error();
    return p->manifest;
  }
  return tessaline::agent::ReadManifestFile(c.manifestPath);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine c;
  if (auto status = tessaline::agent::ParseCommandLine(argc, argv, c)) return *status;
  // Before any other thread starts. Uploads and count-downs in flight get a
  // moment to be answered, so that what the service did is recorded; a
  // download in flight is worth nothing once stopped.
  const tessaline::agent::RunContexts run = tessaline::agent::NewRunContexts();
  tessaline::agent::WatchInterrupts(run,
                                    c.verb == Verb::kGet || c.verb == Verb::kVerify
                                        ? std::chrono::milliseconds(0)
                                        : kInterruptGrace,
                                    NoteInterrupt);

  tessaline::agent::TransferOptions o;
  o.client.baseUrl = c.url.empty() ? tessaline::platform::GetEnv("DATA_URL") : c.url;
  o.client.proxy = tessaline::providers::http::ProxyEnv::FromEnvironment();
  o.client.ctx = run.requests;
  o.stop = run.stop;
  if (!c.tokenFile.empty()) {
    std::ifstream in(c.tokenFile);
    if (!in) return Failed(c.tokenFile + ": cannot read");
    std::getline(in, o.client.token);
  } else {
    o.client.token = c.token.empty() ? tessaline::platform::GetEnv("TOKEN") : c.token;
  }
  while (!o.client.token.empty() &&
         (o.client.token.back() == '\r' || o.client.token.back() == '\n')) {
    o.client.token.pop_back();
  }
  // Checking a local file asks nothing of the service.
  const bool needsService = !(c.verb == Verb::kVerify && !c.filePath.empty());
  if (needsService && o.client.baseUrl.empty()) {
    return Failed("no service address: give --url or set DATA_URL", Exit::kUsage);
  }
  if (needsService && o.client.token.empty()) {
    return Failed("no access token: give --token-file or set TOKEN", Exit::kUsage);
  }
  o.client.requestTimeout = std::chrono::milliseconds(static_cast<long>(c.timeoutSeconds * 1000));
  o.client.connectTimeout =
      std::chrono::milliseconds(static_cast<long>(c.connectTimeoutSeconds * 1000));
  if (c.bwlimit != 0) o.limiter = std::make_shared<tessaline::agent::RateLimiter>(c.bwlimit);
  o.concurrency = c.concurrency;
  o.retries = c.retries;
  o.progress = !c.noProgress && ::isatty(STDERR_FILENO) == 1;

  tessaline::platform::Result<Summary> done = tessaline::platform::ErrorT::Plain("no command");
  std::string what;
  bool movesBytes = true;
  if (c.verb == Verb::kPut) {
    what = "put " + c.put.path + " to tier " + std::to_string(c.put.tierId);
    done = tessaline::agent::PutFile(o, c.put);
  } else {
    auto manifest = ReadManifestFor(c);
    if (!manifest.ok()) return Failed("", manifest.error());
    if (c.verb == Verb::kGet) {
      what = "get " + c.outPath + " from tier " + std::to_string(manifest->tierId);
      done = tessaline::agent::GetFile(o, *manifest, c.outPath);
    } else if (c.verb == Verb::kVerify) {
      what = "verify " + (c.filePath.empty() ? "the stored chunks" : c.filePath) + " against " +
             c.manifestPath;
      done = c.filePath.empty() ? tessaline::agent::VerifyChunks(o, *manifest)
                                : tessaline::agent::VerifyFile(o, *manifest, c.filePath);
    } else {
      what = std::string(c.now ? "rm --now " : "rm ") + c.manifestPath;
      movesBytes = false;
      done = tessaline::agent::RemoveFile(o, *manifest, c.now);
    }
  }
  if (!done.ok()) {
    const int status = Failed(what, done.error());
    // Whatever failed after the signal failed because of it.
    return run.stop.Done() ? static_cast<int>(Exit::kInterrupted) : status;
  }
  std::printf("%s\n", tessaline::agent::SummaryLine(what, *done, movesBytes).c_str());
  return 0;
}
