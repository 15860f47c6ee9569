/*
 * Drives the logger through its test hooks and compares what it writes with exact text. The
 * fixture installs a sink that stores written lines, and SetLevel initialises the logger from a
 * canned level source, then empties that store so a test sees its own entries alone. Logger state
 * is shared by the whole process, so the fixture resets it before and after a test. Quoting and
 * function-name extraction are checked through plain tables that need no logger. For level changes
 * at run time, a fake stream hands names to the logger's watcher on another thread, and its call
 * count tells the test when a name has taken effect.
 */
#include "src/platform/log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "src/platform/error_codes.h"
#include "src/platform/log_escape.h"

namespace logtest_helpers {
// A caller with a known qualified name, for the `source` field.
int LogFromKnownPlace() {
  using namespace tessaline::platform::clog;
  // The return statement computes this call's line as __LINE__ - 1, so the two must stay on
  // adjacent lines; the same holds for `line2` and `line3` in DebugLinesNameTheCaller.
  LogFields(mod::kData, op::kInit).Infof("hello");
  return __LINE__ - 1;
}
}  // namespace logtest_helpers

namespace tessaline::platform::clog {
namespace {

// Lines can arrive from the level watcher's thread as well as from the test body, which is why
// `mu_` guards `lines_`.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Copies the text, because a string_view owns nothing and the tests read the line after the
      // sink has returned.
      lines_.emplace_back(line);
    });
  }
  // Runs before the fixture's members are destroyed, so `mu_` and `lines_` still exist for the
  // sink that captured `this`.
  void TearDown() override { ResetForTesting(); }

  // Returns a copy taken under the lock, so a test can examine it while other threads go on
  // logging.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Initialises the logger from a store that holds `name` (before that,
  // every logging call would reset the level to debug).
  void SetLevel(const char* name) {
    // The null second member means there is no stream of later names: the level stays at `name`
    // unless a test calls SetLogLevel.
    SetLevelSource([name]() -> Result<LevelWatch> { return LevelWatch{name, nullptr}; });
    ClogInit();
    // A failure here returns from SetLevel only; the test that called it carries on.
    ASSERT_TRUE(Initialized());
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A value that counts how often it is formatted.
struct Counted {
  // A pointer, because formatters receive the value as const and the count has to reach the test's
  // own variable.
  int* formats;
};

}  // namespace
}  // namespace tessaline::platform::clog

// A specialisation of an fmt template has to be declared in a namespace that encloses fmt, so the
// test namespaces are closed here and reopened after it.
template <>
struct fmt::formatter<tessaline::platform::clog::Counted> : fmt::formatter<int> {
  auto format(const tessaline::platform::clog::Counted& c, format_context& ctx) const {
    ++*c.formats;
    // The output is 42 whatever the count is; the tests look at how often this runs, not at the
    // text.
    return fmt::formatter<int>::format(42, ctx);
  }
};

namespace tessaline::platform::clog {
namespace {

// Below debug level no `source` field appears. An empty message drops the `msg` field altogether,
// a trailing newline is kept in escaped form, and the free functions Error and Warn write neither
// module nor operation.
TEST_F(LogTest, LinesByteForByteBelowDebug) {
  SetLevel("info");
  const ErrorT err = New(codes::ErrDBAccessFailed, "query failed", ErrorT::Plain("EOF"));
  LogFields(mod::kData, op::kInit).Infof("Tessaline Data Service in action...");
  LogFields(mod::kDcal, op::kUpload, err).Errorf("upload of {} failed", "c1");
  LogFields(mod::kThreadpool, op::kStop).Warnf("{} tasks left\n", 3);
  LogFields(mod::kMessageQueue, op::kRead).Errorf("");
  LogFields(mod::kRest, op::kHandler).Info("quote \" and \\ and tab\t");
  Error("free ", 1, 2);
  Warn("careful");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=\"info\" msg=\"Tessaline Data Service in action...\" "
                         "module=\"DATA\" operation=\"INIT\"\n",
                         "level=\"error\" msg=\"upload of c1 failed\" "
                         "error=\"ErrDBAccessFailed: query failed, EOF\" module=\"DCAL\" "
                         "operation=\"UPLOAD\"\n",
                         "level=\"warning\" msg=\"3 tasks left\\n\" module=\"THREADPOOL\" "
                         "operation=\"STOP\"\n",
                         "level=\"error\" module=\"MESSAGE QUEUE\" operation=\"READ\"\n",
                         "level=\"info\" msg=\"quote \\\" and \\\\ and tab\\t\" module=\"REST\" "
                         "operation=\"HANDLER\"\n",
                         "level=\"error\" msg=\"free 1 2\"\n",
                         "level=\"warning\" msg=\"careful\"\n",
                     }));
}

