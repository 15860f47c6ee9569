// The agent tool without a service: how files are cut, the checksum texts
// the chunk routes speak, the manifest format, the request and answer texts,
// and which failures are tried again.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "src/platform/backoff.h"
#include "tools/agent/chunking.h"
#include "tools/agent/client.h"
#include "tools/agent/exit_status.h"
#include "tools/agent/journal_file.h"
#include "tools/agent/manifest.h"
#include "tools/agent/output.h"
#include "tools/agent/partial_manifest.h"
#include "tools/agent/progress.h"
#include "tools/agent/rate_limit.h"
#include "tools/agent/retry.h"
#include "tools/agent/transfer.h"

namespace tessaline::agent {
namespace {

// The manifest tests lean on two things here: a chunk size of kMiB4 decodes while kMiB4 + 1 is
// refused, and the literals 4194304 and 4194304.5 further down stand for this same size written
// out.
constexpr std::uint64_t kMiB4 = kMaxChunkSize;

// A view over the caller's characters, not a copy, so the string has to outlive the span. The
// length comes from the view and not from a terminator, which is why data made of NUL bytes can be
// passed.
std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Covers both sides of each boundary: a file of exactly one chunk size must not gain an empty
// second chunk, and one byte more must give a chunk of length 1. With 10 bytes cut at 3, the
// offsets run 0, 3, 6, 9 and the last length is 1. An empty file and a chunk size of 0 both give
// an empty plan, so a zero divisor must not reach a division.
TEST(PlanChunks, CutsAtTheChunkSizeWithAShortLastChunk) {
  struct Case {
    std::uint64_t fileSize;
    std::uint64_t chunkSize;
    std::vector<ChunkSpan> want;
  };
  const Case cases[] = {
      {0, kMiB4, {}},
      {1, kMiB4, {{0, 1}}},
      {kMiB4 - 1, kMiB4, {{0, kMiB4 - 1}}},
      {kMiB4, kMiB4, {{0, kMiB4}}},
      {kMiB4 + 1, kMiB4, {{0, kMiB4}, {kMiB4, 1}}},
      {3 * kMiB4, kMiB4, {{0, kMiB4}, {kMiB4, kMiB4}, {2 * kMiB4, kMiB4}}},
      {10, 3, {{0, 3}, {3, 3}, {6, 3}, {9, 1}}},
      {10, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlanChunks(c.fileSize, c.chunkSize), c.want)
        << "file " << c.fileSize << " chunk " << c.chunkSize;
  }
}

TEST(PlanChunks, CoversLargeFilesWithoutGaps) {
  // That is 4,194,316,345 bytes, more than a signed 32-bit integer holds, so offsets kept in an
  // int would go wrong before the last chunk.
  const std::uint64_t size = 1000 * kMiB4 + 12345;
  auto chunks = PlanChunks(size, kMiB4);
  // Fatal rather than EXPECT, because back() below is undefined on an empty vector.
  ASSERT_EQ(chunks.size(), 1001u);
  // Where the next chunk has to start. Comparing each offset with the running sum of lengths
  // catches gaps and overlaps alike, and the sum must end exactly at the file size.
  std::uint64_t next = 0;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.offset, next);
    EXPECT_LE(c.length, kMiB4);
    next += c.length;
  }
  EXPECT_EQ(next, size);
  EXPECT_EQ(chunks.back().length, 12345u);
}

