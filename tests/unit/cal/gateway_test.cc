// The gateway update against a real shell and real files: which URIs reach
// the restart script and the configuration file, what the script's
// environment holds, and that the file is only ever replaced whole.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/cal/cal.h"
#include "src/platform/error_codes.h"

namespace tessaline::cal {
namespace {

namespace codes = platform::codes;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs ProcessGatewayInfo on a real configuration file and a small shell script, both in a
// temporary directory made afresh for each test. A test writes the two files, makes the update,
// and then judges it by the returned status, by the configuration file's content and by marker
// files the script writes into the same directory. A marker's absence shows that the script never
// started. Several tests change state of the whole process (environment, umask, signal actions, a
// resource limit), which has to be put back before the next test runs.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "gw-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so the template must be a writable
    // string and dir_ can be set only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    paths_.configFile = (dir_ / "config").string();
    paths_.restartScript = (dir_ / "restart.sh").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so the text is there for whatever runs next. An existing file is truncated first.
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  // A file that cannot be opened reads as an empty string. Tests that must tell a missing file
  // from an empty one ask fs::exists instead.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Files the update left beside the configuration file.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      // The dot matters: "config" itself does not match, only names that extend it, such as
      // "config." plus a suffix.
      if (e.path().filename().string().starts_with("config.")) {
        names.push_back(e.path().filename());
      }
    }
    return names;
  }
  fs::path dir_;
  GatewayPaths paths_;
};

