// The chunk endpoints of the running service over HTTP, with the real cloud
// layer behind them: chunks stored in versitygw and recorded in MariaDB on a
// stack provisioned for the test (a plain tier and an encrypting tier with a
// pool encryption policy).

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <tuple>

#include "src/platform/buffer_pool.h"
#include "src/providers/azure/azblob_connecter.h"
#include "src/providers/azure/azure_blob.h"
#include "tests/e2e/service_process.h"
#include "tests/integration/providers/azure_env.h"

namespace tessaline::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kDeleteMOM[] = "/api/v1/data/delete_chunk";
// 4 MiB. The refusal text expected below spells this number out, so the two must change together.
constexpr std::size_t kMaxChunk = 4194304;

// The tests compare whole bodies, so the order of the keys counts: ordered_json keeps code,
// message, detail as written, where plain json would sort detail before message. The newline at
// the end is part of the answer.
std::string ErrorBody(const std::string& code, const std::string& message,
                      const std::string& detail) {
  return nlohmann::ordered_json{
             {"error", {{"code", code}, {"message", message}, {"detail", detail}}}}
             .dump() +
         "\n";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file, in binary mode so that no byte is translated. The tests use it both for
// curl's input and to put a damaged object back into the store.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class ChunkEndpointsTest : public ServingTest {
 protected:
  void SetUp() override {
    ServingTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    plain_ = static_cast<std::uint32_t>(std::stoul(instance_->Get("PLAIN_TIER_ID")));
    encrypting_ = static_cast<std::uint32_t>(std::stoul(instance_->Get("ENC_TIER_ID")));
    db_ = instance_->Database();
  }

  // The headers are taken by value because the authorization header is added to them. Calls that
  // need another identity use Post directly.
  Response Call(const std::string& path, const std::string& body,
                std::vector<std::string> headers = {}) {
    headers.push_back(instance_->AuthHeader());
    return Post(instance_->Url(path), body, headers);
  }
  Response Upload(const std::string& bytes, std::uint32_t tier) {
    return Call(kUpload, bytes, {UploadArg(9, tier, Md5Base64(bytes))});
  }
  // Uploads and returns the chunk id, failing the test when it does not work.
  std::string Put(const std::string& bytes, std::uint32_t tier) {
    // The checks here do not stop the test. On a refused upload the caller gets an empty id, which
    // it should test before using it.
    Response r = Upload(bytes, tier);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=UTF-8");
    if (r.status != 200) return "";
    EXPECT_EQ(r.body.back(), '\n');
    return json::parse(r.body).at("chunkid").get<std::string>();
  }
  Response Get(const std::string& chunk) {
    return Call(kDownload, "", {"HLX-Arg: " + json{{"chunkid", chunk}}.dump()});
  }
  // Works only while the chunk's row exists, so a test that deletes the row must fetch the object
  // id first.
  std::string ObjectOf(const std::string& chunk) {
    return Scalar(db_, "SELECT objectid FROM core_chunk_journal WHERE chunkid = ?", {chunk});
  }
  // The count belongs to the object and is reached through the chunk's row, so this too needs that
  // row. It comes back as text.
  std::string UseCount(const std::string& chunk) {
    return Scalar(db_,
                  "SELECT o.usecount FROM core_object_journal o JOIN core_chunk_journal c ON "
                  "c.objectid = o.objectid WHERE c.chunkid = ?",
                  {chunk});
  }

  std::uint32_t plain_ = 0;
  std::uint32_t encrypting_ = 0;
  db::DB db_;
};