// At debug level the info entry carries a `source` field too, not just the debug ones.
TEST_F(LogTest, DebugLinesNameTheCaller) {
  SetLevel("debug");
  int line = logtest_helpers::LogFromKnownPlace();
  LogFields(mod::kCal, op::kGet).Debugf("x={}", 1);
  int line2 = __LINE__ - 1;
  Debugf("free {}", 2);
  int line3 = __LINE__ - 1;
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], fmt::format("level=\"info\" msg=\"hello\" "
                                  "source=\"log_test.cc:logtest_helpers::LogFromKnownPlace:{}\" "
                                  "module=\"DATA\" operation=\"INIT\"\n",
                                  line));
  // Inside a test body the function is the test's TestBody.
  EXPECT_NE(
      lines[1].find(fmt::format("::LogTest_DebugLinesNameTheCaller_Test::TestBody:{}\"", line2)),
      std::string::npos)
      << lines[1];
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[1].rfind("level=\"debug\" msg=\"x=1\" source=\"log_test.cc:", 0), 0u) << lines[1];
  EXPECT_NE(lines[2].find(fmt::format("TestBody:{}\"", line3)), std::string::npos) << lines[2];
  EXPECT_EQ(lines[2].find("log.h"), std::string::npos) << "source must not be the logger";
}

// Arguments must cost nothing when an entry is filtered: the formatted and the joined call styles,
// with fields and free, all leave the count at 0.
TEST_F(LogTest, FilteredEntriesAreNotFormatted) {
  SetLevel("info");
  int formats = 0;
  LogFields(mod::kData, op::kGet).Debugf("{}", Counted{&formats});
  LogFields(mod::kData, op::kGet).Debug(Counted{&formats});
  Debugf("{}", Counted{&formats});
  Debug(Counted{&formats});
  EXPECT_EQ(formats, 0);
  EXPECT_TRUE(Lines().empty());

  ASSERT_TRUE(SetLogLevel("debug").ok());
  // Trace lies below debug, so this entry is still filtered; only the Debugf after it formats its
  // value and writes a line.
  LogFields(mod::kData, op::kGet).Tracef("{}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  LogFields(mod::kData, op::kGet).Debugf("{}", Counted{&formats});
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(Lines().size(), 1u);
}

// A blank goes between two neighbours only if neither is text: in "n=", 1, 2, "!" just the pair 1
// and 2 gets one, giving "n=1 2!". An error value counts as non-text, hence "ErrUnknown: m 7".
TEST_F(LogTest, ValuesJoinWithBlankOnlyBetweenNonTexts) {
  SetLevel("info");
  struct Case {
    std::function<void()> log;
    std::string msg;
  };
  const LogFields f(mod::kData, op::kRead);
  std::vector<Case> cases = {
      {[&] { f.Info("a", "b"); }, "ab"},
      {[&] { f.Info(1, 2); }, "1 2"},
      {[&] { f.Info("n=", 1, 2, "!"); }, "n=1 2!"},
      {[&] { f.Info(std::string("x"), 3.5, true); }, "x3.5 true"},
      {[&] { f.Info(New(codes::ErrUnknown, "m"), 7); }, "ErrUnknown: m 7"},
  };
  for (const auto& c : cases) {
    lines_.clear();
    c.log();
    // Must be an ASSERT: it ends the test before the index below could reach into an empty vector.
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0],
              "level=\"info\" msg=\"" + c.msg + "\" module=\"DATA\" operation=\"READ\"\n");
  }
}

// Names are accepted in lower, upper or mixed case, and "warn" and "warning" give the same level.
TEST_F(LogTest, LevelNamesAndFiltering) {
  SetLevel("info");
  struct Case {
    const char* name;
    Level level;
  };
  const Case cases[] = {
      {"panic", Level::kPanic},  {"FATAL", Level::kFatal},     {"error", Level::kError},
      {"warn", Level::kWarning}, {"WARNING", Level::kWarning}, {"Info", Level::kInfo},
      {"debug", Level::kDebug},  {"trace", Level::kTrace},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetLogLevel(c.name).ok()) << c.name;
    EXPECT_EQ(CurrentLevel(), c.level) << c.name;
  }
  ASSERT_TRUE(SetLogLevel("warning").ok());
  LogFields(mod::kData, op::kGet).Warnf("w");
  LogFields(mod::kData, op::kGet).Infof("i");
  LogFields(mod::kData, op::kGet).Errorf("e");
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "level=\"warning\" msg=\"w\" module=\"DATA\" operation=\"GET\"\n",
                         "level=\"error\" msg=\"e\" module=\"DATA\" operation=\"GET\"\n"}));
}

