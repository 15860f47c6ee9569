// The agent's command line: the shared flags in any place, usage errors.

#include "tools/agent/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::agent {
namespace {

// Puts a program name in front of args, as main would get them. The result is empty when the line
// was accepted and c can be used, and otherwise holds the exit status. The argv pointers point
// into args' strings, so they are good only for this call.
std::optional<int> Parse(const std::vector<std::string>& args, CommandLine& c) {
  std::vector<const char*> argv = {"tessaline-agent"};
  for (const auto& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), c);
}

TEST(CommandLine, SharedFlagsStandBeforeOrAfterTheCommand) {
  // All four orders carry the same flags and values, so one set of expectations serves them all.
  // The third puts shared flags between put and its own argument.
  const std::vector<std::vector<std::string>> orders = {
      {"--url", "U", "--token-file", "F", "--retries", "7", "put", "f.bin", "--tier", "1"},
      {"put", "f.bin", "--tier", "1", "--url", "U", "--token-file", "F", "--retries", "7"},
      {"put", "--url", "U", "f.bin", "--retries", "7", "--tier", "1", "--token-file", "F"},
      {"--retries", "7", "put", "--tier", "1", "f.bin", "--token-file", "F", "--url", "U"},
  };
  for (const auto& args : orders) {
    CommandLine c;
    auto status = Parse(args, c);
    // The streamed text is evaluated only when the assertion fails, which is just when status
    // holds a value to dereference.
    ASSERT_FALSE(status.has_value()) << args[0] << " ... exit " << *status;
    EXPECT_EQ(c.verb, Verb::kPut);
    EXPECT_EQ(c.url, "U");
    EXPECT_EQ(c.tokenFile, "F");
    EXPECT_EQ(c.retries, 7);
    EXPECT_EQ(c.put.path, "f.bin");
    EXPECT_EQ(c.put.tierId, 1u);
    // No order gives --manifest, so the name comes from the input path: f.bin becomes
    // f.bin.manifest.json.
    EXPECT_EQ(c.put.manifestPath, "f.bin.manifest.json");
  }

  CommandLine get;
  ASSERT_FALSE(Parse({"get", "m.json", "out", "--concurrency", "3", "--no-progress"}, get));
  EXPECT_EQ(get.verb, Verb::kGet);
  EXPECT_EQ(get.manifestPath, "m.json");
  EXPECT_EQ(get.outPath, "out");
  EXPECT_EQ(get.concurrency, 3);
  EXPECT_TRUE(get.noProgress);

  CommandLine rm;
  ASSERT_FALSE(Parse({"rm", "m.json", "--url", "U", "--now"}, rm));
  EXPECT_EQ(rm.verb, Verb::kRm);
  EXPECT_TRUE(rm.now);
  EXPECT_EQ(rm.url, "U");
}

TEST(CommandLine, LimitsAndStandardInput) {
  CommandLine c;
  ASSERT_FALSE(Parse({"put", "-", "--tier", "2", "--manifest", "m.json", "--timeout", "30",
                      "--connect-timeout", "2.5", "--bwlimit", "1.5M"},
                     c));
  EXPECT_EQ(c.put.path, "-");
  EXPECT_EQ(c.put.manifestPath, "m.json");
  EXPECT_DOUBLE_EQ(c.timeoutSeconds, 30);
  EXPECT_DOUBLE_EQ(c.connectTimeoutSeconds, 2.5);
  // The suffix M counts in powers of two: 1.5 * 1024 * 1024 = 1572864 bytes.
  EXPECT_EQ(c.bwlimit, 1572864u);
  CommandLine q;
  ASSERT_FALSE(Parse({"rm", "m", "-q", "--json"}, q));
  EXPECT_TRUE(q.quiet);
  EXPECT_TRUE(q.json);
  EXPECT_FALSE(q.verbose);
  CommandLine d;
  // With no shared flags given, the defaults show: 120 and 10 seconds, and a bwlimit of 0 when
  // none is asked for.
  ASSERT_FALSE(Parse({"get", "m", "o"}, d));
  EXPECT_DOUBLE_EQ(d.timeoutSeconds, 120);
  EXPECT_DOUBLE_EQ(d.connectTimeoutSeconds, 10);
  EXPECT_EQ(d.bwlimit, 0u);
  // A resumed put takes its tier and its manifest's name from the partial.
  CommandLine r;
  ASSERT_FALSE(Parse({"put", "f", "--resume", "dir/f.json.partial"}, r));
  // No --tier was given and the line is still accepted, which without --resume is a usage error.
  // tierSet tells the two apart.
  EXPECT_FALSE(r.put.tierSet);
  EXPECT_EQ(r.put.resumePath, "dir/f.json.partial");
  // The manifest's path is the partial's without its .partial ending, and the directory stays.
  EXPECT_EQ(r.put.manifestPath, "dir/f.json");
}

TEST(CommandLine, UsageErrorsEndWithStatusTwoAndHelpWithZero) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The first row has no arguments at all, only the program name that Parse adds.
  const Case cases[] = {
      {{}, 2},
      {{"put", "f"}, 2},                             // no tier
      {{"put", "f", "--tier", "-1"}, 2},             // tier out of range
      {{"put", "f", "--tier", "1", "--bogus"}, 2},   // unknown flag, after the command
      {{"--bogus", "get", "m", "o"}, 2},             // unknown flag, before it
      {{"get", "m"}, 2},                             // no output
      {{"rm", "m", "--now", "extra"}, 2},            // one argument too many
      {{"put", "f", "--tier", "1", "--now"}, 2},     // another command's flag
      {{"--concurrency", "0", "get", "m", "o"}, 2},  // out of range
      {{"put", "-", "--tier", "1"}, 2},              // standard input needs --manifest
      {{"get", "m", "o", "--bwlimit", "fast"}, 2},   // not a rate
      {{"get", "m", "o", "--timeout", "0"}, 2},      // no time at all
      {{"verify"}, 2},                               // no manifest
      {{"get", "--help"}, 0},
      {{"--version"}, 0},
  };
  for (const Case& c : cases) {
    CommandLine out;
    auto status = Parse(c.args, out);
    std::string line;
    // The rows have no names, so the joined arguments tell which one failed.
    for (const auto& a : c.args) line += a + " ";
    ASSERT_TRUE(status.has_value()) << line;
    EXPECT_EQ(*status, c.status) << line;
  }
}

}  // namespace
}  // namespace tessaline::agent