// Answers that only the cloud layer behind the handlers can give, and the
// upload body's length as the layer saw it.
TEST_F(ChunkEndpointsTest, ErrorAnswersFromTheCloudLayer) {
  const std::string chunk = Bytes(1000, 1);
  const std::string md5 = Md5Base64(chunk);
  const std::string unknownChunk = "0b8e4f6e-1c1f-4c55-9a43-2b8f1f0e7d10";
  const std::string inputMsg = "An error occurred while reading the input request";
  auto tooBig = [&](std::size_t sent, std::size_t seen) {
    const std::string body = Bytes(sent, 2);
    return std::make_tuple(std::string(kUpload), body, UploadArg(1, plain_, Md5Base64(body)), 400L,
                           ErrorBody("ErrInputError", inputMsg,
                                     "Chunk Size is bigger than the size supported by server, "
                                     "MaxChunkSize 4194304 byteCnt " +
                                         std::to_string(seen)));
  };
  struct Case {
    const char* name;
    std::tuple<std::string, std::string, std::string, long, std::string> call;
  } cases[] = {
      {"unknown tier",
       {kUpload, chunk, UploadArg(1, 999999, md5), 400,
        ErrorBody("ErrInputError", inputMsg, "tierid: 999999 seem to be invalid")}},
      {"checksum of other bytes",
       {kUpload, chunk, UploadArg(1, plain_, Md5Base64("other")), 400,
        ErrorBody("ErrInputError", inputMsg,
                  "Chunk checksum mismatch at server upload, CheckSum " + Md5Base64("other") +
                      " HashStr " + md5 + " ")}},
      {"checksum without its padding",
       {kUpload, chunk, UploadArg(1, encrypting_, md5.substr(0, 22)), 400,
        ErrorBody("ErrInputError", inputMsg,
                  "Chunk checksum mismatch at server upload, CheckSum " + md5.substr(0, 22) +
                      " HashStr " + md5 + " ")}},
      {"one byte over the largest chunk", tooBig(kMaxChunk + 1, kMaxChunk + 1)},
      {"one byte short of the buffer",
       tooBig(platform::kChunkBufSize - 1, platform::kChunkBufSize - 1)},
      {"exactly the buffer", tooBig(platform::kChunkBufSize, platform::kChunkBufSize)},
      // Left unread: the answer names the bytes a read would have taken.
      {"longer than the buffer: refused by its announced length, unread",
       tooBig(platform::kChunkBufSize + 1000, platform::kChunkBufSize)},
      // The tier is checked before the size, however long the body.
      {"over the largest chunk, to an unknown tier",
       {kUpload, Bytes(kMaxChunk + 1, 3), UploadArg(1, 4000000001u, md5), 400,
        ErrorBody("ErrInputError", inputMsg, "tierid: 4000000001 seem to be invalid")}},
      {"longer than the buffer, to an unknown tier",
       {kUpload, Bytes(platform::kChunkBufSize + 1000, 3), UploadArg(1, 4000000001u, md5), 400,
        ErrorBody("ErrInputError", inputMsg, "tierid: 4000000001 seem to be invalid")}},
      {"download of a chunk id that is not in the journal",
       {kDownload, "", "HLX-Arg: {\"chunkid\":\"" + unknownChunk + "\"}", 429,
        ""}},  // detail carries the database's own text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& [path, body, arg, status, answer] = c.call;
    Response r = Call(path, body, {arg});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, status);
    if (!answer.empty()) {
      EXPECT_EQ(r.body, answer);
    } else {
      EXPECT_EQ(json::parse(r.body)["error"]["code"], "ErrDBAccessFailed") << r.body;
      EXPECT_TRUE(json::parse(r.body)["error"]["detail"].get<std::string>().starts_with(
          "Error obtaining target details"))
          << r.body;
    }
  }
  // The token is checked before the size, however long the body.
  for (const std::size_t size : {kMaxChunk + 1, platform::kChunkBufSize + 1000}) {
    SCOPED_TRACE(size);
    const std::string body = Bytes(size, 4);
    Response r = Post(instance_->Url(kUpload), body, {UploadArg(1, plain_, Md5Base64(body))});
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_NE(r.body.find("Token validataion failed"), std::string::npos) << r.body;
  }
  // Nothing of the refused uploads was stored or recorded.
  EXPECT_EQ(Scalar(db_, "SELECT COUNT(*) FROM core_object_journal"), "0");
  EXPECT_EQ(instance_->StoredObjects(), 0u);

  Response notUUID = Get("123");
  EXPECT_EQ(notUUID.status, 400);
  EXPECT_TRUE(json::parse(notUUID.body)["error"]["detail"].get<std::string>().starts_with(
      "Error decoding chunkid"))
      << notUUID.body;

  // The immediate deletion takes the list as it comes: an empty one succeeds;
  // an unknown chunk is named in the failure.
  Response empty = Call(kDeleteNow, R"({"runid":1,"chunkids":[]})");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  Response unknown =
      Call(kDeleteNow, R"({"runid":1,"chunkids":[{"chunkid":")" + unknownChunk + R"("}]})");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(json::parse(unknown.body)["error"]["code"], "ErrDBDeleteFailed") << unknown.body;
  EXPECT_NE(unknown.body.find(unknownChunk), std::string::npos) << unknown.body;
}