// The two digests are spoken in different texts: MD5 as padded base64, 24 characters for its 16
// bytes, and SHA-256 as 64 lower-case hex digits. Mixing them up is refused elsewhere in these
// tests, so both the value and the spelling are fixed here.
TEST(Checksums, TextsAsTheServiceComputesThem) {
  struct Case {
    std::string data;
    std::string md5;
    std::string sha256;
  };
  const Case cases[] = {
      {"", "1B2M2Y8AsgTpgAmY7PhCfg==",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "kAFQmDzST7DWlj99KOF/cg==",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"The quick brown fox jumps over the lazy dog", "nhB9nTcrtoJr2B01QqQZ1g==",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
      {std::string(kMiB4, '\0'), "tc+p1sj+vWGPkawoQ9UKHA==",
       "bb9f8df61474d25e71fa00722318cd387396ca1736605e1248821cc0de3d3af8"},
  };
  for (const Case& c : cases) {
    // Failures name the size instead of the data, since the last case is a whole chunk of NUL
    // bytes.
    EXPECT_EQ(Md5Base64(Bytes(c.data)), c.md5) << c.data.size() << " bytes";
    EXPECT_EQ(Sha256Hex(Bytes(c.data)), c.sha256) << c.data.size() << " bytes";
    // The format check has to accept what Md5Base64 produces, including the empty input's digest.
    EXPECT_TRUE(IsMd5Base64(c.md5));
  }
}

// The valid manifest the other tests start from: three chunks that touch, two full and a last one
// of 7 bytes. No digest is set, so it encodes as version 1. The checksums only need the right
// form, as no file data is read against them. Changing a length or an offset here also means
// changing the edits in the refusal cases, which are worked out from these numbers.
Manifest Sample() {
  Manifest m;
  m.file = "sample.bin";
  // Must equal the sum of the chunk lengths, kMiB4 + kMiB4 + 7, or the sample itself would be
  // refused.
  m.fileSize = 2 * kMiB4 + 7;
  m.chunkSize = kMiB4;
  // The largest value 32 bits hold; one more is a refusal case below.
  m.tierId = 4294967295u;
  // The largest unsigned 64-bit value. A path through a double would round it to 2^64, and a
  // signed 64-bit integer cannot hold it, so the round trip shows either mistake.
  m.runId = 18446744073709551615ull;
  m.chunks = {
      {0, kMiB4, "0f8fad5b-d9cb-469f-a165-70867728950e", "tc+p1sj+vWGPkawoQ9UKHA=="},
      {kMiB4, kMiB4, "7c9e6679-7425-40de-944b-e07fc1f90ae7", "kAFQmDzST7DWlj99KOF/cg=="},
      {2 * kMiB4, 7, "c9bf9e57-1685-4c89-bafb-ff5af830be8a", "nhB9nTcrtoJr2B01QqQZ1g=="},
  };
  return m;
}

// Encoding and decoding must be inverses for a manifest with chunks, one without any, and one with
// a digest. The last matters because the digest is what moves the written version from 1 to 2.
TEST(ManifestFormat, RoundTripsThroughTextAndFiles) {
  Manifest empty;
  empty.file = "empty";
  empty.chunkSize = kMiB4;
  empty.tierId = 3;
  empty.runId = 9;
  Manifest withDigest = Sample();
  // 63 letters and one digit make the 64 characters a digest needs, with both kinds of lower-case
  // hex character in it.
  withDigest.sha256 = std::string(63, 'a') + "0";
  EXPECT_EQ(nlohmann::json::parse(EncodeManifest(withDigest))["version"], 2);
  EXPECT_EQ(nlohmann::json::parse(EncodeManifest(Sample()))["version"], 1);
  for (const Manifest& m : {Sample(), empty, withDigest}) {
    auto back = DecodeManifest(EncodeManifest(m));
    ASSERT_TRUE(back.ok()) << back.error().Error();
    EXPECT_EQ(*back, m);
  }

  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("agent-manifest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "m.json").string();
  ASSERT_TRUE(WriteManifestFile(path, Sample()).ok());
  // A successful write must not leave its sibling with the .tmp suffix behind.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto read = ReadManifestFile(path);
  ASSERT_TRUE(read.ok()) << read.error().Error();
  EXPECT_EQ(*read, Sample());
  EXPECT_FALSE(ReadManifestFile((dir / "missing.json").string()).ok());
  std::filesystem::remove_all(dir);
}

// Old manifests must stay readable, and writing one back must not upgrade it. The last comparison
// is between parsed values, so white space and key order may differ, but a changed version or an
// added sha256 key fails it.
TEST(ManifestFormat, ReadsTheManifestsEarlierToolsWrote) {
  // As the tool wrote them before the file's SHA-256 was recorded.
  const std::string v1 = R"({
 "version": 1,
 "file": "fox",
 "file_size": 7,
 "chunk_size": 4194304,
 "tier_id": 2,
 "run_id": 77,
 "chunks": [
  {
   "offset": 0,
   "length": 7,
   "chunk_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
   "md5": "kAFQmDzST7DWlj99KOF/cg=="
  }
 ]
}
)";
  auto m = DecodeManifest(v1);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->fileSize, 7u);
  EXPECT_EQ(m->runId, 77u);
  EXPECT_TRUE(m->sha256.empty());
  ASSERT_EQ(m->chunks.size(), 1u);
  // Written back unchanged in meaning: still version 1, no digest made up.
  EXPECT_EQ(nlohmann::json::parse(EncodeManifest(*m)), nlohmann::json::parse(v1));
}

