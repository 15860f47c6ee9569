#include "src/platform/log.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "src/platform/error_codes.h"
#include "src/platform/log_escape.h"
#include "src/platform/strings.h"

namespace tessaline::platform::clog {
namespace detail {
// Relaxed access is enough, because no other data is published through this value.
std::atomic<int> g_level{static_cast<int>(Level::kDebug)};
}  // namespace detail

namespace {

// Indexed by the numeric value of Level, so the order here must follow the enumeration.
constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

struct State {
  std::mutex initMutex;  // serialises initialisation attempts
  LevelSource source;    // guarded by initMutex
  std::atomic<bool> initialized{false};
  // A level set by a program's own call of SetLogLevel, while no level
  // source is set: it holds until a source replaces it.
  std::atomic<bool> levelSetDirectly{false};
  std::mutex sinkMutex;  // one whole line at a time
  Sink sink;             // guarded by sinkMutex; empty means standard output
};

State& GetState() {
  // A function-local static is built on first use, thread-safely, so code that logs during static
  // initialisation finds it ready.
  static State state;
  return state;
}

// Set while this thread runs an initialisation attempt, so that a log call
// made by the level source itself does not try to initialise again.
thread_local bool t_initializing = false;

void WriteStdout(std::string_view line) {
  while (!line.empty()) {
    // write may accept only part of the line: if it takes 60 of 100 bytes, the loop sends the
    // other 40. An interrupted call is repeated.
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Goes to standard error directly, since logging this failure would come back to the same
      // failing write.
      std::fprintf(stderr, "Failed to write to log, %s\n", std::strerror(errno));
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Write(std::string_view line) {
  State& s = GetState();
  // Held during the sink call so that lines do not mix. A sink must therefore not log, as that
  // would lock this mutex again on the same thread.
  std::lock_guard lock(s.sinkMutex);
  if (s.sink) {
    s.sink(line);
  } else {
    WriteStdout(line);
  }
}

void AppendField(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += key;
  line += '=';
  AppendQuoted(line, value);
}

// "file.cc:ns::Class::Method:42": the file without directories, the function
// as the compiler names it without return type and parameters, the line.
std::string SourceText(const std::source_location& where) {
  std::string_view file = where.file_name();
  std::string_view function = where.function_name();
  if (file.empty() || function.empty()) return "???:???:0";
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{}:{}", file, QualifiedFunctionName(function), where.line());
}

Status ApplyLevelName(std::string_view name);

void StartWatcher(std::function<std::optional<std::string>()> next) {
  // The watcher lives as long as the process: it follows the level stream.
  std::thread([next = std::move(next)] {
    while (auto name = next()) {
      (void)ApplyLevelName(*name);
    }
  }).detach();
}

}  // namespace

Level CurrentLevel() { return static_cast<Level>(detail::g_level.load(std::memory_order_relaxed)); }

std::string_view LevelName(Level level) {
  auto i = static_cast<std::size_t>(level);
  return i < kLevelNames.size() ? kLevelNames[i] : std::string_view("unknown");
}

namespace {

Status ApplyLevelName(std::string_view name) {
  const std::string lower = ToLower(name);
  struct Accepted {
    std::string_view name;
    Level level;
  };
  static constexpr std::array<Accepted, 8> kAccepted{{
      {"panic", Level::kPanic},
      {"fatal", Level::kFatal},
      {"error", Level::kError},
      {"warn", Level::kWarning},
      {"warning", Level::kWarning},
      {"info", Level::kInfo},
      {"debug", Level::kDebug},
      {"trace", Level::kTrace},
  }};
  for (const auto& a : kAccepted) {
    if (a.name == lower) {
      detail::g_level.store(static_cast<int>(a.level), std::memory_order_relaxed);
      return Ok();
    }
  }
  LogFields(mod::kClog, op::kSetLogLevel).Errorf("Set to default log level Error");
  detail::g_level.store(static_cast<int>(Level::kError), std::memory_order_relaxed);
  return New(codes::ErrInvalidInput, fmt::format("not a valid log level: {}", Quoted(name)));
}

}  // namespace

Status SetLogLevel(std::string_view name) {
  GetState().levelSetDirectly.store(true, std::memory_order_relaxed);
  return ApplyLevelName(name);
}

void SetLevelSource(LevelSource source) {
  State& s = GetState();
  std::lock_guard lock(s.initMutex);
  s.source = std::move(source);
}

void ClogInit() {
  State& s = GetState();
  if (s.initialized.load(std::memory_order_acquire) || t_initializing) return;
  std::lock_guard lock(s.initMutex);
  if (s.initialized.load(std::memory_order_relaxed)) return;
  t_initializing = true;
  Result<LevelWatch> watch =
      s.source
          ? s.source()
          : Result<LevelWatch>(New(codes::ErrReadingLogLevel, "no configuration store is set up"));
  t_initializing = false;
  if (!watch.ok()) {
    // A program without a configuration store that chose its level keeps it.
    if (!s.source && s.levelSetDirectly.load(std::memory_order_relaxed)) return;
    detail::g_level.store(static_cast<int>(Level::kDebug), std::memory_order_relaxed);
    return;
  }
  (void)ApplyLevelName(watch->level);
  if (watch->next) StartWatcher(std::move(watch->next));
  s.initialized.store(true, std::memory_order_release);
}

bool Initialized() { return GetState().initialized.load(std::memory_order_acquire); }

void SetSinkForTesting(Sink sink) {
  State& s = GetState();
  std::lock_guard lock(s.sinkMutex);
  s.sink = std::move(sink);
}

void ResetForTesting() {
  State& s = GetState();
  {
    std::lock_guard lock(s.initMutex);
    s.source = nullptr;
    s.initialized.store(false);
    s.levelSetDirectly.store(false);
  }
  SetSinkForTesting(nullptr);
  detail::g_level.store(static_cast<int>(Level::kDebug));
}

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

namespace detail {

bool PassesAfterInit(Level level) {
  // Initialisation comes before the level test, since it may change the level that this very line
  // is judged by.
  if (!GetState().initialized.load(std::memory_order_acquire)) ClogInit();
  return Enabled(level);
}

void Emit(Level level, std::string_view message, std::string_view module,
          std::string_view operation, const ErrorT* err, const std::source_location* where) {
  std::string line;
  line.reserve(128 + message.size());
  AppendField(line, "level", LevelName(level));
  if (!message.empty()) AppendField(line, "msg", message);
  // Depends on the configured level, not on the level of this line: an error line also carries its
  // source while debug is enabled.
  if (where != nullptr && Enabled(Level::kDebug)) AppendField(line, "source", SourceText(*where));
  // Further fields in key order.
  if (err != nullptr) AppendField(line, "error", err->Error());
  if (!module.empty()) AppendField(line, "module", module);
  if (!operation.empty()) AppendField(line, "operation", operation);
  line += '\n';
  Write(line);
}

void ReportFormatFailure(std::string_view what) {
  // Bypasses Write and the sink. The precision argument bounds the output because a string_view
  // need not end in a zero byte.
  std::fprintf(stderr, "Failed to obtain reader, %.*s\n", static_cast<int>(what.size()),
               what.data());
}

bool FatalIsSilenced() {
  // Setting the level to panic is not enough by itself; initialisation must also have completed.
  return CurrentLevel() == Level::kPanic && GetState().initialized.load(std::memory_order_acquire);
}

// Ends at once: static destructors must not run under threads that still log.
void ExitAfterFatal() {
  // _Exit does not flush stdio buffers, so all open output streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace detail
}  // namespace tessaline::platform::clog
