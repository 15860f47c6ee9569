#pragma once
// Logging: one key=value line per entry on standard output, filtered by a
// process-wide level that the configuration store sets and may change while
// the service runs.
//
//   clog::LogFields(clog::mod::kData, clog::op::kInit).Infof("Started {} workers", n);
//   clog::LogFields(clog::mod::kDcal, clog::op::kUpload, err).Errorf("Upload failed");
//
// A line is: level="info" msg="..." [source="file.cc:ns::Func:42"] then
// error="...", module="...", operation="..." (further fields in key order).
// `source` is written while the level is debug or trace; it names the place
// where the LogFields value was built, so build one per call.
//
// An entry whose level is filtered out costs one relaxed atomic load and one
// integer comparison: the format is not evaluated and nothing is allocated.

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "src/platform/log_tags.h"
#include "src/platform/result.h"

namespace tessaline::platform::clog {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

namespace detail {
// The current level number; debug until the configuration store says otherwise.
extern std::atomic<int> g_level;
}  // namespace detail

// True when an entry of this level is written at the current level.
inline bool Enabled(Level level) {
  return static_cast<int>(level) <= detail::g_level.load(std::memory_order_relaxed);
}

Level CurrentLevel();

// The name written in lines: "panic", "fatal", "error", "warning", "info",
// "debug", "trace".
std::string_view LevelName(Level level);

// Sets the level from an accepted name ("panic", "fatal", "error", "warn",
// "warning", "info", "debug", "trace"; any letter case). Any other name sets
// the level to error, logs "Set to default log level Error" and fails.
Status SetLogLevel(std::string_view name);

// What the configuration store hands the logger: the current level name and a
// blocking reader of later level names (nullopt when the stream has ended).
struct LevelWatch {
  std::string level;
  std::function<std::optional<std::string>()> next;
};
using LevelSource = std::function<Result<LevelWatch>()>;

// Plugs in where the level comes from. Until a source is set, or while it
// fails, the level stays debug and every logging call tries again; a
// program that sets no source but calls SetLogLevel keeps the level it set.
void SetLevelSource(LevelSource source);

// Runs the initialisation (level from the source, watcher thread). Called by
// the logging calls themselves until it has succeeded once.
void ClogInit();
bool Initialized();

// Where finished lines go. Standard output unless a test captures them.
using Sink = std::function<void(std::string_view line)>;
void SetSinkForTesting(Sink sink);
// Returns the module to its state at process start (level debug, no source,
// not initialised, standard output). Tests only; no watcher may be running.
void ResetForTesting();

namespace detail {

// Writes one entry; the level check has already passed.
void Emit(Level level, std::string_view message, std::string_view module,
          std::string_view operation, const ErrorT* err, const std::source_location* where);
// Reports a failure to format an entry on standard error.
void ReportFormatFailure(std::string_view what);
// Runs the initialisation unless it has succeeded; true when the entry of
// `level` is still to be written afterwards.
bool PassesAfterInit(Level level);

template <class T>
constexpr bool IsText =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<std::decay_t<T>, char>;

template <class T>
void AppendValue(std::string& out, const T& value) {
  if constexpr (std::is_same_v<std::decay_t<T>, ErrorT>) {
    out += value.Error();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(value);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

// Values joined together, with one blank between two neighbours only when
// neither of them is a text.
template <class... Args>
std::string JoinValues(const Args&... args) {
  std::string out;
  bool previousIsText = true;
  bool first = true;
  auto add = [&](const auto& value) {
    constexpr bool isText = IsText<std::decay_t<decltype(value)>>;
    if (!first && !previousIsText && !isText) out += ' ';
    AppendValue(out, value);
    previousIsText = isText;
    first = false;
  };
  (add(args), ...);
  return out;
}

template <class... Args>
void Formatted(Level level, std::string_view module, std::string_view operation, const ErrorT* err,
               const std::source_location& where, fmt::format_string<Args...> format,
               Args&&... args) {
  if (!PassesAfterInit(level)) return;
  std::string message;
  try {
    message = fmt::vformat(static_cast<fmt::string_view>(format), fmt::make_format_args(args...));
  } catch (const std::exception& e) {
    ReportFormatFailure(e.what());
    return;
  }
  Emit(level, message, module, operation, err, &where);
}

template <class... Args>
void Joined(Level level, std::string_view module, std::string_view operation, const ErrorT* err,
            const std::source_location& where, const Args&... args) {
  if (!PassesAfterInit(level)) return;
  Emit(level, JoinValues(args...), module, operation, err, &where);
}

void ExitAfterFatal();
bool FatalIsSilenced();

}  // namespace detail

// The tags of one log call. Build it at the call; it is never stored.
class LogFields {
 public:
  LogFields(std::string_view module, std::string_view operation,
            std::source_location where = std::source_location::current())
      : module_(module), operation_(operation), where_(where) {}
  LogFields(std::string_view module, std::string_view operation, const ErrorT& err,
            std::source_location where = std::source_location::current())
      : module_(module), operation_(operation), err_(&err), where_(where) {}

  template <class... Args>
  void Error(const Args&... args) const {
    Values(Level::kError, args...);
  }
  template <class... Args>
  void Info(const Args&... args) const {
    Values(Level::kInfo, args...);
  }
  template <class... Args>
  void Debug(const Args&... args) const {
    Values(Level::kDebug, args...);
  }

  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    Format(Level::kError, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) const {
    Format(Level::kWarning, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    Format(Level::kInfo, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    Format(Level::kDebug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Tracef(fmt::format_string<Args...> format, Args&&... args) const {
    Format(Level::kTrace, format, std::forward<Args>(args)...);
  }

  // Writes the entry at fatal level and ends the process with status 1. When
  // the level is panic and initialisation has succeeded it writes nothing and
  // returns, and the caller ends the process its own way.
  template <class... Args>
  void Fatalf(fmt::format_string<Args...> format, Args&&... args) const {
    if (detail::FatalIsSilenced()) return;
    detail::Formatted(Level::kFatal, module_, operation_, err_, where_, format,
                      std::forward<Args>(args)...);
    detail::ExitAfterFatal();
  }

 private:
  template <class... Args>
  void Values(Level level, const Args&... args) const {
    if (!Enabled(level)) return;
    detail::Joined(level, module_, operation_, err_, where_, args...);
  }
  template <class... Args>
  void Format(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!Enabled(level)) return;
    detail::Formatted(level, module_, operation_, err_, where_, format,
                      std::forward<Args>(args)...);
  }

  std::string_view module_;
  std::string_view operation_;
  const ErrorT* err_ = nullptr;
  std::source_location where_;
};

// Calls without tags, for code that has no LogFields at hand. Each is a class
// so that the caller's position can follow the variadic values:
//   clog::Error("cannot open ", path);   clog::Debugf("{} left", n);
template <class... Args>
struct Error {
  explicit Error(const Args&... args,
                 std::source_location where = std::source_location::current()) {
    if (Enabled(Level::kError)) detail::Joined(Level::kError, {}, {}, nullptr, where, args...);
  }
};
template <class... Args>
Error(const Args&...) -> Error<Args...>;

template <class... Args>
struct Warn {
  explicit Warn(const Args&... args, std::source_location where = std::source_location::current()) {
    if (Enabled(Level::kWarning)) detail::Joined(Level::kWarning, {}, {}, nullptr, where, args...);
  }
};
template <class... Args>
Warn(const Args&...) -> Warn<Args...>;

template <class... Args>
struct Debug {
  explicit Debug(const Args&... args,
                 std::source_location where = std::source_location::current()) {
    if (Enabled(Level::kDebug)) detail::Joined(Level::kDebug, {}, {}, nullptr, where, args...);
  }
};
template <class... Args>
Debug(const Args&...) -> Debug<Args...>;

// A format string that remembers where it was written.
template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& s, std::source_location w = std::source_location::current())
      : format(s), where(w) {}
  fmt::format_string<Args...> format;
  std::source_location where;
};

template <class... Args>
void Debugf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  if (!Enabled(Level::kDebug)) return;
  detail::Formatted(Level::kDebug, {}, {}, nullptr, format.where, format.format,
                    std::forward<Args>(args)...);
}

// Writes a text as %q would: in double quotes, with backslash escapes.
std::string Quoted(std::string_view text);

}  // namespace tessaline::platform::clog
