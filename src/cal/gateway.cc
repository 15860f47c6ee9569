// The gateway update: points the service's sidecar at a new gateway by
// running its restart script and then rewriting the gateway line of the
// configuration file.

#include <fcntl.h>
#include <signal.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "src/cal/cal.h"
#include "src/platform/error_codes.h"
#include "src/platform/file_text.h"
#include "src/platform/log.h"

extern char** environ;

namespace tessaline::cal {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::ErrorT;
using platform::Result;
using platform::Status;

constexpr std::string_view kGatewayKey = "SCALE_GATEWAY_SERVER=";
constexpr std::string_view kLocalAddrKey = "LOCAL_ADDR=";

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The address of a LOCAL_ADDR line: the text between the first '=' and the
// next '=' (or the line end).
std::string LocalAddress(const std::string& line) {
  std::size_t first = line.find('=');
  std::size_t next = line.find('=', first + 1);
  return line.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1);
}

// The position of the first control character (below 0x20, or DEL) in `uri`,
// or npos. The URI becomes a line of the sidecar's configuration: a line feed
// in it would add lines of the caller's choosing.
std::size_t FirstControlCharacter(std::string_view uri) {
  for (std::size_t i = 0; i < uri.size(); ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    if (c < 0x20 || c == 0x7f) return i;
  }
  return std::string_view::npos;
}

// The child's signal state. The service blocks SIGINT and SIGTERM in every
// thread and takes them with a sigwait watcher; a child would inherit that
// mask and could then not be stopped. It starts with an empty mask and the
// default action for the signals a service commonly blocks or ignores.
struct SpawnSignals {
  posix_spawnattr_t attr;
  SpawnSignals() {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSignals() { posix_spawnattr_destroy(&attr); }
  SpawnSignals(const SpawnSignals&) = delete;
  SpawnSignals& operator=(const SpawnSignals&) = delete;
};

// Runs `argv` (no shell interprets the values), waits, and returns its
// standard error. A failed start or a non-zero exit is an error whose text
// says which, with the captured standard error beside it.
struct RunResult {
  Status status;
  std::string stderrText;
};

RunResult Run(const std::vector<std::string>& args) {
  RunResult r;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    r.status = ErrorT::Plain(fmt::format("pipe: {}", std::strerror(errno)));
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  SpawnSignals signals;
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, &signals.attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    r.status = ErrorT::Plain(fmt::format("exec: \"{}\": {}", args[0], std::strerror(rc)));
    return r;
  }
  char chunk[4096];
  ssize_t n = 0;
  while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) r.stderrText.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
    r.status = ErrorT::Plain(fmt::format("exit status {}", WEXITSTATUS(wstatus)));
  } else if (WIFSIGNALED(wstatus)) {
    r.status = ErrorT::Plain(fmt::format("signal: {}", strsignal(WTERMSIG(wstatus))));
  }
  return r;
}

}  // namespace

Status ProcessGatewayInfo(const std::string& uri, const GatewayPaths& paths) {
  if (std::size_t at = FirstControlCharacter(uri); at != std::string::npos) {
    ErrorT err = platform::New(
        codes::ErrInputError, "Invalid gateway URI",
        ErrorT::Plain(fmt::format("control character at offset {} of the gateway URI", at)));
    clog::LogFields(clog::mod::kDcal, clog::op::kRead, err).Errorf("Invalid gateway URI");
    return err;
  }
  Result<std::string> text = platform::ReadFileText(paths.configFile);
  if (!text.ok()) {
    clog::LogFields(clog::mod::kDcal, clog::op::kRead, text.error())
        .Errorf("Error reading the file {} {}", paths.configFile, text.error().Error());
    return text.error();
  }

  std::vector<std::string> lines = SplitLines(*text);
  std::string localAddr;
  for (std::string& line : lines) {
    if (line.find(kGatewayKey) != std::string::npos) line = std::string(kGatewayKey) + uri;
    if (line.find(kLocalAddrKey) != std::string::npos) localAddr = LocalAddress(line);
  }

  RunResult run = Run({"sh", paths.restartScript, uri, "data-" + localAddr});
  if (!run.status.ok()) {
    ErrorT err = platform::New(codes::ErrInternalError, run.stderrText, run.status.error());
    clog::LogFields(clog::mod::kDcal, clog::op::kInit, err)
        .Errorf("Failed to restart consul agent: {}", err.Error());
    return err;
  }

  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  int fd = ::open(paths.configFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written =
      fd >= 0 && ::write(fd, joined.data(), joined.size()) == static_cast<ssize_t>(joined.size());
  int writeErrno = errno;
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    ErrorT err =
        ErrorT::Plain(fmt::format("write {}: {}", paths.configFile, std::strerror(writeErrno)));
    clog::LogFields(clog::mod::kDcal, clog::op::kExecute, err)
        .Errorf("Error writing gateway info in file {} {}", paths.configFile, err.Error());
    return err;
  }
  return platform::Ok();
}

}  // namespace tessaline::cal
