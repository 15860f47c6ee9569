// tessaline-agent as its users run it, against the service process on the
// real peers: the exit statuses a script acts on, a count-down whose answer
// is lost is never sent twice, and interrupted or killed puts and gets
// resumed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/agent_process.h"
#include "tests/e2e/service_process.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tessaline::testing::TcpProxy;

class AgentTest : public ServingTest {
 protected:
  void SetUp() override {
    ServingTest::SetUp();
    // A failure in the base SetUp does not end this function by itself, and the lines below need
    // the instance.
    if (IsSkipped() || HasFailure()) return;
    tier_ = instance_->Get("PLAIN_TIER_ID");
    work_ = instance_->dir + "/agent";
    fs::create_directories(work_);
  }

  // The environment an agent of the instance runs with.
  Env AgentEnv() const {
    // AgentProcess passes on just these variables and a PATH, so nothing from the environment of
    // the test run can reach the agent.
    return {{"DATA_URL", instance_->Get("DATA_URL")}, {"TOKEN", instance_->Get("TOKEN")}};
  }
  std::string Path(const std::string& name) const { return work_ + "/" + name; }
  std::string WriteFile(const std::string& name, const std::string& bytes) const {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before its path is returned.
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  json Manifest(const std::string& name) const { return json::parse(ReadFile(name)); }
  // `where` is appended as it stands and must begin with a space. The count covers the whole
  // table, so tests that compare it with a fixed number rely on starting from an empty one.
  std::string Chunks(const std::string& where = "") const {
    return Scalar(instance_->Database(), "SELECT COUNT(*) FROM core_chunk_journal" + where);
  }

  std::string tier_;
  std::string work_;
};

TEST_F(AgentTest, ExitStatusesTellWhatHappened) {
  const std::string token = instance_->Get("TOKEN");
  // Replaces only what follows the last dot, so the token keeps its form and the rest of its
  // content, and the service has to refuse it for its last part.
  const std::string badToken =
      token.substr(0, token.rfind('.')) + ".AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // 300007 bytes make four chunks at 100000, the last of 7 bytes.
  const std::string file = WriteFile("f.bin", Bytes(3 * 100000 + 7, 1));
  AgentProcess setup(work_, "setup");
  ASSERT_EQ(setup.Run({"put", file, "--tier", tier_, "--chunk-size", "100000", "--manifest",
                       Path("f.json")},
                      AgentEnv()),
            0)
      << setup.Err();
  // A manifest naming a chunk the service never stored.
  json missing = Manifest("f.json");
  // Only the second chunk is unknown. The first can still be fetched, so the get fails part-way
  // and has output to clean up.
  missing["chunks"][1]["chunk_id"] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::ofstream(Path("missing.json")) << missing.dump();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    // The cases show what each status stands for: 0 done, 2 wrong usage, 3 token refused, 4 chunk
    // or manifest not found, 5 service unavailable.
    int want;
    bool serviceStopped = false;
  };
  Env noToken = AgentEnv();
  noToken.erase("TOKEN");
  Env bad = AgentEnv();
  bad["TOKEN"] = badToken;
  // The cases with a stopped service must stay last, because nothing starts it again. The refused
  // get allows five retries and must still end with 3, not with the status for an unavailable
  // service.
  const Case cases[] = {
      {"done", {"get", Path("f.json"), Path("f.out")}, AgentEnv(), 0},
      {"usage: no tier", {"put", file}, AgentEnv(), 2},
      {"usage: unknown flag", {"get", Path("f.json"), Path("x"), "--bogus"}, AgentEnv(), 2},
      {"usage: no token", {"get", Path("f.json"), Path("x")}, noToken, 2},
      {"token refused", {"--retries", "5", "get", Path("f.json"), Path("x")}, bad, 3},
      {"token refused on put",
       {"put", file, "--tier", tier_, "--manifest", Path("b.json")},
       bad,
       3},
      {"chunk not found", {"get", Path("missing.json"), Path("x")}, AgentEnv(), 4},
      {"manifest not found", {"rm", Path("nowhere.json")}, AgentEnv(), 4},
      {"service stopped",
       {"--retries", "1", "get", Path("f.json"), Path("x")},
       AgentEnv(),
       5,
       true},
      {"service stopped, put",
       {"--retries", "0", "put", file, "--tier", tier_, "--manifest", Path("s.json")},
       AgentEnv(),
       5,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second of the stopped cases finds the service already gone and must not wait for it
    // again.
    if (c.serviceStopped && service_->Running()) {
      service_->Signal(SIGTERM);
      ASSERT_EQ(service_->WaitExit(), 0) << service_->Log();
    }
    // The cases share one pair of output files. Start truncates them, so Err() and Out() show the
    // current case only.
    AgentProcess agent(work_, "case");
    EXPECT_EQ(agent.Run(c.args, c.env), c.want) << agent.Err();
    // Neither token may appear in a message, whichever of them the case used.
    EXPECT_EQ(agent.Err().find(token), std::string::npos);
    EXPECT_EQ(agent.Err().find(badToken), std::string::npos);
    if (c.want != 0) {
      // The failing gets all name this same output, so a file left by any of them would show up
      // here.
      EXPECT_FALSE(fs::exists(Path("x"))) << "a failed get left its output";
      EXPECT_EQ(agent.Out(), "") << "a failed command printed a summary";
    }
  }
  EXPECT_EQ(ReadFile("f.out"), ReadFile("f.bin"));
  // A put that was refused, or that found no service, must not leave a manifest that looks like a
  // finished upload.
  EXPECT_FALSE(fs::exists(Path("b.json")));
  EXPECT_FALSE(fs::exists(Path("s.json")));
}

std::vector<std::string> SplitLines(const std::string& text);

// Lines of a file (a journal's header and records).
std::size_t Lines(const std::string& path) {
  // A file that does not exist yet has 0 lines, so it can be polled before the agent creates it. A
  // last line without its newline is counted too.
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Waits until `path` has at least `lines` lines; false when the agent ends
// first or a minute passes.
bool WaitForLines(AgentProcess& agent, const std::string& path, std::size_t lines) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The lines are checked before the agent, so one that wrote enough and then ended still counts
  // as a success.
  while (Lines(path) < lines) {
    if (!agent.Running() || std::chrono::steady_clock::now() > until) return false;
    // A short pause, because the tests want to stop the agent soon after the wanted line, well
    // before it is finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(AgentTest, APutKilledPartWayIsResumedWithoutStoringAChunkTwice) {
  constexpr std::size_t kChunks = 200;
  // The last chunk is 1234 bytes short, 18766 instead of 20000, so the resumed put also has to get
  // a partial chunk right.
  const std::string bytes = Bytes(kChunks * 20000 - 1234, 3);
  const std::string file = WriteFile("k.bin", bytes);
  const std::string partial = Path("k.json.partial");
  AgentProcess put(work_, "put");
  put.Start({"put", file, "--tier", tier_, "--chunk-size", "20000", "--concurrency", "2",
             "--manifest", Path("k.json")},
            AgentEnv());
  // One line for the header and ten for chunks.
  ASSERT_TRUE(WaitForLines(put, partial, 1 + 10)) << put.Err();
  put.Signal(SIGKILL);
  // 128 + 9 is 137: the signal ended the agent, which had no chance to tidy up.
  ASSERT_EQ(put.Wait(), 128 + SIGKILL);
  ASSERT_FALSE(fs::exists(Path("k.json")));
  // Uploads in flight at the kill may still be stored by the service.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The header line is not a chunk.
  const std::size_t named = Lines(partial) - 1;
  const std::size_t rowsAtKill = std::stoul(Chunks());
  ASSERT_LT(named, kChunks) << "the put was not killed part-way";
  // The kill can land between the service's answer and the partial
  // manifest's flush: at most one chunk per worker is then stored unnamed.
  EXPECT_GE(rowsAtKill, named);
  // The put ran with two workers. Were fewer rows stored than named, this unsigned difference
  // would wrap to a huge number; the check before it reports that case plainly.
  EXPECT_LE(rowsAtKill - named, 2u);
  std::cout << "killed with " << named << " of " << kChunks << " chunks named, "
            << rowsAtKill - named << " stored unnamed\n";

  AgentProcess resume(work_, "resume");
  // Neither the tier, the chunk size nor the manifest's path is repeated, yet k.json must be the
  // result.
  ASSERT_EQ(resume.Run({"put", file, "--resume", partial}, AgentEnv()), 0) << resume.Err();
  EXPECT_FALSE(fs::exists(partial));
  // Only the chunks the partial manifest lacked were uploaded.
  EXPECT_EQ(std::stoul(Chunks()), rowsAtKill + (kChunks - named));
  const json m = Manifest("k.json");
  ASSERT_EQ(m["chunks"].size(), kChunks);
  std::set<std::string> ids;
  for (const auto& c : m["chunks"]) ids.insert(c["chunk_id"].get<std::string>());
  // A chunk id used for two places in the file would make the set smaller than the list.
  EXPECT_EQ(ids.size(), kChunks);

  AgentProcess get(work_, "get");
  ASSERT_EQ(get.Run({"get", Path("k.json"), Path("k.out")}, AgentEnv()), 0) << get.Err();
  // Compared inside EXPECT_TRUE, so that a difference does not print megabytes of binary data.
  EXPECT_TRUE(ReadFile("k.out") == bytes) << "the file came back different";
}

TEST_F(AgentTest, InterruptedPutsAndGetsEndWith130AndResume) {
  constexpr std::size_t kChunks = 200;
  const std::string bytes = Bytes(kChunks * 20000, 4);
  const std::string file = WriteFile("i.bin", bytes);
  const std::string partial = Path("i.json.partial");

  // SIGINT: the uploads in flight are answered and named, so every chunk
  // stored is in the partial manifest.
  AgentProcess put(work_, "put");
  put.Start({"put", file, "--tier", tier_, "--chunk-size", "20000", "--concurrency", "4",
             "--manifest", Path("i.json")},
            AgentEnv());
  ASSERT_TRUE(WaitForLines(put, partial, 1 + 10)) << put.Err();
  put.Signal(SIGINT);
  // The agent catches the signal and exits by itself. The get below, stopped with SIGTERM, also
  // ends with 130 and not with 143.
  ASSERT_EQ(put.Wait(), 130) << put.Err();
  EXPECT_NE(put.Err().find("put --resume " + partial), std::string::npos) << put.Err();
  EXPECT_EQ(put.Out(), "");
  const std::size_t named = Lines(partial) - 1;
  ASSERT_LT(named, kChunks);
  // Unlike after the kill no pause is needed: the agent has waited for the answers before it
  // ended, so the numbers match exactly.
  EXPECT_EQ(std::stoul(Chunks()), named) << "a chunk was stored that no manifest names";

  // rm takes the partial manifest too.
  AgentProcess rmPartial(work_, "rmpartial");
  ASSERT_EQ(rmPartial.Run({"rm", partial}, AgentEnv()), 0) << rmPartial.Err();
  EXPECT_FALSE(fs::exists(partial)) << "a partial manifest of chunks let go stays";
  // Letting a chunk go counts its object down to 0, so no row may keep a count above or below
  // that.
  EXPECT_EQ(
      Scalar(instance_->Database(), "SELECT COUNT(*) FROM core_object_journal WHERE usecount <> 0"),
      "0");

  AgentProcess full(work_, "full");
  ASSERT_EQ(full.Run({"put", file, "--tier", tier_, "--chunk-size", "20000", "--manifest",
                      Path("j.json")},
                     AgentEnv()),
            0)
      << full.Err();

  // A get stopped part-way keeps OUT.part and its record; the same get
  // again fetches only what is missing.
  const std::string out = Path("j.out");
  // The log goes on growing through the test, so requests are counted as differences from this
  // mark.
  const std::size_t before = service_->Count("Received Download Object request");
  AgentProcess get(work_, "get");
  // A single worker keeps the get slow enough to be stopped part-way.
  get.Start({"get", Path("j.json"), out, "--concurrency", "1", "--json"}, AgentEnv());
  ASSERT_TRUE(WaitForLines(get, out + ".part.chunks", 1 + 20)) << get.Err();
  get.Signal(SIGTERM);
  ASSERT_EQ(get.Wait(), 130) << get.Err();
  EXPECT_EQ(json::parse(get.Out())["result"], "interrupted");
  // With --json every line of standard error is JSON, the signal's note too.
  for (const auto& line : SplitLines(get.Err())) {
    EXPECT_TRUE(json::parse(line, nullptr, false).is_object()) << line;
  }
  EXPECT_NE(get.Err().find("interrupted (SIGTERM)"), std::string::npos) << get.Err();
  EXPECT_FALSE(fs::exists(out));
  ASSERT_TRUE(fs::exists(out + ".part"));
  const std::size_t held = Lines(out + ".part.chunks") - 1;
  // At least the 20 chunks waited for are held, and fewer than all. Otherwise there would be
  // nothing left for the second get to prove.
  ASSERT_GE(held, 20u);
  ASSERT_LT(held, kChunks);
  const std::size_t first = service_->Count("Received Download Object request") - before;

  AgentProcess again(work_, "again");
  ASSERT_EQ(again.Run({"get", Path("j.json"), out}, AgentEnv()), 0) << again.Err();
  EXPECT_TRUE(ReadFile("j.out") == bytes) << "the file came back different";
  EXPECT_FALSE(fs::exists(out + ".part"));
  EXPECT_FALSE(fs::exists(out + ".part.chunks"));
  // Takes off everything logged up to the end of the first get. If that one held 24 of the 200
  // chunks, the second must ask for exactly 176, however many requests the first had sent.
  const std::size_t second = service_->Count("Received Download Object request") - before - first;
  EXPECT_EQ(second, kChunks - held) << "the resumed get fetched chunks it held";
}

TEST_F(AgentTest, VerifyFindsAFlippedByteAndGetChecksTheWholeFile) {
  // 500099 bytes make six chunks, the last of 99 bytes.
  const std::string bytes = Bytes(5 * 100000 + 99, 5);
  const std::string file = WriteFile("v.bin", bytes);
  AgentProcess put(work_, "put");
  ASSERT_EQ(put.Run({"put", file, "--tier", tier_, "--chunk-size", "100000", "--manifest",
                     Path("v.json")},
                    AgentEnv()),
            0)
      << put.Err();
  const json m = Manifest("v.json");
  EXPECT_EQ(m["version"], 2);
  EXPECT_EQ(m["file_size"], bytes.size());
  EXPECT_EQ(m["sha256"], Sha256Hex(bytes));

  // A local check needs no service and no token.
  AgentProcess same(work_, "same");
  // The empty environment holds neither an address nor a token, so any attempt to reach the
  // service would make this fail.
  EXPECT_EQ(same.Run({"verify", Path("v.json"), file}, {}), 0) << same.Err();
  std::string flipped = bytes;
  // Byte 300007 lies in chunk 3, counted from 0, which starts at 300000. Flipping one bit leaves
  // the length as it was, so only the content can give it away.
  flipped[300007] ^= 0x20;
  const std::string damaged = WriteFile("v.damaged", flipped);
  AgentProcess differs(work_, "differs");
  EXPECT_EQ(differs.Run({"verify", Path("v.json"), damaged}, {}), 1);
  EXPECT_NE(differs.Err().find("1 of 6 chunks differ (chunk 3 at offset 300000)"),
            std::string::npos)
      << differs.Err();

  // Without a file, the stored chunks are downloaded and checked.
  AgentProcess stored(work_, "stored");
  EXPECT_EQ(stored.Run({"verify", Path("v.json")}, AgentEnv()), 0) << stored.Err();
  // Position 0: the output must begin with this text.
  EXPECT_EQ(stored.Out().find("verify the stored chunks"), 0u) << stored.Out();

  // A manifest whose file digest is another file's fails get, which leaves
  // nothing behind.
  json other = m;
  // The entries of the chunks are unchanged and still match what is stored, so only the check of
  // the whole file can fail.
  other["sha256"] = Sha256Hex(flipped);
  std::ofstream(Path("other.json")) << other.dump();
  AgentProcess get(work_, "get");
  EXPECT_EQ(get.Run({"get", Path("other.json"), Path("v.out")}, AgentEnv()), 1);
  EXPECT_NE(get.Err().find("SHA-256 of the whole file"), std::string::npos) << get.Err();
  EXPECT_FALSE(fs::exists(Path("v.out")));
  EXPECT_FALSE(fs::exists(Path("v.out.part")));
}

// The lines of a text.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Empty lines are kept, but a final newline adds no empty line at the end. One JSON line
  // therefore gives a list of one.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(AgentTest, OutputForPeopleAndForPrograms) {
  // 300001 bytes give four chunks, the last of a single byte.
  const std::string bytes = Bytes(3 * 100000 + 1, 7);
  const std::string file = WriteFile("o.bin", bytes);
  AgentProcess programs(work_, "json");
  // The flag stands before the command here and after it in the other tests. Both places must
  // work.
  ASSERT_EQ(programs.Run({"--json", "put", file, "--tier", tier_, "--chunk-size", "100000",
                          "--manifest", Path("o.json")},
                         AgentEnv()),
            0)
      << programs.Err();
  const auto out = SplitLines(programs.Out());
  ASSERT_EQ(out.size(), 1u) << programs.Out();
  const json result = json::parse(out[0]);
  EXPECT_EQ(result["command"], "put");
  EXPECT_EQ(result["result"], "done");
  EXPECT_EQ(result["exit"], 0);
  EXPECT_EQ(result["bytes"], bytes.size());
  EXPECT_EQ(result["chunks"], 4);
  EXPECT_EQ(result["retries"], 0);
  EXPECT_TRUE(result["seconds"].is_number());
  // The summary for programs goes to standard output alone, and a run without trouble writes
  // nothing to standard error.
  EXPECT_EQ(programs.Err(), "");

  // -q: nothing at all when it went well; -v: a note per chunk.
  AgentProcess quiet(work_, "quiet");
  ASSERT_EQ(quiet.Run({"get", Path("o.json"), Path("o.out"), "-q"}, AgentEnv()), 0);
  EXPECT_EQ(quiet.Out(), "");
  EXPECT_EQ(quiet.Err(), "");
  AgentProcess verbose(work_, "verbose");
  ASSERT_EQ(verbose.Run({"get", Path("o.json"), Path("o.out2"), "-v"}, AgentEnv()), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(verbose.Err().find("fetched chunk " + std::to_string(i) + " "), std::string::npos)
        << verbose.Err();
  }
  EXPECT_NE(verbose.Out().find(" MiB/s"), std::string::npos) << verbose.Out();

  // A failure for programs: the result object, and the error as a JSON line.
  Env bad = AgentEnv();
  // Alters the token at its beginning, where the first test altered its end.
  bad["TOKEN"] = "x" + bad["TOKEN"];
  AgentProcess refused(work_, "refused");
  // -q silences only a run that went well: the result object and the error lines must still
  // appear.
  EXPECT_EQ(refused.Run({"get", Path("o.json"), Path("o.out3"), "--json", "-q"}, bad), 3);
  const json failed = json::parse(refused.Out());
  EXPECT_EQ(failed["result"], "refused");
  EXPECT_EQ(failed["exit"], 3);
  EXPECT_NE(failed["error"].get<std::string>().find("HTTP 401"), std::string::npos);
  const auto err = SplitLines(refused.Err());
  ASSERT_FALSE(err.empty());
  for (const auto& line : err) {
    EXPECT_TRUE(json::parse(line).contains("error")) << line;
    EXPECT_EQ(line.find(bad["TOKEN"]), std::string::npos);
  }
}

int PortOf(const std::string& url);

TEST_F(AgentTest, StreamsAndLimits) {
  // put - from a pipe: no seek, the manifest records the size read.
  const std::string bytes = Bytes(3 * 100000 + 4321, 6);
  const std::string fifo = Path("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO blocks until its other end is opened too. The agent opens the reading end as
  // its standard input, so the writing has to happen in a thread beside it.
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    // Pieces of 65536 bytes do not line up with chunks of 100000, so the agent has to fill a chunk
    // from several reads.
    for (std::size_t at = 0; at < bytes.size(); at += 65536) out << bytes.substr(at, 65536);
  });
  AgentProcess put(work_, "put");
  const int status =
      put.Run({"put", "-", "--tier", tier_, "--chunk-size", "100000", "--manifest", Path("s.json")},
              AgentEnv(), fifo);
  writer.join();
  // Checked only after the join: an ASSERT that returned with the thread still joinable would end
  // the whole test program.
  ASSERT_EQ(status, 0) << put.Err();
  const json m = Manifest("s.json");
  EXPECT_EQ(m["file_size"], bytes.size());
  EXPECT_EQ(m["chunks"].size(), 4u);
  EXPECT_EQ(m["sha256"], Sha256Hex(bytes));
  AgentProcess get(work_, "get");
  ASSERT_EQ(get.Run({"get", Path("s.json"), Path("s.out")}, AgentEnv()), 0) << get.Err();
  EXPECT_TRUE(ReadFile("s.out") == bytes) << "the stream came back different";