// The shell's printf repeats its format for each argument, so the bars in the expected text fix
// both the number of arguments and their order. The A=1 line shows that unrelated lines keep their
// content and place.
TEST_F(GatewayTest, RunsTheScriptWithTheAddressesThenRewritesTheFile) {
  Write(paths_.configFile, "A=1\nLOCAL_ADDR=10.1.2.3\nSCALE_GATEWAY_SERVER=old\n");
  Write(paths_.restartScript, "printf '%s|' \"$@\" > \"" + (dir_ / "args").string() + "\"\n");
  const std::string uri = "https://gw.example:8443/edge";
  platform::Status s = ProcessGatewayInfo(uri, paths_);
  ASSERT_TRUE(s.ok()) << s.error().Error();
  EXPECT_EQ(Read(dir_ / "args"), uri + "|data-10.1.2.3|");
  EXPECT_EQ(Read(paths_.configFile),
            "A=1\nLOCAL_ADDR=10.1.2.3\nSCALE_GATEWAY_SERVER=" + uri + "\n");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(GatewayTest, AFailingScriptLeavesTheFileAndReportsItsErrorOutput) {
  const std::string before = "SCALE_GATEWAY_SERVER=old\n";
  Write(paths_.configFile, before);
  Write(paths_.restartScript, "echo 'sidecar refused' >&2\nexit 3\n");
  platform::Status s = ProcessGatewayInfo("https://gw", paths_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Code().String(), codes::ErrInternalError);
  // The message is the script's error output unchanged, with the line feed that echo adds.
  EXPECT_EQ(s.error().Message(), "sidecar refused\n");
  EXPECT_EQ(Read(paths_.configFile), before);

  paths_.configFile = (dir_ / "absent").string();
  EXPECT_FALSE(ProcessGatewayInfo("https://gw", paths_).ok());
}

// The URI becomes a line of a file the sidecar may read as shell, and an
// argument of a shell script: only http(s)://HOST[:PORT][/PATH] in plain
// characters reaches either.
TEST_F(GatewayTest, OnlyPlainGatewayAddressesReachTheScriptAndTheFile) {
  const std::string before = "LOCAL_ADDR=10.1.2.3\nSCALE_GATEWAY_SERVER=old\n";
  const fs::path ran = dir_ / "ran";
  Write(paths_.restartScript, "printf '%s' \"$1\" > \"" + ran.string() + "\"\n");
  // Exactly kMaxGatewayUriBytes long, the greatest length accepted; the refused list has the same
  // URI with one more byte.
  const std::string longest =
      "https://gw/" + std::string(kMaxGatewayUriBytes - std::string("https://gw/").size(), 'p');
  const std::string label63(63, 'a');
  // Three labels of 63, one of 61 and three dots: 189 + 61 + 3 = 253. Adding an "x" in the refused
  // list makes the last label 62, still a permitted length, so only the total of 254 can be the
  // reason for refusal.
  const std::string host253 = fmt::format("{0}.{0}.{0}.{1}", label63, std::string(61, 'b'));
  ASSERT_EQ(host253.size(), 253u);

  // Holds the upper edges as well as ordinary forms: a 63-character label, a 253-character host,
  // port 65535 and the longest URI. Each must come out byte for byte as it went in, so upper case
  // and a trailing slash are kept.
  const std::vector<std::string> accepted = {
      "http://gw",
      "https://gw.example.com",
      "https://gw.example.com/",
      "https://gw.example.com:443",
      "https://GW.Example.COM:8443/",
      "https://gw-1.a-b.example/v1/edge_gw/conf.d/x.json",
      "https://xn--bcher-kva.example",
      "https://" + label63 + ".example",
      "https://" + host253 + ":65535",
      "http://10.1.2.3:8080",
      "http://0.0.0.0:1",
      "http://255.255.255.255",
      "https://[::1]:8443",
      "https://[2001:DB8::1]/",
      "https://[::ffff:10.1.2.3]:443/x",
      longest,
  };
  for (const std::string& uri : accepted) {
    SCOPED_TRACE(uri);
    Write(paths_.configFile, before);
    // Without this, the marker from the previous URI would still be there if the script failed to
    // run.
    fs::remove(ran);
    platform::Status s = ProcessGatewayInfo(uri, paths_);
    ASSERT_TRUE(s.ok()) << s.error().Error();
    EXPECT_EQ(Read(ran), uri);
    EXPECT_EQ(Read(paths_.configFile), "LOCAL_ADDR=10.1.2.3\nSCALE_GATEWAY_SERVER=" + uri + "\n");
  }

  const std::vector<std::string> refused = {
      // shell syntax
      "http://x$(touch${IFS}/tmp/f)y:1",
      "https://gw/$(id)",
      "https://gw/`id`",
      "https://gw/$HOME",
      "https://gw/${IFS}",
      "https://gw:443;id",
      "https://gw/a;id",
      "https://gw/a|id",
      "https://gw/a&id",
      "https://gw/a&&id",
      "https://gw/a>f",
      "https://gw/a<f",
      "https://gw/a(b)",
      "https://gw/a!b",
      "https://gw/a*",
      "https://gw/a[b]",
      "https://gw/~root",
      "https://gw/a\\b",
      "https://gw/a,b",
      "https://gw/a=b",
      "https://gw/a#b",
      "https://gw/a?b=1",
      "https://gw/%24%28id%29",
      "https://gw/a b",
      "https://gw b",
      " https://gw",
      "https://gw ",
      "https://gw/'x'",
      "https://gw/\"x\"",
      // control characters: a line feed would add lines to the file
      "https://gw\nSCALE_GATEWAY_SERVER=evil",
      "https://gw\nLOCAL_ADDR=evil",
      "https://gw\r",
      "https://gw\tx",
      std::string("https://gw") + '\0' + "x",
      "https://gw\x7f",
      "https://gw/\xc3\xa9",
      // userinfo
      "https://user@gw",
      "https://user:secret@gw:443/",
      "https://gw@evil.example",
      // schemes and shapes
      "",
      "gw.example:443",
      "https:/gw",
      "https//gw",
      "https://",
      "https:///x",
      "HTTPS://gw",
      "ftp://gw",
      "file:///etc/passwd",
      "tcp://gw:443",
      // host names
      "https://gw_x",
      "https://-gw",
      "https://gw-.example",
      "https://gw..example",
      "https://.gw",
      "https://gw.example.",
      "https://" + std::string(64, 'a') + ".example",
      "https://" + host253 + "x",
      // IPv4
      "https://1.2.3.999",
      "https://1.2.3",
      "https://1.2.3.4.5",
      "https://010.1.2.3",
      "https://2130706433",
      "https://gw.123",
      // IPv6
      "https://::1",
      "https://[::1",
      "https://[::1]x",
      "https://[::1]:",
      "https://[]",
      "https://[fe80::1%25eth0]",
      "https://[fe80::1%eth0]",
      "https://[not:v6]",
      "https://[1.2.3.4]",
      "https://[::1]/[::2]",
      // ports
      "https://gw:",
      "https://gw:0",
      "https://gw:65536",
      "https://gw:99999",
      "https://gw:08080",
      "https://gw:80a",
      "https://gw:-1",
      "https://gw:+80",
      "https://gw:1:2",
      // overlong
      longest + "p",
      "https://gw/" + std::string(1 << 20, 'p'),
  };
  for (const std::string& uri : refused) {
    // Cut to 80 bytes because one entry is over a mebibyte long; PrintToString escapes control
    // characters so that the trace stays on one line.
    SCOPED_TRACE(::testing::PrintToString(uri.size() > 80 ? uri.substr(0, 80) + "..." : uri));
    Write(paths_.configFile, before);
    fs::remove(ran);
    platform::Status s = ProcessGatewayInfo(uri, paths_);
    ASSERT_FALSE(s.ok());
    // A bad URI is the caller's mistake and gives ErrInputError, whereas a bad local address in
    // the file, tested below, gives ErrInternalError.
    EXPECT_EQ(s.error().Code().String(), codes::ErrInputError);
    EXPECT_EQ(s.error().Message(), "Invalid gateway URI");
    EXPECT_FALSE(fs::exists(ran)) << "the script ran";
    EXPECT_EQ(Read(paths_.configFile), before);
    EXPECT_TRUE(Leftovers().empty());
  }
}

// The local address reaches the script as "data-" + the address; it comes
// from the file, and only as a host name or an address.
TEST_F(GatewayTest, TheLocalAddressIsAHostNameOrAnAddress) {
  const fs::path args = dir_ / "args";
  Write(paths_.restartScript, "printf '%s' \"$2\" > \"" + args.string() + "\"\n");
  struct Case {
    std::string file;
    std::optional<std::string> argument;  // nullopt: refused
  };
  // The value ends at a second "=", so "node-1.example=x" yields node-1.example. A missing line
  // and an empty value both give a bare "data-" and are not errors. An IPv6 address is taken bare
  // but not in brackets, and neither a port nor a carriage return before the line feed is
  // tolerated.
  const Case cases[] = {
      {"LOCAL_ADDR=10.1.2.3\nSCALE_GATEWAY_SERVER=old\n", "data-10.1.2.3"},
      {"LOCAL_ADDR=node-1.example=x\nSCALE_GATEWAY_SERVER=old\n", "data-node-1.example"},
      {"LOCAL_ADDR=fd00::5\nSCALE_GATEWAY_SERVER=old\n", "data-fd00::5"},
      {"SCALE_GATEWAY_SERVER=old\n", "data-"},
      {"LOCAL_ADDR=\nSCALE_GATEWAY_SERVER=old\n", "data-"},
      {"LOCAL_ADDR=$(id)\nSCALE_GATEWAY_SERVER=old\n", std::nullopt},
      {"LOCAL_ADDR=10.1.2.3 ;id\nSCALE_GATEWAY_SERVER=old\n", std::nullopt},
      {"LOCAL_ADDR=[::1]\nSCALE_GATEWAY_SERVER=old\n", std::nullopt},
      {"LOCAL_ADDR=10.1.2.3:80\nSCALE_GATEWAY_SERVER=old\n", std::nullopt},
      {"LOCAL_ADDR=10.1.2.3\r\nSCALE_GATEWAY_SERVER=old\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.file));
    Write(paths_.configFile, c.file);
    fs::remove(args);
    platform::Status s = ProcessGatewayInfo("https://gw", paths_);
    if (c.argument) {
      ASSERT_TRUE(s.ok()) << s.error().Error();
      // Even the cases without an address expect "data-", so the empty string read from a missing
      // file cannot pass for a script that ran.
      EXPECT_EQ(Read(args), *c.argument);
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Code().String(), codes::ErrInternalError);
    EXPECT_EQ(s.error().Message(), "Invalid local address in the gateway configuration");
    EXPECT_FALSE(fs::exists(args)) << "the script ran";
    EXPECT_EQ(Read(paths_.configFile), c.file);
  }
}

// The service's environment holds its token and credentials; the script is
// given PATH, the locale and the variables the operator names, nothing else.
TEST_F(GatewayTest, TheScriptSeesOnlyPathTheLocaleAndTheNamedVariables) {
  // The last two names contain a permitted name, one with a letter added at its end and one with a
  // letter in front, so matching by prefix or by substring would let them through. The values are
  // distinctive enough to be searched for in the whole dump.
  const std::map<std::string, std::string> secrets = {
      {"TOKEN", "canary-token-3f9a"},
      {"ZK_PASSWORD_FILE", "/canary/zk-password-3f9a"},
      {"DB_PASS", "canary-db-password-3f9a"},
      {"TESSALINE_TEST_PASSEDX", "canary-longer-name-3f9a"},
      {"XLC_ALL", "canary-not-a-locale-3f9a"},
  };
  // The locale variables must pass without being named; the other two pass because the list set
  // below names them.
  const std::map<std::string, std::string> passed = {
      {"LANG", "C.UTF-8"},
      {"LC_ALL", "C"},
      {"LC_MESSAGES", "C"},
      {"TESSALINE_TEST_PASSED", "passed value with spaces"},
      {"TESSALINE_TEST_ALSO", "also"},
  };
  for (const auto& [name, value] : secrets) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& [name, value] : passed) ::setenv(name.c_str(), value.c_str(), 1);
  ::unsetenv("TESSALINE_TEST_UNSET");
  ::setenv("TESSALINE_GATEWAY_SCRIPT_ENV",
           " TESSALINE_TEST_PASSED , TESSALINE_TEST_UNSET,,TESSALINE_TEST_ALSO", 1);
  // Parsing trims the blanks around names and drops the empty entry between two commas. A name
  // that is not set stays in the list, since the list is only about names.
  GatewayPaths fromEnv = GatewayPaths::FromEnvironment();
  EXPECT_EQ(fromEnv.scriptEnv,
            (std::vector<std::string>{"TESSALINE_TEST_PASSED", "TESSALINE_TEST_UNSET",
                                      "TESSALINE_TEST_ALSO"}));
  // Only the list is taken over, so the update still works on the files in the temporary
  // directory.
  paths_.scriptEnv = fromEnv.scriptEnv;

  const fs::path dump = dir_ / "env";
  Write(paths_.configFile, "SCALE_GATEWAY_SERVER=old\n");
  Write(paths_.restartScript, "env > \"" + dump.string() + "\"\n");
  platform::Status s = ProcessGatewayInfo("https://gw", paths_);
  // The variables are removed before the status is asserted: a failing ASSERT returns from the
  // test at once and would leave them set for later tests.
  for (const auto& [name, value] : secrets) ::unsetenv(name.c_str());
  for (const auto& [name, value] : passed) ::unsetenv(name.c_str());
  ::unsetenv("TESSALINE_GATEWAY_SCRIPT_ENV");
  ASSERT_TRUE(s.ok()) << s.error().Error();

  const std::string text = Read(dump);
  // Searches the raw text rather than the parsed lines, so a value that arrived under a different
  // name is found too.
  for (const auto& [name, value] : secrets) {
    EXPECT_EQ(text.find(value), std::string::npos) << name << " reached the script";
  }
  std::map<std::string, std::string> seen;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::size_t eq = line.find('=');
    // Splits at the first "=", so a value may itself contain one.
    if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const auto& [name, value] : passed) EXPECT_EQ(seen[name], value) << name;
  EXPECT_EQ(seen["PATH"], std::getenv("PATH"));
  // Beside those, only what the shell sets itself.
  const std::set<std::string> shellOwn = {"PWD", "OLDPWD", "SHLVL", "_"};
  // Also catches the named but unset variable: it is in neither set, so passing it on with an
  // empty value would fail here.
  for (const auto& [name, value] : seen) {
    EXPECT_TRUE(passed.contains(name) || name == "PATH" || shellOwn.contains(name))
        << name << "=" << value;
  }
}