// The unedited sample decodes, as the round-trip test shows, so a refusal here is owed to the
// edit. Where one change would break a second rule as well, the edit repairs that rule, so that
// only the named one is left to refuse the text.
TEST(ManifestFormat, RefusesWhatDoesNotDescribeTheFileExactly) {
  // Each case edits the sample's JSON text.
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
  };
  const Case cases[] = {
      {"other version", [](nlohmann::json& j) { j["version"] = 3; }},
      {"version 2 without its SHA-256", [](nlohmann::json& j) { j["version"] = 2; }},
      {"SHA-256 in upper case",
       [](nlohmann::json& j) {
         // Version 2 is set as well, so that the digest is read as part of a version that requires
         // one.
         j["version"] = 2;
         j["sha256"] = std::string(64, 'A');
       }},
      {"SHA-256 too short",
       [](nlohmann::json& j) {
         j["version"] = 2;
         j["sha256"] = std::string(63, 'a');
       }},
      {"SHA-256 as a number",
       [](nlohmann::json& j) {
         j["version"] = 2;
         j["sha256"] = 5;
       }},
      {"no file size", [](nlohmann::json& j) { j.erase("file_size"); }},
      {"run id as text", [](nlohmann::json& j) { j["run_id"] = "5"; }},
      {"negative tier", [](nlohmann::json& j) { j["tier_id"] = -1; }},
      {"tier beyond 32 bits", [](nlohmann::json& j) { j["tier_id"] = 4294967296ull; }},
      {"fractional offset", [](nlohmann::json& j) { j["chunks"][1]["offset"] = 4194304.5; }},
      {"chunks not a list", [](nlohmann::json& j) { j["chunks"] = nlohmann::json::object(); }},
      {"chunk size over 4 MiB", [](nlohmann::json& j) { j["chunk_size"] = kMiB4 + 1; }},
      {"chunk size 0", [](nlohmann::json& j) { j["chunk_size"] = 0; }},
      {"gap", [](nlohmann::json& j) { j["chunks"][1]["offset"] = kMiB4 + 1; }},
      {"overlap", [](nlohmann::json& j) { j["chunks"][2]["offset"] = 2 * kMiB4 - 1; }},
      {"chunk longer than the chunk size",
       [](nlohmann::json& j) {
         // The first chunk grows by one byte, so the later offsets and the file size move by one
         // too: (kMiB4 + 1) + kMiB4 + 7 = 2 * kMiB4 + 8. The chunks still touch and still add up,
         // leaving the length limit as the rule that is broken.
         j["chunks"][0]["length"] = kMiB4 + 1;
         j["chunks"][1]["offset"] = kMiB4 + 1;
         j["chunks"][2]["offset"] = 2 * kMiB4 + 1;
         j["file_size"] = 2 * kMiB4 + 8;
       }},
      {"empty chunk",
       [](nlohmann::json& j) {
         j["chunks"][2]["length"] = 0;
         // Shortened by the 7 bytes the last chunk lost, so the sizes still agree and only the
         // empty chunk is wrong.
         j["file_size"] = 2 * kMiB4;
       }},
      {"file longer than its chunks", [](nlohmann::json& j) { j["file_size"] = 2 * kMiB4 + 8; }},
      {"upper-case chunk id",
       [](nlohmann::json& j) {
         j["chunks"][0]["chunk_id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
       }},
      {"chunk id without hyphens",
       [](nlohmann::json& j) {
         // Four zeros make up for the four missing hyphens. The text keeps the usual 36
         // characters, so checking the length alone would let it through.
         j["chunks"][0]["chunk_id"] = "0f8fad5bd9cb469fa16570867728950e0000";
       }},
      {"empty chunk id", [](nlohmann::json& j) { j["chunks"][0]["chunk_id"] = ""; }},
      {"md5 in hex",
       [](nlohmann::json& j) { j["chunks"][0]["md5"] = "b5cfa9d6c8febd618f91ac2843d50a1c"; }},
      {"md5 without padding",
       [](nlohmann::json& j) { j["chunks"][0]["md5"] = "tc+p1sj+vWGPkawoQ9UKHA"; }},
      {"run id 0 with chunks", [](nlohmann::json& j) { j["run_id"] = 0; }},
  };
  const nlohmann::json sample = nlohmann::json::parse(EncodeManifest(Sample()));
  for (const Case& c : cases) {
    // A fresh copy for each case; edits must not pile up, or a later case could be refused for an
    // earlier one's damage.
    nlohmann::json j = sample;
    c.edit(j);
    EXPECT_FALSE(DecodeManifest(j.dump()).ok()) << c.name;
  }
  // Texts that never get as far as the field rules: nothing at all, JSON that is not an object,
  // and a manifest cut off after 40 characters.
  EXPECT_FALSE(DecodeManifest("").ok());
  EXPECT_FALSE(DecodeManifest("[1,2]").ok());
  EXPECT_FALSE(DecodeManifest(EncodeManifest(Sample()).substr(0, 40)).ok());
}