// A name that is not accepted does not leave the level alone: it moves from info to error and the
// call reports failure. The notice is itself an error entry, so it passes the new level.
TEST_F(LogTest, UnacceptedLevelNameFallsBackToError) {
  SetLevel("info");
  Status s = SetLogLevel("verbose");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(CurrentLevel(), Level::kError);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{"level=\"error\" msg=\"Set to default log level Error\" "
                                      "module=\"CLOG\" operation=\"SETLOGLEVEL\"\n"}));
}

TEST(LogEscapeTest, QuotesLikeTheLineFormat) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\n", "\"line\\n\""},
      {"\t\r\a\b\f\v", "\"\\t\\r\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[31m", "\"\\x1b[31m\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable UTF-8 stays
      {"\xc2\x85", "\"\\u0085\""},                                   // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},                               // line separator
      {"\xff\xfe", "\"\\xff\\xfe\""},                                // not UTF-8
      {"\xc3", "\"\\xc3\""},                                         // truncated sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                       // surrogate
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},                       // tag character
  };
  for (const auto& c : cases) {
    std::string got;
    AppendQuoted(got, c.in);
    EXPECT_EQ(got, c.out);
  }
}

TEST(LogEscapeTest, QualifiedFunctionNames) {
  struct Case {
    std::string_view signature;
    std::string_view name;
  };
  // Return type, parameters, qualifiers and the "[with ...]" suffix are cut away. Blanks and
  // commas inside template arguments must not end the name early, operator() keeps its own
  // parentheses, and a lambda is reported as its enclosing function.
  const Case cases[] = {
      {"int main()", "main"},
      {"void ns::Foo::Bar(int) const", "ns::Foo::Bar"},
      {"virtual void {anonymous}::T_Test::TestBody()", "{anonymous}::T_Test::TestBody"},
      {"std::vector<int> ns::Make(std::pair<int, int>)", "ns::Make"},
      {"void ns::F<T>::G() [with T = std::map<int, int>]", "ns::F<T>::G"},
      {"ns::Foo::Foo()", "ns::Foo::Foo"},
      {"bool ns::Cmp::operator()(int) const", "ns::Cmp::operator()"},
      {"ns::Run(int)::<lambda()>", "ns::Run"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QualifiedFunctionName(c.signature), c.name) << c.signature;
  }
}

// A level stream fed by the test: next() blocks until a name is pushed or the
// stream is closed, and counts its calls so the test knows when a name has
// been applied (the watcher calls next() again only after applying one).
class FakeLevelStream {
 public:
  void Push(std::string name) {
    std::lock_guard lock(mu_);
    names_.push_back(std::move(name));
    // notify_all, because Next and WaitForCalls wait on the same condition variable for different
    // things; waking a single waiter could pick the wrong one.
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::optional<std::string> Next() {
    std::unique_lock lock(mu_);
    // Counted on entry, before blocking, so that call n + 1 shows that the name returned by call n
    // has been dealt with.
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || !names_.empty(); });
    // Names pushed before Close are still delivered; the end of the stream is reported only once
    // the queue is empty.
    if (names_.empty()) return std::nullopt;
    std::string n = names_.front();
    names_.pop_front();
    return n;
  }
  void WaitForCalls(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> names_;
  bool closed_ = false;
  int calls_ = 0;
};

