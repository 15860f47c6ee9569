/*
 * Turns chunk uploads, downloads and deletes into single POST requests, and each answer into a
 * value or an error plus an Outcome for the caller. A call first aims the shared sink, then goes
 * through Impl::Post, which resets the Outcome, sends, and leaves the answer's text and argument
 * header in Impl for the call to parse. The next request overwrites that state. An error from Post
 * means that no usable answer came; a status other than 200 is still an answer, and the calling
 * method turns it into an error.
 */
#include "tools/agent/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "src/platform/context.h"
#include "src/platform/strings.h"
#include "src/providers/http/client.h"
#include "tools/agent/chunking.h"

namespace tessaline::agent {

namespace http = providers::http;
using platform::ErrorT;
using platform::Ok;
using platform::Result;
using platform::Status;

std::string UploadArg(std::uint64_t runId, std::uint32_t tierId, std::string_view checksum) {
  nlohmann::ordered_json j = {
      {"runid", runId}, {"tierid", tierId}, {"checksum", std::string(checksum)}};
  // Without an indent, dump() writes one line and escapes line breaks inside strings, as a header
  // value needs: run 7, tier 1, checksum "ab" give {"runid":7,"tierid":1,"checksum":"ab"}.
  return j.dump();
}

std::string DownloadArg(std::string_view chunkId) {
  nlohmann::ordered_json j = {{"chunkid", std::string(chunkId)}};
  return j.dump();
}

std::string DeleteBody(std::uint64_t runId, std::span<const std::string> chunkIds) {
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  // Each id becomes an object of its own: run 7 with ids a and b gives
  // {"runid":7,"chunkids":[{"chunkid":"a"},{"chunkid":"b"}]}. No ids give an empty array, not
  // null.
  for (const auto& id : chunkIds) ids.push_back({{"chunkid", id}});
  nlohmann::ordered_json j = {{"runid", runId}, {"chunkids", std::move(ids)}};
  return j.dump();
}

namespace {

// The text value of `key` (any letter case, as the service matches keys) in
// the JSON object `text`.
Result<std::string> TextField(std::string_view text, std::string_view key, std::string_view what) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return ErrorT::Plain(fmt::format("{} is not a JSON object", what));
  }
  // A loop rather than find(), because the match ignores letter case. A matching key whose value
  // is not a string is passed over and the search goes on.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (platform::EqualFold(it.key(), key) && it->is_string()) return it->get<std::string>();
  }
  return ErrorT::Plain(fmt::format("{} has no \"{}\" text", what, key));
}

}  // namespace

Result<std::string> ParseUploadAnswer(std::string_view body) {
  auto id = TextField(body, "chunkid", "the upload answer");
  if (!id.ok()) return id;
  // TextField checks only that the value is a string, so an empty id has to be refused here.
  if (id->empty()) return ErrorT::Plain("the upload answer has an empty chunk id");
  return id;
}

Result<std::string> ParseDownloadArg(std::string_view header) {
  auto sum = TextField(header, "checksum", "the download answer's HLX-Arg");
  if (!sum.ok()) return sum;
  // 32 digest bytes make 64 hex digits. Only the length is checked here; FetchChunk compares the
  // text with its own digest of the bytes.
  if (sum->size() != 64) return ErrorT::Plain("the download answer's checksum is not SHA-256 hex");
  return sum;
}

std::string ErrorCodeOf(std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Any body without a textual code gives "", so callers can compare the result without handling a
  // parse failure. Unlike TextField, the keys must match in exact case.
  if (j.is_discarded() || !j.is_object()) return "";
  auto e = j.find("error");
  if (e == j.end() || !e->is_object()) return "";
  auto code = e->find("code");
  return code != e->end() && code->is_string() ? code->get<std::string>() : "";
}

bool SaysNotFound(long status, std::string_view body) {
  // A 429 alone means a busy service, so it counts as a missing chunk only when the body carries
  // the missing-row text.
  return status == 404 || (status == 429 && body.find(kNoRowsText) != std::string_view::npos);
}