  // --timeout: a service that never answers fails as unavailable after the
  // retries, in about the time given, not the 120 s default.
  TcpProxy hang(PortOf(instance_->Get("DATA_URL")));
  // One hanging connection for the first try and one for the single retry.
  hang.Script({TcpProxy::Hang(), TcpProxy::Hang()});
  Env viaHang = AgentEnv();
  viaHang["DATA_URL"] = hang.Url();
  AgentProcess slow(work_, "slow");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.Run({"get", Path("s.json"), Path("x"), "--timeout", "1", "--retries", "1",
                      "--concurrency", "1"},
                     viaHang),
            5)
      << slow.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  // Exactly the first try and its retry. With more workers other chunks would have connected as
  // well, hence the concurrency of 1.
  EXPECT_EQ(hang.Accepts(), 2);

  // --bwlimit: 4 chunks of 100000 bytes at 200000 bytes/s cannot take less
  // than the three chunks after the first, 1.5 s (a cap makes it no faster).
  AgentProcess capped(work_, "capped");
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_EQ(capped.Run({"get", Path("s.json"), Path("c.out"), "--bwlimit", "200000"}, AgentEnv()),
            0)
      << capped.Err();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  EXPECT_GE(seconds, 1.5);
  std::cout << "get of " << bytes.size() << " bytes capped at 200000 B/s: " << seconds << " s\n";
  EXPECT_TRUE(ReadFile("c.out") == bytes);
}