// Updates at once are taken one at a time, and a reader of the file (the
// sidecar) only ever sees a whole file, never an empty or torn one.
TEST_F(GatewayTest, ConcurrentUpdatesLeaveAWholeFile) {
  const std::string head = "LOCAL_ADDR=10.1.2.3\nSCALE_GATEWAY_SERVER=";
  // The long last line makes a file cut short, or one mixed from two updates, differ from every
  // whole content.
  const std::string tail = "\nTAIL=" + std::string(4096, 't') + "\n";
  const std::string before = head + "old" + tail;
  Write(paths_.configFile, before);
  // A second script that starts while one runs leaves a mark.
  const fs::path running = dir_ / "running";
  const fs::path overlaps = dir_ / "overlaps";
  // mkdir either creates the directory or fails, in one step, so it serves as a lock: a script
  // that finds it taken writes its URI to the overlaps file. The sleep keeps the directory in
  // place long enough for another script to meet it.
  Write(paths_.restartScript, fmt::format("mkdir \"{0}\" 2>/dev/null || echo \"$1\" >> \"{1}\"\n"
                                          "sleep 0.01\nrmdir \"{0}\" 2>/dev/null\n",
                                          running.string(), overlaps.string()));
  constexpr int kThreads = 6;
  constexpr int kRounds = 8;
  // The run of x's gives the URIs different lengths, which moves the tail within the file. For
  // t=2, r=3 it is 1 + 77 % 60 = 18 characters; the most is 60, within the 63 a label may have.
  auto uriOf = [](int t, int r) {
    return fmt::format("https://gw-{}-{}.{}.example/", t, r,
                       std::string(1 + (t * 37 + r) % 60, 'x'));
  };
  // Every content a reader may see: the first one and one for each of the 6 * 8 = 48 updates. It
  // is complete before the threads start and not changed afterwards, so the reader needs no lock.
  std::set<std::string> whole = {before};
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) whole.insert(head + uriOf(t, r) + tail);
  }

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string text = Read(paths_.configFile);
      reads.fetch_add(1);
      // An empty read counts as torn as well, because the empty string is not in the set.
      if (!whole.contains(text)) torn.fetch_add(1);
    }
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the thread
    // runs.
    writers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (!ProcessGatewayInfo(uriOf(t, r), paths_).ok()) failures.fetch_add(1);
      }
    });
  }
  // The writers are joined before the reader is told to stop, so that it keeps reading through the
  // last update.
  for (std::thread& w : writers) w.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_FALSE(fs::exists(overlaps)) << "scripts ran at once: " << Read(overlaps);
  const std::string after = Read(paths_.configFile);
  // Which update comes last depends on scheduling, so any of the contents will do except the
  // first.
  EXPECT_TRUE(whole.contains(after) && after != before) << after.substr(0, 200);
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
}