std::string DescribeFailedAnswer(long status, std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded() && j.is_object()) {
    auto e = j.find("error");
    if (e != j.end() && e->is_object()) {
      // A missing or non-text field reads as empty and is left out with its punctuation: 503 with
      // code "Busy", message "try later" and no detail gives "HTTP 503 Busy: try later".
      auto field = [&](const char* key) {
        auto f = e->find(key);
        return f != e->end() && f->is_string() ? f->get<std::string>() : std::string();
      };
      std::string text = fmt::format("HTTP {}", status);
      if (auto code = field("code"); !code.empty()) text += " " + code;
      if (auto message = field("message"); !message.empty()) text += ": " + message;
      if (auto detail = field("detail"); !detail.empty()) text += " (" + detail + ")";
      return text;
    }
  }
  std::string start(body.substr(0, 200));
  // Line breaks become spaces and trailing spaces go, to keep the error on one line: 502 with
  // "oops\r\n" gives "HTTP 502: oops", and a blank body gives "HTTP 502".
  std::replace_if(
      start.begin(), start.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  while (!start.empty() && start.back() == ' ') start.pop_back();
  return start.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {}: {}", status, start);
}

namespace {

// Where an answer's body goes: the chunk of a successful download into the
// caller's buffer (never longer than a chunk can be), any other body into a
// text for the answer's parsing or its error line.
class AnswerSink : public http::BodySink {
 public:
  // Compared before each append, so the text can pass this limit by part of one piece. Later
  // pieces are dropped but still reported as taken.
  static constexpr std::size_t kMaxAnswerText = 64 * 1024;

  // The buffer a 200 answer's body goes into; null for a text answer.
  void Target(std::vector<std::uint8_t>* into) { into_ = into; }
  const std::string& text() const { return text_; }
  bool overflow() const { return overflow_; }

  // Clears what an earlier attempt left but keeps the target, which is set before the request
  // starts.
  void Reset() override {
    text_.clear();
    overflow_ = false;
    toBuffer_ = false;
    if (into_ != nullptr) into_->clear();
  }
  bool Begin(const http::ResponseHead& head) override {
    // Decided by status, so that the error body of a failed download never lands in the chunk
    // buffer.
    toBuffer_ = into_ != nullptr && head.status == 200;
    return true;
  }
  std::size_t Write(std::span<const std::uint8_t> bytes) override {
    if (toBuffer_) {
      // A chunk is never longer than the service stores.
      if (into_->size() + bytes.size() > kMaxChunkSize) {
        // Tested before the insert, so the buffer never grows past kMaxChunkSize; the flag lets
        // Post tell this refusal from a broken transfer.
        overflow_ = true;
        return 0;
      }
      into_->insert(into_->end(), bytes.begin(), bytes.end());
    } else if (text_.size() < kMaxAnswerText) {
      text_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return bytes.size();
  }

 private:
  // Not owned: the buffer must outlive the request it is set for.
  std::vector<std::uint8_t>* into_ = nullptr;
  std::string text_;
  bool overflow_ = false;
  bool toBuffer_ = false;
};

}  // namespace

struct DataClient::Impl {
  ClientOptions options;
  // One pooled handle: the worker's connection, kept open between requests.
  std::shared_ptr<http::Client> http;
  AnswerSink sink;
  // What the current attempt received besides a download's chunk.
  std::string answer;
  std::string argHeader;