// Follows a partial manifest through its life: created with a header line, appended to one record
// per line, torn, read, reopened at the last good byte and completed. The edited headers and
// records come after that, and last a stream of unknown size and a whole manifest under the same
// path.
TEST(PartialManifest, SurvivesATornLastLineAndRefusesWhatIsOutOfPlace) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("agent-partial-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "m.json.partial").string();
  Manifest m = Sample();
  {
    // The inner scope destroys the journal before the file is read and before a plain stream
    // appends to it.
    auto j = JournalFile::Create(path, PartialHeader(m, /*sizeKnown=*/true));
    ASSERT_TRUE(j.ok()) << j.error().Message();
    // In the order the answers came, not by offset.
    ASSERT_TRUE((*j)->Append(ChunkRecord(m.chunks[2])).ok());
    // Written as chunk 2, then chunk 0. The reader is expected to return them by offset, so
    // callers need not know the order of arrival.
    ASSERT_TRUE((*j)->Append(ChunkRecord(m.chunks[0])).ok());
  }
  EXPECT_TRUE(IsPartialManifest(path));
  // A third record torn by a crash while it was written.
  const std::string torn = ChunkRecord(m.chunks[1]).dump().substr(0, 30);
  { std::ofstream(path, std::ios::app | std::ios::binary) << torn; }
  auto p = ReadPartialManifest(path);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_TRUE(p->sizeKnown);
  EXPECT_EQ(p->manifest.runId, m.runId);
  EXPECT_EQ(p->manifest.tierId, m.tierId);
  EXPECT_EQ(p->manifest.fileSize, m.fileSize);
  // The outer parentheses keep the preprocessor from taking the comma between the braces as a
  // macro argument separator.
  EXPECT_EQ(p->manifest.chunks, (std::vector<ManifestChunk>{m.chunks[0], m.chunks[2]}));
  // validBytes ends after the last whole record. It is what Reopen needs: the file's size less the
  // 30 torn characters.
  EXPECT_EQ(p->validBytes, std::filesystem::file_size(path) - torn.size());
  // Appending after a reopen cuts the torn line off first.
  {
    // Were the torn bytes left in place, the new record would continue their line and neither
    // could be parsed.
    auto j = JournalFile::Reopen(path, p->validBytes);
    ASSERT_TRUE(j.ok());
    ASSERT_TRUE((*j)->Append(ChunkRecord(m.chunks[1])).ok());
  }
  auto all = ReadPartialManifest(path);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // The file now holds the records in the order 2, 0, 1, yet they come back equal to the sample's
  // list.
  EXPECT_EQ(all->manifest.chunks, m.chunks);

  // What a partial manifest cannot hold, each a header or a record edited.
  struct Case {
    const char* name;
    std::function<void(nlohmann::json& header, nlohmann::json& record)> edit;
  };
  const Case cases[] = {
      {"not marked partial", [](auto& h, auto&) { h.erase("partial"); }},
      {"partial as text", [](auto& h, auto&) { h["partial"] = "yes"; }},
      {"other version", [](auto& h, auto&) { h["version"] = 2; }},
      {"run id 0", [](auto& h, auto&) { h["run_id"] = 0; }},
      {"chunk size over 4 MiB", [](auto& h, auto&) { h["chunk_size"] = kMiB4 + 1; }},
      {"chunk between two places", [](auto&, auto& r) { r["offset"] = 5; }},
      {"short chunk before the end", [](auto&, auto& r) { r["length"] = 7; }},
      {"chunk beyond the end", [](auto&, auto& r) { r["offset"] = 3 * kMiB4; }},
      {"bad chunk id", [](auto&, auto& r) { r["chunk_id"] = "x"; }},
      {"md5 in hex", [](auto&, auto& r) { r["md5"] = "b5cfa9d6c8febd618f91ac2843d50a1c"; }},
      {"negative offset", [](auto&, auto& r) { r["offset"] = -1; }},
  };
  // Header and record start out valid each time. With the size known, a chunk must sit on a
  // multiple of the chunk size, lie within the file and be full unless it is the last: 7 bytes at
  // offset 0 is refused, though 7 bytes at 2 * kMiB4 is fine.
  for (const Case& c : cases) {
    nlohmann::json h = PartialHeader(m, true);
    nlohmann::json r = ChunkRecord(m.chunks[0]);
    c.edit(h, r);
    // The temporary stream is closed at the end of this statement, before the read. The record's
    // closing newline matters: a torn last line is forgiven, so a bad record must be a complete
    // line to be refused.
    std::ofstream(path, std::ios::trunc) << h.dump() << "\n" << r.dump() << "\n";
    EXPECT_FALSE(ReadPartialManifest(path).ok()) << c.name;
  }
  // A stream's size is unknown: any full chunk, and a short one, fit.
  nlohmann::json h = PartialHeader(m, /*sizeKnown=*/false);
  // An unknown size is written as null, which keeps it distinct from a file of 0 bytes.
  EXPECT_TRUE(h["file_size"].is_null());
  // Just the third chunk, without the two before it: holes are allowed while a transfer is
  // unfinished, and a short chunk fits because nothing says yet where the stream ends.
  std::ofstream(path, std::ios::trunc) << h.dump() << "\n"
                                       << ChunkRecord(m.chunks[2]).dump() << "\n";
  auto stream = ReadPartialManifest(path);
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  EXPECT_FALSE(stream->sizeKnown);
  // A whole manifest is no partial one, and is read as before.
  ASSERT_TRUE(WriteManifestFile(path, m).ok());
  // The two formats must not be taken for each other, since the choice of reader rests on this
  // answer.
  EXPECT_FALSE(IsPartialManifest(path));
  EXPECT_FALSE(ReadPartialManifest(path).ok());
  std::filesystem::remove_all(dir);
}