// The file is 0644 after an update whatever its mode was and whatever the
// umask; a link to it stays a link.
TEST_F(GatewayTest, TheNewFileHasMode0644AndALinkStaysALink) {
  const fs::path real = dir_ / "real-config";
  Write(real, "SCALE_GATEWAY_SERVER=old\n");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  Write(paths_.restartScript, ":\n");
  // Under this umask a file created with 0644 would end up 0600, so the expected mode is reached
  // only if it is set explicitly. The umask belongs to the whole process and is put back after the
  // loop.
  const mode_t umaskBefore = ::umask(077);
  struct Case {
    const char* what;
    bool viaLink;
  };
  for (const Case& c : {Case{"the file itself", false}, Case{"a link to it", true}}) {
    SCOPED_TRACE(c.what);
    fs::path config = real;
    if (c.viaLink) {
      config = dir_ / "config";
      // The link's target is relative and is resolved from the directory that holds the link.
      fs::create_symlink("real-config", config);
      // The first round left the file at 0644; back at 0600, the second round has to earn the mode
      // again.
      ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    }
    paths_.configFile = config.string();
    const std::string uri = fmt::format("https://gw-{}", c.viaLink ? "link" : "file");
    platform::Status s = ProcessGatewayInfo(uri, paths_);
    ASSERT_TRUE(s.ok()) << s.error().Error();
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Read through the real path: had the update replaced the link instead of its target, the old
    // text would still be here.
    EXPECT_EQ(Read(real), "SCALE_GATEWAY_SERVER=" + uri + "\n");
    if (c.viaLink) {
      EXPECT_TRUE(fs::is_symlink(config));
    }
  }
  ::umask(umaskBefore);
  // Leftovers() looks for names starting with "config." and would miss a temporary file named
  // after the link's target.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("real-config.")) << e.path().filename();
  }
}