TEST_F(ChunkEndpointsTest, ChunksComeBackAndGoAway) {
  for (std::uint32_t tier : {plain_, encrypting_}) {
    // The smallest chunk, an odd size in between and the largest one allowed, on both tiers. The
    // braces give all three the type std::size_t, which the initializer list needs.
    for (std::size_t size : {std::size_t{1}, std::size_t{70001}, kMaxChunk}) {
      SCOPED_TRACE(testing::Message() << "tier " << tier << " size " << size);
      const std::string bytes = Bytes(size, static_cast<unsigned>(size + tier));
      const std::string chunk = Put(bytes, tier);
      ASSERT_FALSE(chunk.empty());
      Response r = Get(chunk);
      ASSERT_EQ(r.status, 200) << r.body;
      // Compared inside EXPECT_TRUE so that a mismatch does not print up to 4 MiB of bytes.
      EXPECT_TRUE(r.body == bytes);
      // The download reports a SHA-256 in hex over the original bytes, on the encrypting tier too,
      // while the upload is checked with an MD5 in base64.
      EXPECT_EQ(r.Header("hlx-arg"), "{\"checksum\":\"" + Sha256Hex(bytes) + "\"}");
      EXPECT_EQ(r.Header("content-type"), "binary/octet-stream");
      const std::string object = ObjectOf(chunk);
      // On the encrypting tier the stored object is 28 bytes longer than the chunk, so 70001 bytes
      // become 70029; on the plain tier the sizes are equal.
      EXPECT_EQ(fs::file_size(instance_->ObjectFile(object)),
                size + (tier == encrypting_ ? 28 : 0));
      EXPECT_EQ(UseCount(chunk), "1");
    }
  }

  // By use count: the object stays, its count drops to 0.
  const std::string a = Put(Bytes(5000, 11), plain_);
  const std::string b = Put(Bytes(5000, 12), encrypting_);
  // The inner braces build a list holding one object: {"chunkids":[{"chunkid":"..."}],"runid":4}.
  // With one pair fewer the value would be a bare object.
  Response del = Call(kDelete, json{{"runid", 4}, {"chunkids", {{{"chunkid", a}}}}}.dump());
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(UseCount(a), "0");
  // The product's other services call this route with an operator's role.
  std::string token;
  ASSERT_EQ(instance_->Admin({"token", "mint", "--sub", "tiering", "--type", "sauth", "--role",
                              "executeadmin", "--expires-in", "600"},
                             &token),
            0);
  while (!token.empty() && token.back() == '\n') token.pop_back();
  // Keeps only the last line, in case the tool printed something before the token. Without a
  // newline rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
  token = token.substr(token.rfind('\n') + 1);
  // Uses Post, not Call, so that the minted token is the only authorization header sent.
  Response mom =
      Post(instance_->Url(kDeleteMOM), json{{"Chunks", {{{"chunkid", b}}}}, {"runid", 4}}.dump(),
           {"Authorization: Bearer " + token});
  EXPECT_EQ(mom.status, 200);
  EXPECT_EQ(mom.body, "");
  EXPECT_EQ(UseCount(b), "0");

  // At once: rows and object are gone.
  const std::string c = Put(Bytes(5000, 13), encrypting_);
  // Read before the deletion, because the chunk's row that leads to the object id is about to go.
  const std::string object = ObjectOf(c);
  Response now = Call(kDeleteNow, json{{"runid", 4}, {"chunkids", {{{"chunkid", c}}}}}.dump());
  EXPECT_EQ(now.status, 200) << now.body;
  EXPECT_EQ(Scalar(db_, "SELECT COUNT(*) FROM core_chunk_journal WHERE chunkid = ?", {c}), "0");
  EXPECT_EQ(Scalar(db_, "SELECT COUNT(*) FROM core_object_journal WHERE objectid = ?", {object}),
            "0");
  EXPECT_FALSE(fs::exists(instance_->ObjectFile(object)));
  // The same status as for an id that was never stored.
  EXPECT_EQ(Get(c).status, 429);
}