TEST(RequestTexts, ArgumentsBodiesAndAnswers) {
  // Compared as text, not as parsed JSON, so key order and the absence of spaces are fixed too.
  EXPECT_EQ(UploadArg(7, 3, "kAFQmDzST7DWlj99KOF/cg=="),
            R"({"runid":7,"tierid":3,"checksum":"kAFQmDzST7DWlj99KOF/cg=="})");
  EXPECT_EQ(DownloadArg("0f8fad5b-d9cb-469f-a165-70867728950e"),
            R"({"chunkid":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  const std::vector<std::string> ids = {"a", "b"};
  // The run id must come out as plain digits at the full 64 bits, with no exponent and no
  // rounding.
  EXPECT_EQ(DeleteBody(18446744073709551615ull, ids),
            R"({"runid":18446744073709551615,"chunkids":[{"chunkid":"a"},{"chunkid":"b"}]})");

  // The service writes {"chunkid": ...} and a newline; keys match in any case.
  struct Answer {
    std::string body;
    bool ok;
    std::string id;
  };
  const Answer uploads[] = {
      {"{\"chunkid\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\"}\n", true,
       "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
      {R"({"ChunkID":"x"})", true, "x"},
      {R"({"chunkid":""})", false, ""},
      {R"({"chunkid":5})", false, ""},
      {R"({"id":"x"})", false, ""},
      {"not json", false, ""},
  };
  for (const Answer& a : uploads) {
    auto id = ParseUploadAnswer(a.body);
    EXPECT_EQ(id.ok(), a.ok) << a.body;
    // Both are tested because a wrong result has already been reported above, and reading the
    // value of a failed result is not allowed.
    if (a.ok && id.ok()) {
      EXPECT_EQ(*id, a.id);
    }
  }
  const std::string sha = std::string(64, 'a');
  // The answer to a download carries a SHA-256 in hex under the same key, "checksum", that an
  // upload uses for its base64 MD5. The reader must refuse the MD5 form. The space after the colon
  // shows that the text is parsed as JSON and not matched.
  auto sum = ParseDownloadArg(R"({"checksum": ")" + sha + "\"}");
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, sha);
  EXPECT_FALSE(ParseDownloadArg(R"({"checksum":"kAFQmDzST7DWlj99KOF/cg=="})").ok());
  EXPECT_FALSE(ParseDownloadArg("").ok());

  EXPECT_EQ(
      DescribeFailedAnswer(
          400,
          R"({"error":{"code":"ErrInputError","message":"Invalid input","detail":"Chunk checksum mismatch at server upload"}})"),
      "HTTP 400 ErrInputError: Invalid input (Chunk checksum mismatch at server upload)");
  // A body that is not the service's JSON is shown as it is, made to fit one line: the inner
  // newline becomes a space and the last one is dropped. With an empty body the colon goes as
  // well.
  EXPECT_EQ(DescribeFailedAnswer(502, "Bad\ngateway\n"), "HTTP 502: Bad gateway");
  EXPECT_EQ(DescribeFailedAnswer(500, ""), "HTTP 500");
}

TEST(RetryRules, TransportFailuresAndServerSideFailuresOnly) {
  const Outcome lost{.transportFailed = true};                        // broke after sending
  const Outcome refused{.transportFailed = true, .neverSent = true};  // no connection at all
  const Outcome canceled{.transportFailed = true, .canceled = true};
  const Outcome badBytes{.badBytes = true, .status = 200};
  auto answered = [](long status) { return Outcome{.status = status}; };
  // The status alone would allow another try, as the plain 429 cases show; notFound overrides it,
  // because asking again will not make the chunk appear.
  const Outcome missing{.status = 429, .code = "ErrDBAccessFailed", .notFound = true};
  struct Case {
    Operation op;
    Outcome outcome;
    bool retry;
  };
  const Case cases[] = {
      {Operation::kUpload, lost, true},
      {Operation::kUpload, refused, true},
      {Operation::kUpload, answered(500), true},
      {Operation::kUpload, answered(503), true},
      {Operation::kUpload, answered(429), true},
      {Operation::kUpload, answered(400), false},
      {Operation::kUpload, answered(401), false},
      {Operation::kUpload, answered(404), false},
      {Operation::kDownload, lost, true},
      {Operation::kDownload, badBytes, true},
      {Operation::kDownload, canceled, false},
      {Operation::kDownload, missing, false},
      {Operation::kUpload, canceled, false},
      {Operation::kDownload, answered(503), true},
      {Operation::kDownload, answered(400), false},
      {Operation::kDeleteNow, lost, true},
      {Operation::kDeleteNow, answered(401), false},
      {Operation::kDeleteNow, answered(429), true},
      {Operation::kDeleteNow, answered(500), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldRetry(c.op, c.outcome), c.retry)
        << "op " << static_cast<int>(c.op) << " transport " << c.outcome.transportFailed
        << " neverSent " << c.outcome.neverSent << " status " << c.outcome.status;
  }
}