// Takes what follows the last colon, and stoi stops at the first character that is not a digit, so
// a path after the port does no harm. A URL without a port makes it throw.
int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

TEST_F(AgentTest, ACountDownWhoseAnswerIsLostIsNotSentAgain) {
  // Three chunks: two of 100000 bytes and one of 50000.
  const std::string file = WriteFile("d.bin", Bytes(250000, 2));
  AgentProcess put(work_, "put");
  ASSERT_EQ(put.Run({"put", file, "--tier", tier_, "--chunk-size", "100000", "--manifest",
                     Path("d.json")},
                    AgentEnv()),
            0)
      << put.Err();
  const json m = Manifest("d.json");
  ASSERT_EQ(m["chunks"].size(), 3u);
  std::string ids;
  for (const auto& c : m["chunks"]) {
    // Builds a quoted list for the IN clause, such as 'a','b','c', with a comma before each id but
    // the first.
    ids += (ids.empty() ? "'" : ",'") + c["chunk_id"].get<std::string>() + "'";
  }
  auto useCounts = [&] {
    return Scalar(instance_->Database(),
                  "SELECT GROUP_CONCAT(o.usecount) FROM core_chunk_journal c JOIN "
                  "core_object_journal o ON c.objectid = o.objectid WHERE c.chunkid IN (" +
                      ids + ")");
  };
  ASSERT_EQ(useCounts(), "1,1,1");

  // The request reaches the service, which counts down; its answer never
  // reaches the agent.
  TcpProxy proxy(PortOf(instance_->Get("DATA_URL")));
  // The " HTTP" after the path ends the match there, so a request to delete_chunk_immediate, which
  // begins with the same text, is not cut.
  proxy.CutAt("/api/v1/objects/delete_chunk HTTP", /*forwardFirst=*/true);
  Env viaProxy = AgentEnv();
  viaProxy["DATA_URL"] = proxy.Url();
  AgentProcess rm(work_, "rm");
  // Three retries are allowed, but they must not be used: the agent cannot know whether the
  // count-down happened, and a second one could let go of a use that is not its own.
  EXPECT_EQ(rm.Run({"rm", Path("d.json"), "--retries", "3"}, viaProxy), 1) << rm.Err();
  EXPECT_TRUE(proxy.CutDone());
  EXPECT_EQ(useCounts(), "0,0,0") << "counted down other than once";
  // One request carries all three chunks, so a single line in the log shows that nothing was sent
  // again.
  EXPECT_EQ(service_->Count("Received delete chunk request for"), 1u);
  // As the one answer covered every chunk, each of them is in doubt and has to be named.
  for (const auto& c : m["chunks"]) {
    EXPECT_NE(rm.Err().find("chunk in doubt: " + c["chunk_id"].get<std::string>()),
              std::string::npos)
        << rm.Err();
  }
  EXPECT_NE(rm.Err().find("3 chunks in doubt"), std::string::npos) << rm.Err();
  EXPECT_TRUE(fs::exists(Path("d.json"))) << "the manifest is left for later";

  // An immediate delete is repeated after the same loss, and is done.
  proxy.CutAt("/api/v1/objects/delete_chunk_immediate HTTP", /*forwardFirst=*/true);
  AgentProcess now(work_, "now");
  // Deleting outright a second time leaves the same result as once, so this command may be
  // repeated. It works from the manifest that the failed rm left in place.
  EXPECT_EQ(now.Run({"rm", "--now", Path("d.json")}, viaProxy), 0) << now.Err();
  EXPECT_TRUE(proxy.CutDone());
  // The rows are gone, and GROUP_CONCAT over no rows is NULL. Counts of 0 would mean that the
  // chunks were still recorded.
  EXPECT_EQ(useCounts(), "NULL");
  EXPECT_EQ(Chunks(), "0");
}

}  // namespace
}  // namespace tessaline::e2e