// The curl command line as a new user would run it: "--data-binary @file"
// labels the body application/x-www-form-urlencoded (and, for a large body,
// asks "Expect: 100-continue"). The chunk routes leave such a body to their
// handler: the chunk is stored whole, even when its bytes look like the
// "timeout" and "access_token" parameters, and a delete body is read as JSON.
class CurlCommandLine {
 public:
  // The directory holds the config and output files, which each Run overwrites, so runs sharing a
  // directory must follow one another.
  explicit CurlCommandLine(std::string dir) : dir_(std::move(dir)) {}

  // Runs curl with these options (a config file, so nothing is quoted for
  // a shell) and returns the HTTP status and the body.
  std::pair<long, std::string> Run(
      const std::vector<std::pair<std::string, std::string>>& options) {
    const std::string config = dir_ + "/curl.config";
    const std::string output = dir_ + "/curl.out";
    std::string text;
    for (const auto& [name, value] : options) text += name + " = " + Quote(value) + "\n";
    text += "output = " + Quote(output) + "\nwrite-out = \"%{http_code}\"\nsilent\nshow-error\n";
    WriteFile(config, text);
    fs::remove(output);
    FILE* pipe = ::popen(("curl --noproxy '*' -K " + config + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {0, "popen failed"};
    std::string printed;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) printed += buf;
    ::pclose(pipe);
    long status = 0;
    try {
      status = std::stol(printed);
    } catch (const std::exception&) {
      return {0, printed};
    }
    return {status, ReadFile(output)};
  }

 private:
  // A quoted value in a curl config file uses the backslash as its escape, so a"b is written as
  // "a\"b". The JSON in the headers and delete bodies depends on this.
  static std::string Quote(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  std::string dir_;
};

TEST_F(ChunkEndpointsTest, CurlDefaultsLeaveTheBodyToTheChunkRoutes) {
  CurlCommandLine curl(instance_->dir);
  const std::string auth = instance_->AuthHeader();
  std::string formLike = "timeout=0s&access_token=not-a-token&x=";
  formLike += Bytes(70001, 21);
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t tier;
  } cases[] = {
      {"largest chunk, plain tier", Bytes(kMaxChunk, 22), plain_},
      {"largest chunk, encrypting tier", Bytes(kMaxChunk, 23), encrypting_},
      {"bytes that read as a form", formLike, plain_},
  };
  std::vector<std::string> stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = instance_->dir + "/chunk.bin";
    WriteFile(file, c.bytes);
    auto [status, body] = curl.Run({{"url", instance_->Url(kUpload)},
                                    {"header", auth},
                                    {"header", UploadArg(9, c.tier, Md5Base64(c.bytes))},
                                    {"data-binary", "@" + file}});
    ASSERT_EQ(status, 200) << body;
    const std::string chunk = json::parse(body).at("chunkid").get<std::string>();
    Response r = Get(chunk);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body == c.bytes);
    stored.push_back(chunk);
  }

  auto [status, body] = curl.Run(
      {{"url", instance_->Url(kDelete)},
       {"header", auth},
       {"data-binary", json{{"runid", 9}, {"chunkids", {{{"chunkid", stored[0]}}}}}.dump()}});
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(UseCount(stored[0]), "0");
  std::tie(status, body) = curl.Run(
      {{"url", instance_->Url(kDeleteNow)},
       {"header", auth},
       {"data-binary", json{{"runid", 9}, {"chunkids", {{{"chunkid", stored[1]}}}}}.dump()}});
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(Scalar(db_, "SELECT COUNT(*) FROM core_chunk_journal WHERE chunkid = ?", {stored[1]}),
            "0");
}