// Operation::kDelete is stricter than kDeleteNow: a lost answer or a plain 500 is retried for the
// latter but not here, where a repeat could count down twice. The status is not enough to decide:
// 503 with ErrServiceBusy may be repeated, 503 with ErrObjectCorrupted may not.
TEST(RetryRules, ACountDownIsRepeatedOnlyWhenItCertainlyDidNothing) {
  struct Case {
    const char* name;
    Outcome outcome;
    bool retry;
    bool certainlyNothing;  // otherwise its chunks are in doubt
  };
  const Case cases[] = {
      {"no connection", {.transportFailed = true, .neverSent = true}, true, true},
      {"refused at admission", {.status = 503, .code = std::string("ErrServiceBusy")}, true, true},
      {"answer cut after sending", {.transportFailed = true}, false, false},
      {"cancelled after sending", {.transportFailed = true, .canceled = true}, false, false},
      {"database failure at commit",
       {.status = 429, .code = std::string("ErrDBUpdateFailed")},
       false,
       false},
      {"internal failure", {.status = 500, .code = std::string("ErrInternalError")}, false, false},
      {"503 of another kind",
       {.status = 503, .code = std::string("ErrObjectCorrupted")},
       false,
       false},
      {"refused input", {.status = 400, .code = std::string("ErrInvalidInputFormat")}, false, true},
      {"refused token", {.status = 401, .code = std::string("ErrAccessDenied")}, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldRetry(Operation::kDelete, c.outcome), c.retry) << c.name;
    EXPECT_EQ(CertainlyDidNothing(c.outcome), c.certainlyNothing) << c.name;
    // Whatever certainly did nothing, or is retried, cannot be in doubt.
    if (c.retry) {
      // The implication runs one way only. Refused input and a refused token certainly did nothing
      // either, but are not retried, since the same request would be refused again.
      EXPECT_TRUE(CertainlyDidNothing(c.outcome)) << c.name;
    }
  }
}

// One status can lead to different exits: 429 is "not found" with the notFound flag and
// "unavailable" with a database code, while 503 is "unavailable" when busy and "failed" when the
// stored chunk is damaged. The exit then travels inside the error, and ExitOf has to get it back.
TEST(ExitStatus, FromTheLastAnswerAndBackThroughTheError) {
  struct Case {
    const char* name;
    Outcome outcome;
    Exit want;
  };
  const Case cases[] = {
      {"token refused", {.status = 401, .code = "ErrTokenInvalidOrExpired"}, Exit::kRefused},
      {"user refused", {.status = 403, .code = "ErrInvalidUser"}, Exit::kRefused},
      {"chunk not in the journal", {.status = 429, .notFound = true}, Exit::kNotFound},
      {"not found", {.status = 404, .notFound = true}, Exit::kNotFound},
      {"busy", {.status = 503, .code = "ErrServiceBusy"}, Exit::kUnavailable},
      {"database down", {.status = 429, .code = "ErrDBAccessFailed"}, Exit::kUnavailable},
      {"connection refused", {.transportFailed = true, .neverSent = true}, Exit::kUnavailable},
      {"connection lost", {.transportFailed = true}, Exit::kUnavailable},
      {"stored chunk damaged", {.status = 503, .code = "ErrObjectCorrupted"}, Exit::kFailed},
      {"bytes do not check out", {.badBytes = true, .status = 200}, Exit::kFailed},
      {"input refused", {.status = 400, .code = "ErrInputError"}, Exit::kFailed},
      {"internal failure", {.status = 500, .code = "ErrInternalError"}, Exit::kFailed},
      {"cancelled", {.transportFailed = true, .canceled = true}, Exit::kInterrupted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExitForOutcome(c.outcome), c.want) << c.name;
    // The status survives the error a transfer returns, and its text is the
    // one given.
    const platform::ErrorT e = Failure(c.want, std::string("text of ") + c.name);
    EXPECT_EQ(ExitOf(e), c.want) << c.name;
    EXPECT_EQ(e.Message(), std::string("text of ") + c.name);
  }
  EXPECT_EQ(ExitOf(Failure(Exit::kUsage, "no token")), Exit::kUsage);
  // Errors that were not built by Failure carry no exit of their own and fall back to kFailed.
  EXPECT_EQ(ExitOf(platform::ErrorT::Plain("anything")), Exit::kFailed);
  EXPECT_EQ(ExitOf(platform::ErrorT("ErrInputError", "a service code")), Exit::kFailed);
  // A manifest that is not there is "not found"; one that does not parse is not.
  EXPECT_EQ(ExitOf(ReadManifestFile("/nonexistent/m.json").error()), Exit::kNotFound);
  EXPECT_EQ(ExitOf(DecodeManifest("{}").error()), Exit::kFailed);

  // The answers as the service writes them.
  const std::string noRows =
      R"({"error":{"code":"ErrDBAccessFailed","message":"Database access failed",)"
      R"("detail":"Error obtaining target details, chunk retrieval error sql: no rows in result set"}})";
  // It takes both the status 429 and the detail about missing rows. Another detail under the same
  // code, or the same body under 500, is an ordinary failure.
  EXPECT_TRUE(SaysNotFound(429, noRows));
  EXPECT_EQ(ErrorCodeOf(noRows), "ErrDBAccessFailed");
  EXPECT_FALSE(SaysNotFound(
      429,
      R"({"error":{"code":"ErrDBAccessFailed","message":"m","detail":"connection refused"}})"));
  EXPECT_FALSE(SaysNotFound(500, noRows));
  EXPECT_EQ(ErrorCodeOf("not json"), "");
}

