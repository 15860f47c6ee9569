#include "tools/agent/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "tools/agent/chunking.h"

namespace tessaline::agent {

using platform::ErrorT;
using platform::Ok;
using platform::Result;
using platform::Status;

std::string UploadArg(std::uint64_t runId, std::uint32_t tierId, std::string_view checksum) {
  nlohmann::ordered_json j = {
      {"runid", runId}, {"tierid", tierId}, {"checksum", std::string(checksum)}};
  return j.dump();
}

std::string DownloadArg(std::string_view chunkId) {
  nlohmann::ordered_json j = {{"chunkid", std::string(chunkId)}};
  return j.dump();
}

std::string DeleteBody(std::uint64_t runId, std::span<const std::string> chunkIds) {
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  for (const auto& id : chunkIds) ids.push_back({{"chunkid", id}});
  nlohmann::ordered_json j = {{"runid", runId}, {"chunkids", std::move(ids)}};
  return j.dump();
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The text value of `key` (any letter case, as the service matches keys) in
// the JSON object `text`.
Result<std::string> TextField(std::string_view text, std::string_view key, std::string_view what) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return ErrorT::Plain(fmt::format("{} is not a JSON object", what));
  }
  const std::string want = Lower(key);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (Lower(it.key()) == want && it->is_string()) return it->get<std::string>();
  }
  return ErrorT::Plain(fmt::format("{} has no \"{}\" text", what, key));
}

}  // namespace

Result<std::string> ParseUploadAnswer(std::string_view body) {
  auto id = TextField(body, "chunkid", "the upload answer");
  if (!id.ok()) return id;
  if (id->empty()) return ErrorT::Plain("the upload answer has an empty chunk id");
  return id;
}

Result<std::string> ParseDownloadArg(std::string_view header) {
  auto sum = TextField(header, "checksum", "the download answer's HLX-Arg");
  if (!sum.ok()) return sum;
  if (sum->size() != 64) return ErrorT::Plain("the download answer's checksum is not SHA-256 hex");
  return sum;
}