TEST_F(LogTest, InitRetriesUntilTheStoreAnswersThenFollowsTheLevel) {
  int attempts = 0;
  bool storeUp = false;
  auto stream = std::make_shared<FakeLevelStream>();
  SetLevelSource([&]() -> Result<LevelWatch> {
    ++attempts;
    if (!storeUp) return New(codes::ErrReadingLogLevel, "store down");
    // The closure holds its own shared_ptr, so the stream lives as long as the logger keeps this
    // function.
    return LevelWatch{"info", [stream] { return stream->Next(); }};
  });

  // While the store is down every entry down to debug is written, and every
  // call tries again.
  LogFields(mod::kData, op::kInit).Debugf("one");
  LogFields(mod::kData, op::kInit).Debugf("two");
  EXPECT_EQ(attempts, 2);
  EXPECT_FALSE(Initialized());
  EXPECT_EQ(Lines().size(), 2u);

  storeUp = true;
  LogFields(mod::kData, op::kInit).Debugf("three");  // initialises; level info filters it
  EXPECT_TRUE(Initialized());
  EXPECT_EQ(CurrentLevel(), Level::kInfo);
  EXPECT_EQ(Lines().size(), 2u);
  LogFields(mod::kData, op::kInit).Infof("four");
  // Two failed attempts and the successful third; the entry after initialisation did not ask the
  // source again.
  EXPECT_EQ(attempts, 3);

  stream->Push("WARN");
  // The first Next call returned "WARN", so a second call means that level is in force. Checking
  // without this wait would race with the watcher's thread.
  stream->WaitForCalls(2);
  EXPECT_EQ(CurrentLevel(), Level::kWarning);
  stream->Push("bogus");
  stream->WaitForCalls(3);
  EXPECT_EQ(CurrentLevel(), Level::kError);
  // Releases the Next call that is still blocked, which then returns nullopt.
  stream->Close();
  auto lines = Lines();
  // These are "one", "two", "four" and the fallback notice for "bogus"; "three" was filtered and
  // the accepted "WARN" wrote nothing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "level=\"info\" msg=\"four\" module=\"DATA\" operation=\"INIT\"\n");
  EXPECT_EQ(lines[3],
            "level=\"error\" msg=\"Set to default log level Error\" module=\"CLOG\" "
            "operation=\"SETLOGLEVEL\"\n");
}

// A program without a configuration store (one that links the database layer
// alone) chooses its level once: it holds at every later call. With a source
// that fails, the level is debug until the source answers, whatever was set;
// a source that answers replaces the level set.
TEST_F(LogTest, ALevelSetDirectlyHoldsUntilASourceReplacesIt) {
  struct Case {
    const char* name;
    bool withSource;
    bool sourceAnswers;
    Level after;
    std::size_t written;  // of two error lines and a debug line
  };
  // At error level the two error lines pass, giving 2. The failing source puts the level back to
  // debug, so the debug line passes as well, giving 3. The answering source replaces error with
  // warning, which still filters the debug line, giving 2.
  for (const Case& c : {Case{"no source", false, false, Level::kError, 2},
                        Case{"a failing source", true, false, Level::kDebug, 3},
                        Case{"a source that answers", true, true, Level::kWarning, 2}}) {
    SCOPED_TRACE(c.name);
    // The cases share one process-wide logger, so each starts from a reset and then installs its
    // sink and source afresh.
    ResetForTesting();
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    if (c.withSource) {
      SetLevelSource([&c]() -> Result<LevelWatch> {
        if (!c.sourceAnswers) return New(codes::ErrReadingLogLevel, "store down");
        return LevelWatch{"warning", nullptr};
      });
    }
    ASSERT_TRUE(SetLogLevel("error").ok());
    LogFields(mod::kData, op::kInit).Errorf("first");
    LogFields(mod::kData, op::kInit).Errorf("second");
    LogFields(mod::kData, op::kInit).Debugf("third");
    // Checked after the logging calls, since those are what consult a source while the logger is
    // uninitialised.
    EXPECT_EQ(CurrentLevel(), c.after);
    EXPECT_EQ(Lines().size(), c.written);
  }
}

// EXPECT_EXIT runs the block in a child process, so neither the reset nor the exit touches the
// process running the tests.
TEST(LogDeathTest, FatalEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(
      {
        ResetForTesting();
        LogFields(mod::kData, op::kInit).Fatalf("cannot start: {}", "no database");
      },
      ::testing::ExitedWithCode(1), "");
}

// At panic level a fatal entry is filtered, and Fatalf then returns instead of ending the process;
// reaching the last check proves that. SetLevel is not used, so the check also covers lines
// written during initialisation.
TEST_F(LogTest, FatalAtPanicLevelAfterInitReturnsSilently) {
  SetLevelSource([]() -> Result<LevelWatch> { return LevelWatch{"panic", nullptr}; });
  ClogInit();
  ASSERT_TRUE(Initialized());
  LogFields(mod::kData, op::kInit).Fatalf("not written");
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace tessaline::platform::clog