  // One POST; the answer's status, or the transport's failure in `outcome`.
  Result<long> Post(std::string_view route, std::vector<http::Header> headers,
                    std::span<const std::uint8_t> body, Outcome& outcome) {
    // The early returns below set only some fields, so flags from a previous attempt must not
    // survive in a reused Outcome.
    outcome = Outcome{};
    answer.clear();
    argHeader.clear();

    http::Request request;
    request.method = "POST";
    request.url = options.baseUrl + std::string(route);
    // The token goes into this one header and nowhere else.
    request.headers.push_back({"Authorization", "Bearer " + options.token});
    for (http::Header& h : headers) request.headers.push_back(std::move(h));
    request.body = body;

    // Each attempt gets the full timeout anew, under the run's context.
    const platform::Context ctx = options.ctx.WithTimeout(options.requestTimeout);
    http::Attempt attempt = http->Perform(ctx, request, &sink);
    // front() is the token's header only because it was pushed first; keep it ahead of the
    // caller's headers. This overwrites the request's copy, while options.token stays for the next
    // request.
    std::string& auth = request.headers.front().value;
    std::fill(auth.begin(), auth.end(), '\0');

    // Must come before the transport check: a refused write can also surface as a transport
    // failure, and the caller would then see a lost connection instead of bad bytes.
    if (sink.overflow()) {
      outcome.badBytes = true;
      return ErrorT::Plain("the answer is longer than a chunk can be");
    }
    if (attempt.failure != http::Failure::kNone) {
      outcome.transportFailed = true;
      outcome.canceled = attempt.failure == http::Failure::kCanceled;
      // Without a resolved name or a connection no byte of the request went out, so the service
      // cannot have acted on it. Other failures leave that open.
      outcome.neverSent =
          attempt.failure == http::Failure::kConnect || attempt.failure == http::Failure::kResolve;
      return ErrorT::Plain(fmt::format("{}: {}", route, attempt.failureText));
    }
    // For a 200 download the sink's text is empty, since the bytes went to the caller's buffer.
    answer = attempt.HeadSucceeded() ? sink.text() : std::move(attempt.errorBody);
    if (const std::string* arg = attempt.head.Find(kArgHeader)) argHeader = *arg;
    outcome.status = attempt.head.status;
    if (!attempt.HeadSucceeded()) {
      outcome.code = ErrorCodeOf(answer);
      outcome.notFound = SaysNotFound(attempt.head.status, answer);
    }
    return attempt.head.status;
  }
};

DataClient::DataClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataClient::~DataClient() = default;

Result<std::unique_ptr<DataClient>> DataClient::Create(ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  while (!options.baseUrl.empty() && options.baseUrl.back() == '/') options.baseUrl.pop_back();
  // Comes after the trimming, so a URL made only of slashes is refused too. Routes begin with a
  // slash, so the base must not end in one.
  if (options.baseUrl.empty()) return ErrorT::Plain("no service URL (--url or DATA_URL)");
  impl->options = std::move(options);
  http::ClientOptions httpOptions;
  httpOptions.maxIdleHandles = 1;
  httpOptions.connectTimeout = impl->options.connectTimeout;
  httpOptions.logModule = "AGENT";
  httpOptions.logOperation = "TRANSFER";
  httpOptions.proxy = impl->options.proxy;
  auto client = http::Client::New(std::move(httpOptions));
  if (!client.ok()) return client.error();
  impl->http = std::move(*client);
  // The constructor is private, which rules out make_unique here.
  return std::unique_ptr<DataClient>(new DataClient(std::move(impl)));
}

Result<std::string> DataClient::Upload(std::uint64_t runId, std::uint32_t tierId,
                                       std::string_view checksum,
                                       std::span<const std::uint8_t> data, Outcome& outcome) {
  impl_->sink.Target(nullptr);
  auto status = impl_->Post(kUploadRoute,
                            {{std::string(kArgHeader), UploadArg(runId, tierId, checksum)},
                             {"Content-Type", "application/octet-stream"}},
                            data, outcome);
  if (!status.ok()) return status.error();
  if (*status != 200) return ErrorT::Plain(DescribeFailedAnswer(*status, impl_->answer));
  return ParseUploadAnswer(impl_->answer);
}

Result<std::string> DataClient::Download(std::string_view chunkId, std::vector<std::uint8_t>& into,
                                         Outcome& outcome) {
  impl_->sink.Target(&into);
  auto status =
      impl_->Post(kDownloadRoute, {{std::string(kArgHeader), DownloadArg(chunkId)}}, {}, outcome);
  // Drops the pointer to the caller's buffer, so no later request can write into it.
  impl_->sink.Target(nullptr);
  if (!status.ok()) return status.error();
  if (*status != 200) return ErrorT::Plain(DescribeFailedAnswer(*status, impl_->answer));
  if (impl_->argHeader.empty()) return ErrorT::Plain("the download answer has no HLX-Arg header");
  // This is the checksum the service states; the bytes are not hashed here, and comparing them is
  // left to the caller.
  return ParseDownloadArg(impl_->argHeader);
}

Status DataClient::Delete(bool now, std::uint64_t runId, std::span<const std::string> chunkIds,
                          Outcome& outcome) {
  impl_->sink.Target(nullptr);
  // A named local, because Post receives only a view of these bytes and they must live until it
  // returns.
  const std::string body = DeleteBody(runId, chunkIds);
  auto status =
      impl_->Post(now ? kDeleteNowRoute : kDeleteRoute, {{"Content-Type", "application/json"}},
                  {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, outcome);
  if (!status.ok()) return status.error();
  if (*status != 200) return ErrorT::Plain(DescribeFailedAnswer(*status, impl_->answer));
  return Ok();
}

}  // namespace tessaline::agent