std::string DescribeFailedAnswer(long status, std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded() && j.is_object()) {
    auto e = j.find("error");
    if (e != j.end() && e->is_object()) {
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
  std::replace_if(
      start.begin(), start.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  while (!start.empty() && start.back() == ' ') start.pop_back();
  return start.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {}: {}", status, start);
}

struct DataClient::Impl {
  ClientOptions options;
  CURL* curl = nullptr;
  // What the current attempt received.
  std::string answer;                         // body of non-download answers, or an error body
  std::vector<std::uint8_t>* into = nullptr;  // body of a successful download
  bool overflow = false;
  std::string argHeader;

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const std::size_t bytes = size * n;
    long status = 0;
    curl_easy_getinfo(impl->curl, CURLINFO_RESPONSE_CODE, &status);
    if (impl->into != nullptr && status == 200) {
      // A chunk is never longer than the service stores.
      if (impl->into->size() + bytes > kMaxChunkSize) {
        impl->overflow = true;
        return 0;
      }
      impl->into->insert(impl->into->end(), data, data + bytes);
    } else if (impl->answer.size() < 64 * 1024) {
      impl->answer.append(data, bytes);
    }
    return bytes;
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const std::size_t bytes = size * n;
    std::string_view line(data, bytes);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && Lower(line.substr(0, colon)) == Lower(kArgHeader)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() &&
             (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
        value.remove_suffix(1);
      }
      impl->argHeader = std::string(value);
    }
    return bytes;
  }

  // One POST; the answer's status, or the transport's failure in `outcome`.
  Result<long> Post(std::string_view route, const std::vector<std::string>& headers,
                    std::span<const std::uint8_t> body, Outcome& outcome) {
    outcome = Outcome{};
    answer.clear();
    argHeader.clear();
    overflow = false;
    if (into != nullptr) into->clear();

    const std::string url = options.baseUrl + std::string(route);
    struct SList {
      curl_slist* list = nullptr;
      ~SList() { curl_slist_free_all(list); }
    } list;
    // The token goes into this one header and nowhere else.
    std::string auth = "Authorization: Bearer " + options.token;
    list.list = curl_slist_append(list.list, auth.c_str());
    std::fill(auth.begin(), auth.end(), '\0');
    // No "Expect: 100-continue" round trip before a chunk body.
    list.list = curl_slist_append(list.list, "Expect:");
    for (const auto& h : headers) list.list = curl_slist_append(list.list, h.c_str());

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS,
                     body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.list);
    const CURLcode rc = curl_easy_perform(curl);
    // The handle keeps no pointer into the list past this request.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (overflow) {
      outcome.transportFailed = true;
      return ErrorT::Plain("the answer is longer than a chunk can be");
    }
    if (rc != CURLE_OK) {
      outcome.transportFailed = true;
      outcome.neverSent = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                          rc == CURLE_COULDNT_RESOLVE_PROXY;
      return ErrorT::Plain(fmt::format("{}: {}", route, curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    outcome.status = status;
    return status;
  }
};

DataClient::DataClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataClient::~DataClient() = default;

Result<std::unique_ptr<DataClient>> DataClient::Create(ClientOptions options) {
  auto impl = std::make_unique<Impl>();
  while (!options.baseUrl.empty() && options.baseUrl.back() == '/') options.baseUrl.pop_back();
  if (options.baseUrl.empty()) return ErrorT::Plain("no service URL (--url or DATA_URL)");
  impl->options = std::move(options);
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return ErrorT::Plain("libcurl: no easy handle");
  CURL* c = impl->curl;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, impl.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(impl->options.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(impl->options.requestTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  return std::unique_ptr<DataClient>(new DataClient(std::move(impl)));
}

Result<std::string> DataClient::Upload(std::uint64_t runId, std::uint32_t tierId,
                                       std::string_view checksum,
                                       std::span<const std::uint8_t> data, Outcome& outcome) {
  impl_->into = nullptr;
  const std::vector<std::string> headers = {
      std::string(kArgHeader) + ": " + UploadArg(runId, tierId, checksum),
      "Content-Type: application/octet-stream"};
  auto status = impl_->Post(kUploadRoute, headers, data, outcome);
  if (!status.ok()) return status.error();
  if (*status != 200) return ErrorT::Plain(DescribeFailedAnswer(*status, impl_->answer));
  return ParseUploadAnswer(impl_->answer);
}

Result<std::string> DataClient::Download(std::string_view chunkId, std::vector<std::uint8_t>& into,
                                         Outcome& outcome) {
  impl_->into = &into;
  const std::vector<std::string> headers = {std::string(kArgHeader) + ": " + DownloadArg(chunkId)};
  auto status = impl_->Post(kDownloadRoute, headers, {}, outcome);
  impl_->into = nullptr;
  if (!status.ok()) return status.error();
  if (*status != 200) return ErrorT::Plain(DescribeFailedAnswer(*status, impl_->answer));
  if (impl_->argHeader.empty()) return ErrorT::Plain("the download answer has no HLX-Arg header");
  return ParseDownloadArg(impl_->argHeader);
}

Status DataClient::Delete(bool now, std::uint64_t runId, std::span<const std::string> chunkIds,
                          Outcome& outcome) {
  impl_->into = nullptr;
  const std::string body = DeleteBody(runId, chunkIds);
  const std::vector<std::string> headers = {"Content-Type: application/json"};
  auto status =
      impl_->Post(now ? kDeleteNowRoute : kDeleteRoute, headers,
                  {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, outcome);
  if (!status.ok()) return status.error();
  if (*status != 200) return ErrorT::Plain(DescribeFailedAnswer(*status, impl_->answer));
  return Ok();
}

}  // namespace tessaline::agent