TEST(RetryRules, BackoffDoublesWithJitterUpToItsCap) {
  using std::chrono::milliseconds;
  // The agent's waits: base 100 ms, cap 1 s, as the workers build them.
  platform::JitteredBackoff b(milliseconds(100), milliseconds(100), milliseconds(1000), 42);
  // The lowest wait for retries 1 to 7, counted from 1. Doubling would give 1600 ms at the fifth,
  // so the cap of 1000 holds from there on.
  const long floors[] = {100, 200, 400, 800, 1000, 1000, 1000};
  std::set<long> seen;
  for (int round = 0; round < 50; ++round) {
    for (int retry = 1; retry <= 7; ++retry) {
      const long d = std::chrono::duration_cast<milliseconds>(b.Delay(retry)).count();
      const long floor = floors[retry - 1];
      EXPECT_GE(d, floor) << "retry " << retry;
      // Jitter adds up to the floor again, but never past the cap: retry 3 waits 400 to 800 ms,
      // retry 4 waits 800 to 1000, and from retry 5 the wait is exactly 1000.
      EXPECT_LE(d, std::min(2 * floor, 1000L)) << "retry " << retry;
      // The third retry is sampled because its range is wide and untouched by the cap; from the
      // fifth on there is a single possible value, which would look like missing jitter.
      if (retry == 3) seen.insert(d);
    }
  }
  EXPECT_GT(seen.size(), 1u) << "no jitter";
  // A seed fixes the waits, so a test can tell what a run will do.
  platform::JitteredBackoff again(milliseconds(100), milliseconds(100), milliseconds(1000), 42);
  platform::JitteredBackoff other(milliseconds(100), milliseconds(100), milliseconds(1000), 43);
  // b has already been asked for 350 waits, so the comparison needs a generator at its start.
  // again and fresh are then asked in step, and want is taken once per turn because another call
  // could return another wait.
  platform::JitteredBackoff fresh(milliseconds(100), milliseconds(100), milliseconds(1000), 42);
  bool differs = false;
  for (int i = 0; i < 20; ++i) {
    const auto want = fresh.Delay(3);
    EXPECT_EQ(again.Delay(3), want);
    differs = differs || other.Delay(3) != want;
  }
  EXPECT_TRUE(differs) << "another seed gave the same waits";
}

TEST(RateLimit, RatesAsGivenAndReservationsInTurn) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"1000", true, 1000},
      {"512K", true, 524288},
      {"10M", true, 10485760},
      {"1.5M", true, 1572864},
      {"2G", true, 2147483648ull},
      {"10MB/s", true, 10485760},
      {"64kb", true, 65536},
      {"", false, 0},
      {"M", false, 0},
      {"-5M", false, 0},
      {"fast", false, 0},
      {"1e3", false, 0},
      {"10 M", false, 0},
      {"1.2.3", false, 0},
  };
  for (const Case& c : cases) {
    auto r = ParseRate(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.bytes) << c.text;
    }
  }

  using std::chrono::milliseconds;
  // Time is passed in, so nothing sleeps and the waits are exact. The hour puts t0 well after a
  // default-constructed time point.
  const auto t0 = RateLimiter::Clock::time_point() + std::chrono::hours(1);
  auto ms = [](RateLimiter::Clock::duration d) {
    return std::chrono::duration_cast<milliseconds>(d).count();
  };
  RateLimiter limit(1000);                                          // bytes per second
  EXPECT_EQ(ms(limit.Reserve(t0, 500)), 0);                         // the first goes at once
  EXPECT_EQ(ms(limit.Reserve(t0, 1000)), 500);                      // after the first's 0.5 s
  // The first two reservations fill the line until t0 + 1500 ms. Asked at 100 ms, this one waits
  // 1400, and its own 250 bytes keep the line busy until 1750.
  EXPECT_EQ(ms(limit.Reserve(t0 + milliseconds(100), 250)), 1400);  // after both
  // Once the line has passed, nothing waits: idle time is not saved up.
  EXPECT_EQ(ms(limit.Reserve(t0 + milliseconds(5000), 100)), 0);
  // The 100 bytes just reserved take 100 ms. Had the idle time since 1750 ms been credited, this
  // would be 0.
  EXPECT_EQ(ms(limit.Reserve(t0 + milliseconds(5000), 100)), 100);
  // A rate of 0, which ParseRate accepts, means no limit; it must not be divided by.
  RateLimiter none(0);
  EXPECT_EQ(ms(none.Reserve(t0, 1u << 30)), 0);
  EXPECT_EQ(ms(none.Reserve(t0, 1u << 30)), 0);
}