// A write that fails halfway (here: the file-size limit) leaves the old file
// and no temporary file.
TEST_F(GatewayTest, AFailedWriteLeavesTheFileAndNoTemporaryFile) {
  const std::string before = "SCALE_GATEWAY_SERVER=old\n";
  Write(paths_.configFile, before);
  Write(paths_.restartScript, ":\n");
  // The new line takes 21 + 211 + 1 = 233 bytes, well over the 64-byte limit set below.
  const std::string uri = "https://gw/" + std::string(200, 'p');
  struct sigaction ignore {
  }, previousAction{};
  // By default SIGXFSZ ends the process. With the signal ignored, the write that crosses the limit
  // returns an error instead, which is the path under test.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previousAction), 0);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be restored without
  // privileges.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  platform::Status s = ProcessGatewayInfo(uri, paths_);
  // Restored before the result is checked, so that the limit does not hit other files the test
  // process writes.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previousAction, nullptr), 0);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Error().find("write the new " + paths_.configFile), std::string::npos)
      << s.error().Error();
  EXPECT_EQ(Read(paths_.configFile), before);
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
}

// The service blocks SIGINT and SIGTERM in all its threads (and a process may
// ignore signals); the script must inherit neither, or it could not be
// stopped. dash clears an inherited mask itself but keeps ignored signals
// ignored; bash as sh keeps both. Each shell is run as "sh" from PATH.
TEST_F(GatewayTest, AScriptStillRunningStopsOnSIGTERM) {
  const fs::path pidFile = dir_ / "pid";
  // exec: the pid written is the one that sleeps.
  Write(paths_.restartScript, "echo $$ > \"" + pidFile.string() + ".tmp\"; mv \"" +
                                  pidFile.string() + ".tmp\" \"" + pidFile.string() +
                                  "\"\nexec sleep 10\n");
  const char* oldPath = std::getenv("PATH");
  // Copied into a string because the setenv calls below may invalidate the pointer getenv
  // returned.
  const std::string path = oldPath != nullptr ? oldPath : "/usr/bin:/bin";
  struct Case {
    const char* shell;
    bool ignore;  // SIGTERM ignored by the caller, else blocked
  };
  for (const Case& c : {Case{"/bin/dash", false}, Case{"/bin/dash", true}, Case{"/bin/bash", false},
                        Case{"/bin/bash", true}}) {
    SCOPED_TRACE(fmt::format("{} with SIGTERM {}", c.shell, c.ignore ? "ignored" : "blocked"));
    if (!fs::exists(c.shell)) continue;
    const fs::path bin = dir_ / "bin";
    fs::remove_all(bin);
    fs::create_directories(bin);
    // With this directory first in PATH, looking up "sh" finds the shell of this round.
    fs::create_symlink(c.shell, bin / "sh");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    // A pid left from the previous round would be taken for the new script's, and the signal would
    // go to the wrong process.
    fs::remove(pidFile);
    Write(paths_.configFile, "SCALE_GATEWAY_SERVER=old\n");

    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    struct sigaction ignore {
    }, previousAction{};
    ignore.sa_handler = SIG_IGN;
    if (c.ignore) {
      ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previousAction), 0);
    } else {
      // Must come before the caller thread is created, since a new thread inherits the signal mask
      // of the one that creates it. The ignored action in the other branch applies to the whole
      // process.
      ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    }
    // Written by the caller thread and read only after join, so it needs no lock.
    std::optional<platform::Status> result;
    std::thread caller([&] { result = ProcessGatewayInfo("https://gw", paths_); });

    pid_t pid = 0;
    // Waits at most 200 * 50 ms = 10 s for the script to report its pid.
    for (int i = 0; i < 200 && pid == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream in(pidFile);
      in >> pid;
    }
    // The check matters beyond a missing pid: kill with pid 0 would signal the test's own process
    // group.
    if (pid > 0) ::kill(pid, SIGTERM);
    // Returns even if the signal had no effect, because the sleep ends by itself after 10 seconds.
    caller.join();
    if (c.ignore) {
      ASSERT_EQ(::sigaction(SIGTERM, &previousAction, nullptr), 0);
    } else {
      ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previousMask, nullptr), 0);
    }
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_GT(pid, 0) << "the script did not start";
    // Killed by the signal, not run to its end: a failure naming the signal,
    // and the file left as it was.
    ASSERT_TRUE(result);
    EXPECT_EQ(Read(paths_.configFile), "SCALE_GATEWAY_SERVER=old\n");
    if (result->ok()) {
      // Goes on to the next shell without returning, and without asking a successful status for
      // its error.
      ADD_FAILURE() << "the script ran to its end";
      continue;
    }
    EXPECT_EQ(result->error().Code().String(), codes::ErrInternalError);
    // "Terminated" is the system's description of SIGTERM, so the error has to name the signal and
    // not just report a failure.
    EXPECT_NE(result->error().Error().find("Terminated"), std::string::npos)
        << result->error().Error();
  }
}

}  // namespace
}  // namespace tessaline::cal
