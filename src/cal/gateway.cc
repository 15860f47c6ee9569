// The gateway update: points the service's sidecar at a new gateway by
// running its restart script and then rewriting the gateway line of the
// configuration file. The route that calls it carries no token, the file may
// be read by the sidecar as shell and the script is a shell script, so what
// the caller sends is held to the plain form of a gateway address before it
// reaches either, and the script sees none of the service's secrets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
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

// ---- what a gateway address may hold ----
//
// Only the characters a host name, an address, a port and a path need, none
// of which a shell gives a meaning to: no control character (a line feed
// would add lines to the file), blank, quote, "$", "`", ";", "|", "&", "(",
// "<", ">", "*", "[", "~", backslash or "="; no "%" (a sidecar that decodes
// the path would bring the others back), no "@" (userinfo that could pass
// for a host), no "?" or "#" (the gateway is a host, not a resource),
// nothing beyond ASCII.

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiAlnum(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool IsHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A decimal 0-255 without a leading zero (inet_aton would read "010" as
// octal, and other readers as decimal).
bool IsOctet(std::string_view s) {
  if (s.empty() || s.size() > 3 || !std::all_of(s.begin(), s.end(), IsAsciiDigit)) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  return std::stoi(std::string(s)) <= 255;
}

// Four dotted octets.
bool IsIPv4(std::string_view s) {
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = s.find('.');
    if ((i < 3) != (dot != std::string_view::npos)) return false;
    if (!IsOctet(s.substr(0, dot))) return false;
    s = i < 3 ? s.substr(dot + 1) : std::string_view();
  }
  return true;
}

// An IPv6 address as inet_pton reads it, in hexadecimal digits, ":" and the
// dots of an embedded IPv4 tail; no zone ("%eth0").
bool IsIPv6(std::string_view s) {
  if (s.empty() || s.size() > INET6_ADDRSTRLEN) return false;
  if (!std::all_of(s.begin(), s.end(),
                   [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; }))
    return false;
  in6_addr addr{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

// A host name (labels of letters, digits and inner hyphens, at most 63 each
// and 253 in all, no trailing dot) or a dotted IPv4 address. A name whose
// last label is all digits is read as an address and must be one: "1.2.3.999"
// or "2130706433" are not host names.
bool IsHostNameOrIPv4(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::string_view last;
  for (std::string_view rest = s; true;) {
    std::size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    if (!std::all_of(label.begin(), label.end(),
                     [](char c) { return IsAsciiAlnum(c) || c == '-'; }))
      return false;
    last = label;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (std::all_of(last.begin(), last.end(), IsAsciiDigit)) return IsIPv4(s);
  return true;
}

// A decimal port 1-65535 without a leading zero.
bool IsPort(std::string_view s) {
  if (s.empty() || s.size() > 5 || s[0] == '0') return false;
  if (!std::all_of(s.begin(), s.end(), IsAsciiDigit)) return false;
  return std::stoi(std::string(s)) <= 65535;
}

// Empty, or "/" followed by letters, digits and "-._/".
bool IsPath(std::string_view s) {
  if (s.empty()) return true;
  return s[0] == '/' && std::all_of(s.begin(), s.end(), [](char c) {
           return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '/';
         });
}

// Why `uri` is not http(s)://HOST[:PORT][/PATH], or nullopt when it is. The
// product's management service sends the address of its HTTP gateway, plain
// inside the product's network or TLS, so those two schemes are the ones
// accepted, in the lower case that callers write.
std::optional<std::string_view> GatewayUriFault(std::string_view uri) {
  if (uri.size() > kMaxGatewayUriBytes) return "longer than the longest gateway URI accepted";
  std::string_view rest;
  if (uri.starts_with("https://")) {
    rest = uri.substr(8);
  } else if (uri.starts_with("http://")) {
    rest = uri.substr(7);
  } else {
    return "the scheme is not http:// or https://";
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  std::string_view port;
  bool hasPort = false;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !IsIPv6(authority.substr(1, close - 1))) {
      return "the host is not a bracketed IPv6 address";
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return "the host is not a bracketed IPv6 address";
    hasPort = !after.empty();
    port = hasPort ? after.substr(1) : std::string_view();
  } else {
    std::size_t colon = authority.find(':');
    if (!IsHostNameOrIPv4(authority.substr(0, colon))) {
      return "the host is not a host name or an IP address";
    }
    hasPort = colon != std::string_view::npos;
    port = hasPort ? authority.substr(colon + 1) : std::string_view();
  }
  if (hasPort && !IsPort(port)) return "the port is not a number from 1 to 65535";
  if (!IsPath(path)) return "the path holds characters other than letters, digits and -._/";
  return std::nullopt;
}

// The local address goes to the script as "data-" + address: empty (the file
// names none), a host name, or an IPv4 or IPv6 address (bare, as the file
// writes it).
bool IsLocalAddress(std::string_view s) { return s.empty() || IsHostNameOrIPv4(s) || IsIPv6(s); }

// ---- running the script ----

// Whether the entry `entry` ("NAME=value") of the service's environment is
// passed to the script: PATH, so that what it runs is found; the locale, so
// that it reads and writes text as the service does; and what the operator
// named. Everything else (tokens, passwords, the configuration store's
// credentials) stays with the service.
bool PassedToScript(std::string_view entry, const std::vector<std::string>& named) {
  std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = entry.substr(0, eq);
  if (name == "PATH" || name == "LANG" || name.starts_with("LC_")) return true;
  return std::find(named.begin(), named.end(), name) != named.end();
}

// The entries of the service's environment the script is given.
std::vector<std::string> ScriptEnvironment(const std::vector<std::string>& named) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (PassedToScript(*e, named)) env.emplace_back(*e);
  }
  return env;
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

// Runs `args` (no shell interprets the values) with the environment `env`,
// waits, and returns its standard error. A failed start or a non-zero exit is
// an error whose text says which, with the captured standard error beside it.
struct RunResult {
  Status status;
  std::string stderrText;
};

RunResult Run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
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
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  SpawnSignals signals;
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, &signals.attr, argv.data(), envp.data());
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

// One update at a time, from reading the file to replacing it: two side by
// side would restart the sidecar twice at once, and the gateway the file
// names at the end could differ from the one the last script was given.
std::mutex& GatewayUpdates() {
  static std::mutex updates;
  return updates;
}

}  // namespace

Status ProcessGatewayInfo(const std::string& uri, const GatewayPaths& paths) {
  if (std::optional<std::string_view> fault = GatewayUriFault(uri)) {
    ErrorT err = platform::New(codes::ErrInputError, "Invalid gateway URI",
                               ErrorT::Plain(fmt::format("the gateway URI: {}", *fault)));
    clog::LogFields(clog::mod::kDcal, clog::op::kRead, err).Errorf("Invalid gateway URI");
    return err;
  }
  std::lock_guard<std::mutex> one(GatewayUpdates());
  Result<std::string> text = platform::ReadFileText(paths.configFile);
  if (!text.ok()) {
    clog::LogFields(clog::mod::kDcal, clog::op::kRead, text.error())
        .Errorf("Error reading the file {} {}", paths.configFile, text.error().Error());
    return text.error();
  }

  // The local address is taken from the lines as read, never from the line
  // the URI is written into.
  std::vector<std::string> lines = SplitLines(*text);
  std::string localAddr;
  for (std::string& line : lines) {
    if (line.find(kLocalAddrKey) != std::string::npos) localAddr = LocalAddress(line);
    if (line.find(kGatewayKey) != std::string::npos) line = std::string(kGatewayKey) + uri;
  }
  if (!IsLocalAddress(localAddr)) {
    ErrorT err = platform::New(
        codes::ErrInternalError, "Invalid local address in the gateway configuration",
        ErrorT::Plain(fmt::format("the LOCAL_ADDR of {} is not a host name or an IP address",
                                  paths.configFile)));
    clog::LogFields(clog::mod::kDcal, clog::op::kRead, err)
        .Errorf("Invalid local address in the gateway configuration");
    return err;
  }

  RunResult run = Run({"sh", paths.restartScript, uri, "data-" + localAddr},
                      ScriptEnvironment(paths.scriptEnv));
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
  // Replaced whole: the sidecar, or a crash halfway, never sees a torn file.
  Status written =
      platform::ReplaceFileText(paths.configFile, joined, {.mode = 0644, .keepOwner = true});
  if (!written.ok()) {
    clog::LogFields(clog::mod::kDcal, clog::op::kExecute, written.error())
        .Errorf("Error writing gateway info in file {} {}", paths.configFile,
                written.error().Error());
    return written.error();
  }
  return platform::Ok();
}

}  // namespace tessaline::cal