TEST(Output, OneUnitForPeopleAndJsonForPrograms) {
  EXPECT_EQ(SummaryLine("put f", Summary{64 << 20, 16, 2.0}),
            "put f: 67108864 bytes in 16 chunks, 2.000 s, 32.0 MiB/s");
  // Zero seconds must print a rate of 0.0, not the result of a division by zero.
  EXPECT_EQ(SummaryLine("get e", Summary{0, 0, 0}),
            "get e: 0 bytes in 0 chunks, 0.000 s, 0.0 MiB/s");
  EXPECT_EQ(SummaryLine("rm m", Summary{64000000, 16, 0.25}, /*withRate=*/false),
            "rm m: 64000000 bytes in 16 chunks, 0.250 s");

  struct Bar {
    std::size_t doneChunks, chunks;
    std::uint64_t doneBytes, bytes;
    double seconds;
    std::string want;
  };
  const std::uint64_t MiB = 1 << 20;
  // The bar has 30 cells, and a started cell is not drawn: 1 of 1000 chunks shows none. The ETA is
  // what is left over the average rate so far: 3996 MiB at 2 MiB/s is 1998 s, or 33:18, and 39996
  // s brings in the hours as 11:06:36. Without a rate there is no ETA to give.
  const Bar bars[] = {
      {0, 10, 0, 40 * MiB, 0,
       "put [..............................] 0/10 chunks 0.0/40.0 MiB "
       "0.0 MiB/s ETA --:--"},
      {5, 10, 20 * MiB, 40 * MiB, 4,
       "put [###############...............] 5/10 chunks 20.0/40.0 MiB 5.0 MiB/s ETA 0:04"},
      {1, 1000, 4 * MiB, 4000 * MiB, 2,
       "put [..............................] 1/1000 chunks 4.0/4000.0 MiB 2.0 MiB/s ETA 33:18"},
      {1, 10000, 4 * MiB, 40000 * MiB, 4,
       "put [..............................] 1/10000 chunks 4.0/40000.0 MiB 1.0 MiB/s ETA "
       "11:06:36"},
      {10, 10, 40 * MiB, 40 * MiB, 8,
       "put [##############################] 10/10 chunks 40.0/40.0 MiB 5.0 MiB/s ETA 0:00"},
      // A stream: its length is known at its end only.
      {3, 0, 12 * MiB, 0, 3, "put 3 chunks 12.0 MiB 4.0 MiB/s"},
  };
  for (const Bar& b : bars) {
    EXPECT_EQ(Progress::Line("put", b.doneChunks, b.chunks, b.doneBytes, b.bytes, b.seconds),
              b.want);
  }

  const Summary done{1234, 3, 0.5};
  const auto ok = nlohmann::json::parse(JsonResult("put", &done, 2, 0, ""));
  // The whole object is compared, so a success must not carry an "error" key, not even an empty
  // one.
  EXPECT_EQ(ok, nlohmann::json::parse(R"({"command":"put","result":"done","exit":0,"bytes":1234,)"
                                      R"("chunks":3,"seconds":0.5,"retries":2})"));
  const auto failed =
      nlohmann::json::parse(JsonResult("get", nullptr, 5, 5, "get o: HTTP 503 \"busy\"\n"));
  // The word is derived from the exit status 5. The summary pointer is null here, which has to
  // give 0 bytes and not a missing key.
  EXPECT_EQ(failed["result"], "unavailable");
  EXPECT_EQ(failed["exit"], 5);
  EXPECT_EQ(failed["bytes"], 0);
  EXPECT_EQ(failed["error"], "get o: HTTP 503 \"busy\"\n");
  // One line each, whatever the text holds (bytes that are no UTF-8 too).
  const std::string note = JsonLine("note", "a\nb \xff");
  EXPECT_EQ(note.find('\n'), std::string::npos);
  EXPECT_TRUE(nlohmann::json::parse(note).contains("note"));
  // Programs read these words next to the numbers, so the pairs are part of the output format.
  const std::pair<int, const char*> names[] = {
      {0, "done"},      {1, "failed"},      {2, "usage"},        {3, "refused"},
      {4, "not found"}, {5, "unavailable"}, {130, "interrupted"}};
  for (const auto& [status, name] : names) EXPECT_EQ(ResultName(status), name);
}

}  // namespace
}  // namespace tessaline::agent