// A stored object damaged in the store answers 503 with the checksum
// message, on both tiers; an encrypted chunk whose key row was replaced by
// another key answers 503 with the decoding message.
TEST_F(ChunkEndpointsTest, DamagedChunksAnswer503) {
  for (std::uint32_t tier : {plain_, encrypting_}) {
    SCOPED_TRACE(testing::Message() << "tier " << tier);
    const std::string chunk = Put(Bytes(300000, tier), tier);
    const std::string file = instance_->ObjectFile(ObjectOf(chunk));
    std::string stored = ReadFile(file);
    ASSERT_FALSE(stored.empty());
    // Taken before the damage: the answer has to name this checksum as the recorded one and that
    // of the changed bytes as the one found.
    const std::string storedMd5 = Md5Base64(stored);
    // Flips one bit in the middle and leaves the length alone. For 300000 bytes on the plain tier
    // that is index 150000; on the encrypting tier, with 300028 bytes, it is 150014.
    stored[stored.size() / 2] ^= 0x01;
    WriteFile(file, stored);
    Response r = Get(chunk);
    EXPECT_EQ(r.status, 503);
    // The checksums and the count are those of the stored bytes, so on the encrypting tier the
    // damage is found on the encrypted form. The detail ends in a newline of its own, which JSON
    // escapes, besides the one ErrorBody adds.
    EXPECT_EQ(r.body, ErrorBody("ErrObjectCorrupted", "Unknown internal error occurred",
                                "Error checksum mismatches for chunk id " + chunk +
                                    " with result checksum " + storedMd5 + " and buffer checksum " +
                                    Md5Base64(stored) + " with count " +
                                    std::to_string(stored.size()) + "\n"));
  }

  const std::string chunk = Put(Bytes(300000, 77), encrypting_);
  const std::string key =
      Scalar(db_, "SELECT enckey FROM core_object_journal WHERE objectid = ?", {ObjectOf(chunk)});
  // The chunk must refer to a key row, or the update below would change nothing that matters to
  // it.
  ASSERT_NE(key, "0");
  // Copies another row's key over the one this chunk uses, so the pool needs at least two rows.
  // The extra inner SELECT makes a derived table, as servers of the MySQL family can refuse an
  // UPDATE that reads its own target directly.
  auto swapped = db_.Exec(
      "UPDATE encrypt_pool SET encryptKey = (SELECT k FROM (SELECT encryptKey AS k FROM "
      "encrypt_pool WHERE encryptid <> ? LIMIT 1) AS other) WHERE encryptid = ?",
      {std::stoll(key), std::stoll(key)});
  ASSERT_TRUE(swapped.ok()) << swapped.error().Error();
  // The stored bytes are untouched, so the checksum still matches and the failure comes from the
  // decoding, with its own message.
  Response r = Get(chunk);
  EXPECT_EQ(r.status, 503);
  const json error = json::parse(r.body)["error"];
  EXPECT_EQ(error["code"], "ErrObjectCorrupted");
  EXPECT_TRUE(error["detail"].get<std::string>().starts_with(
      "Error while decoding the data with chunk id: " + chunk))
      << r.body;
}

