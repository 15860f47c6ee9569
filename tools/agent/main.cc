// tessaline-agent: what a file-server agent does with the data service, from
// the command line. `put` cuts a file into chunks and uploads them, writing a
// manifest; `get` downloads a manifest's chunks, checks them and puts the
// file together again; `rm` lets the chunks go, by use count or at once;
// `verify` checks a file or the stored chunks against a manifest.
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
// flags may stand before or after the command. What is printed, for people
// or with --json for programs, is output.h's. The exit status tells a script
// what happened (exit_status.h): 0 done, 1 failed, 2 usage, 3 token refused,
// 4 not found, 5 service busy or unavailable, 130 interrupted. --help and
// --version answer on standard output with exit status 0.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "src/platform/env.h"
#include "src/providers/http/proxy_env.h"
#include "tools/agent/cli.h"
#include "tools/agent/exit_status.h"
#include "tools/agent/interrupt.h"
#include "tools/agent/output.h"
#include "tools/agent/partial_manifest.h"
#include "tools/agent/transfer.h"

namespace {

namespace agent = tessaline::agent;
using agent::CommandLine;
using agent::Exit;
using agent::Manifest;
using agent::Summary;
using agent::Verb;
using tessaline::platform::ErrorT;
using tessaline::platform::Result;

// How long requests in flight may still take after the first signal.
constexpr std::chrono::milliseconds kInterruptGrace{3000};

// How the interrupt note is printed: set once in main, before the watcher
// starts.
agent::OutputMode interruptNoteMode;

void NoteInterrupt(int signal) {
  if (interruptNoteMode.verbosity == agent::Verbosity::kQuiet) return;
  const std::string text = std::string("interrupted (") +
                           (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                           "): stopping; a second signal ends at once";
  const std::string line = (interruptNoteMode.json ? agent::JsonLine("note", text) : text) + "\n";
  // On the watcher thread: one write, not through the locked output.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

const char* CommandName(Verb verb) {
  switch (verb) {
    case Verb::kPut:
      return "put";
    case Verb::kGet:
      return "get";
    case Verb::kRm:
      return "rm";
    case Verb::kVerify:
      return "verify";
  }
  return "";
}

// The manifest of get, rm and verify; rm also takes the partial manifest of
// an interrupted put, to let its chunks go.
Result<Manifest> ReadManifestFor(const CommandLine& c) {
  if (agent::IsPartialManifest(c.manifestPath)) {
    if (c.verb != Verb::kRm) {
      return ErrorT::Plain(c.manifestPath +
                           ": a partial manifest: finish it with put --resume first");
    }
    auto p = agent::ReadPartialManifest(c.manifestPath);
    if (!p.ok()) return p.error();
    return p->manifest;
  }
  return agent::ReadManifestFile(c.manifestPath);
}

// The address, the token and the limits of the command line; a usage error
// when the service is needed and not named.
Result<agent::TransferOptions> Options(const CommandLine& c) {
  agent::TransferOptions o;
  o.client.baseUrl = c.url.empty() ? tessaline::platform::GetEnv("DATA_URL") : c.url;
  o.client.proxy = tessaline::providers::http::ProxyEnv::FromEnvironment();
  if (!c.tokenFile.empty()) {
    std::ifstream in(c.tokenFile);
    if (!in) return ErrorT::Plain(c.tokenFile + ": cannot read");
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
    return agent::Failure(Exit::kUsage, "no service address: give --url or set DATA_URL");
  }
  if (needsService && o.client.token.empty()) {
    return agent::Failure(Exit::kUsage, "no access token: give --token-file or set TOKEN");
  }
  o.client.requestTimeout = std::chrono::milliseconds(static_cast<long>(c.timeoutSeconds * 1000));
  o.client.connectTimeout =
      std::chrono::milliseconds(static_cast<long>(c.connectTimeoutSeconds * 1000));
  if (c.bwlimit != 0) o.limiter = std::make_shared<agent::RateLimiter>(c.bwlimit);
  o.concurrency = c.concurrency;
  o.retries = c.retries;
  return o;
}

// Runs the command; `what` names it for the summary line.
Result<Summary> Run(const CommandLine& c, const agent::TransferOptions& o, std::string& what,
                    bool& movesBytes) {
  if (c.verb == Verb::kPut) {
    what = "put " + c.put.path + (c.put.tierSet ? " to tier " + std::to_string(c.put.tierId) : "");
    return agent::PutFile(o, c.put);
  }
  auto manifest = ReadManifestFor(c);
  if (!manifest.ok()) return manifest.error();
  switch (c.verb) {
    case Verb::kGet:
      what = "get " + c.outPath + " from tier " + std::to_string(manifest->tierId);
      return agent::GetFile(o, *manifest, c.outPath);
    case Verb::kVerify:
      what = "verify " + (c.filePath.empty() ? "the stored chunks" : c.filePath) + " against " +
             c.manifestPath;
      return c.filePath.empty() ? agent::VerifyChunks(o, *manifest)
                                : agent::VerifyFile(o, *manifest, c.filePath);
    default: {
      what = std::string(c.now ? "rm --now " : "rm ") + c.manifestPath;
      movesBytes = false;
      auto removed = agent::RemoveFile(o, *manifest, c.now);
      // A partial manifest whose chunks are gone names nothing any more, and
      // would stop the next put of the file.
      if (removed.ok() && agent::IsPartialManifest(c.manifestPath)) {
        ::unlink(c.manifestPath.c_str());
        o.note("removed " + c.manifestPath + ": its chunks are let go");
      }
      return removed;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine c;
  if (auto status = agent::ParseCommandLine(argc, argv, c)) return *status;
  const agent::OutputMode mode{c.quiet     ? agent::Verbosity::kQuiet
                               : c.verbose ? agent::Verbosity::kVerbose
                                           : agent::Verbosity::kNormal,
                               c.json};
  agent::Output out(mode);
  interruptNoteMode = mode;
  // Before any other thread starts. Uploads and count-downs in flight get a
  // moment to be answered, so that what the service did is recorded; a
  // download in flight is worth nothing once stopped.
  const agent::RunContexts run = agent::NewRunContexts();
  const bool reads = c.verb == Verb::kGet || c.verb == Verb::kVerify;
  agent::WatchInterrupts(run, reads ? std::chrono::milliseconds(0) : kInterruptGrace,
                         NoteInterrupt);

  const char* command = CommandName(c.verb);
  auto options = Options(c);
  if (!options.ok()) {
    const int status = static_cast<int>(agent::ExitOf(options.error()));
    out.Error(options.error().Message());
    out.Finished(command, "", nullptr, 0, status, options.error().Message(), false);
    return status;
  }
  agent::TransferOptions& o = *options;
  o.client.ctx = run.requests;
  o.stop = run.stop;
  o.note = [&out](const std::string& line) { out.Note(line); };
  o.error = [&out](const std::string& line) { out.Error(line); };
  o.verbose = out.Verbose();
  o.progress = !c.noProgress && out.ProgressAllowed() && ::isatty(STDERR_FILENO) == 1;

  std::string what;
  bool movesBytes = true;
  Result<Summary> done = Run(c, o, what, movesBytes);
  if (done.ok()) {
    out.Finished(command, what, &*done, *o.retried, 0, "", movesBytes);
    return 0;
  }
  const std::string text =
      what.empty() ? done.error().Message() : what + ": " + done.error().Message();
  // Whatever failed after the signal failed because of it.
  const int status = run.stop.Done() ? static_cast<int>(Exit::kInterrupted)
                                     : static_cast<int>(agent::ExitOf(done.error()));
  out.Error(text);
  out.Finished(command, what, nullptr, *o.retried, status, text, movesBytes);
  return status;
}