// The same on an Azure instance, whose store keeps no file per blob: the blob
// is rewritten with one byte flipped and its stored checksum kept, as a
// damage in the store would leave it.
class AzureChunkEndpointsTest : public ChunkEndpointsTest {
 protected:
  // The peer is looked up before anything is provisioned, and the skip leaves service_ empty,
  // which the inherited TearDown allows for. cloud_ has to be set before the base SetUp, which
  // provisions by it.
  void SetUp() override {
    azurite_ = providers::testing::AzuritePeer::Load();
    if (!azurite_) GTEST_SKIP() << "Azurite not running (tests/peers/azurite.sh start)";
    cloud_ = "azure";
    ChunkEndpointsTest::SetUp();
  }

  // The blob's bytes as stored, and the checksum stored with them.
  std::pair<std::string, std::string> Stored(const std::string& object) {
    const providers::Credentials creds = azurite_->Creds();
    auto blob = providers::azure::AzureBlob::Initialize(
        azurite_->account, &creds, providers::ProviderDeps{}, azurite_->Options());
    EXPECT_TRUE(blob.ok());
    if (!blob.ok()) return {};
    const std::string container = instance_->Get("BUCKET");
    auto connector = providers::azure::AzblobConnecter::InitializeAzblobConnector(
        azurite_->account, container, &creds, azurite_->Options());
    EXPECT_TRUE(connector.ok());
    if (!connector.ok()) return {};
    (*blob)->AddConnector(container, *connector);
    auto got = (*blob)->GetObject(platform::Context(), 0, container, 0, object, "test");
    EXPECT_TRUE(got.ok()) << got.error().Error();
    if (!got.ok()) return {};
    const auto bytes = got->BufPtr.span();
    return {std::string(bytes.begin(), bytes.end()), got->Checksum};
  }

  std::optional<providers::testing::AzuritePeer> azurite_;
};

TEST_F(AzureChunkEndpointsTest, DamagedBlobsAnswer503) {
  for (std::uint32_t tier : {plain_, encrypting_}) {
    SCOPED_TRACE(testing::Message() << "tier " << tier);
    const std::string chunk = Put(Bytes(300000, tier), tier);
    const std::string object = ObjectOf(chunk);
    auto [stored, storedMd5] = Stored(object);
    ASSERT_FALSE(stored.empty());
    // Confirms that the checksum kept with the blob covers the bytes as stored, encrypted or not,
    // since the expected answer is built on that.
    ASSERT_EQ(storedMd5, Md5Base64(stored));
    stored[stored.size() / 2] ^= 0x01;
    // Putting a blob replaces its metadata along with its content, so the old checksum is sent
    // again; without it there would be no mismatch to find. Azure answers 201 when the blob is
    // written.
    ASSERT_EQ(azurite_->Raw("PUT", "/" + instance_->Get("BUCKET") + "/" + object, {},
                            {{"x-ms-blob-type", "BlockBlob"}, {"x-ms-meta-md5chksum", storedMd5}},
                            stored),
              201);
    Response r = Get(chunk);
    EXPECT_EQ(r.status, 503);
    // The same text as for a damaged file in the S3 store, so the answer does not depend on the
    // store behind the service.
    EXPECT_EQ(r.body, ErrorBody("ErrObjectCorrupted", "Unknown internal error occurred",
                                "Error checksum mismatches for chunk id " + chunk +
                                    " with result checksum " + storedMd5 + " and buffer checksum " +
                                    Md5Base64(stored) + " with count " +
                                    std::to_string(stored.size()) + "\n"));
  }
}

}  // namespace
}  // namespace tessaline::e2e
