// Fuzz target: what the stores send back. The first byte picks the answer,
// the rest is its body:
//   - a listing or another 2xx answer the stores' clients read into memory
//     (S3 bucket list, bucket location, batch delete result, object listing;
//     Azure container and blob listings; GCS bucket and object listings),
//     served over loopback by a small keep-alive server here, so that it
//     goes through the client's own call: the HTTP client, the bounded sink,
//     the store's reading of the document and its listing;
//   - an error body with a status from a table (the second byte), through
//     each store's classifier and error builder, which read its XML or JSON;
//   - the bare XML reader: a document it reads must read back the same when
//     written out again with the escaper (element names and texts); a
//     difference aborts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/log.h"
#include "src/providers/azure/blob_client.h"
#include "src/providers/azure/errors.h"
#include "src/providers/gcs/errors.h"
#include "src/providers/gcs/gcs_client.h"
#include "src/providers/gcs/requests.h"
#include "src/providers/http/message.h"
#include "src/providers/http/xml.h"
#include "src/providers/s3/errors.h"
#include "src/providers/s3/s3_client.h"

namespace {

using namespace tessaline;
using namespace tessaline::providers;

// Answers every request on every connection with the answer set last, and
// keeps connections open as a store does, so that a run costs no connect.
class AnswerServer {
 public:
  AnswerServer() : state_(std::make_shared<State>()) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    std::thread([fd = listen_, state = state_] { Accept(fd, state); }).detach();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  void Set(std::string_view contentType, std::string_view body) {
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(contentType) +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    answer += body;
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->answer = std::move(answer);
  }

 private:
  // Shared with the serving threads, which outlive the server object (they
  // end with the process).
  struct State {
    std::mutex mu;
    std::string answer;
  };

  static void Accept(int listenFd, std::shared_ptr<State> state) {
    for (;;) {
      const int fd = accept(listenFd, nullptr, nullptr);
      if (fd >= 0) std::thread([fd, state] { Serve(fd, *state); }).detach();
    }
  }

  // Reads one request (head, then a body of its Content-Length), answers it;
  // until the client closes.
  static void Serve(int fd, State& state) {
    std::string in;
    char buf[16384];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return Close(fd);
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t need = end + 4 + ContentLength(in.substr(0, end));
      while (in.size() < need) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return Close(fd);
        in.append(buf, static_cast<std::size_t>(n));
      }
      in.erase(0, need);
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(state.mu);
        answer = state.answer;
      }
      for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = write(fd, answer.data() + sent, answer.size() - sent);
        if (n <= 0) return Close(fd);
        sent += static_cast<std::size_t>(n);
      }
    }
  }

  static std::size_t ContentLength(std::string head) {
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }

  static void Close(int fd) { close(fd); }

  std::shared_ptr<State> state_;
  int listen_ = -1;
  int port_ = 0;
};

// A service-account key file whose token is never asked for: the client
// talks to the server here as to an emulator.
std::string GcsKeyFile() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), &EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  nlohmann::json doc = {{"type", "service_account"},
                        {"project_id", "proj-1"},
                        {"private_key_id", "kid-1"},
                        {"private_key", std::string(data, static_cast<std::size_t>(n))},
                        {"client_email", "fuzz@proj-1.iam.gserviceaccount.com"},
                        {"client_id", "1234567890"},
                        {"token_uri", "https://oauth2.example/token"}};
  return doc.dump();
}

struct Clients {
  AnswerServer server;
  std::shared_ptr<s3::S3Client> s3;
  std::shared_ptr<azure::BlobClient> azure;
  std::shared_ptr<gcs::GcsClient> gcs;

  Clients() {
    s3::S3ClientConfig s3config;
    s3config.endpoint = server.Url();
    s3config.region = "us-east-1";
    s3config.credentials = {"AKID", "secret", ""};
    azure::ClientOptions azureOptions;
    azureOptions.endpointTemplate = server.Url() + "/{account}";
    gcs::GcsClientConfig gcsConfig;
    gcsConfig.keyFile = GcsKeyFile();
    auto emulator = gcs::EmulatorEndpoint(server.Address());
    if (!emulator.ok()) std::abort();
    gcsConfig.endpoint = *emulator;
    auto s3client = s3::S3Client::New(s3config);
    auto azureClient = azure::BlobClient::New("acct1", "a2V5a2V5a2V5a2V5", azureOptions);
    auto gcsClient = gcs::GcsClient::New(gcsConfig);
    if (!s3client.ok() || !azureClient.ok() || !gcsClient.ok()) std::abort();
    s3 = *s3client;
    azure = *azureClient;
    gcs = *gcsClient;
  }
};

platform::Context Deadline() { return platform::Context().WithTimeout(std::chrono::seconds(5)); }

template <class T>
void Touch(const platform::Result<T>& r) {
  if (!r.ok()) (void)r.error().Error();
}

void Touch(const platform::Status& s) {
  if (!s.ok()) (void)s.error().Error();
}

// A 2xx answer of `body` through the client call `which` picks.
void Listing(Clients& c, unsigned which, std::string_view body) {
  const bool json = which >= 6;
  c.server.Set(json ? "application/json" : "application/xml", body);
  switch (which) {
    case 0:
      Touch(c.s3->ListBuckets(Deadline(), ""));
      break;
    case 1:
      Touch(c.s3->GetBucketLocation(Deadline(), "b1", ""));
      break;
    case 2:
      Touch(c.s3->DeleteObjects(Deadline(), "b1", {"k1", "k2"}, ""));
      break;
    case 3:
      Touch(c.s3->ListObjectsV2(Deadline(), "b1", "", ""));
      break;
    case 4:
      Touch(c.azure->ListContainers(Deadline(), ""));
      break;
    case 5:
      Touch(c.azure->ListBlobs(Deadline(), "c1", ""));
      break;
    case 6:
      Touch(c.gcs->ListBuckets(Deadline(), "proj-1", ""));
      break;
    default:
      Touch(c.gcs->ListObjects(Deadline(), "b1", ""));
      break;
  }
}

// An error answer of `status` and `body` through the store `which` picks.
void ErrorBody(unsigned which, long status, std::string_view body) {
  http::Exchange x;
  x.attempts = 1;
  x.last.headComplete = true;
  x.last.head.status = status;
  x.last.head.headers = {{"Content-Type", which == 2 ? "application/json" : "application/xml"}};
  x.last.errorBody = std::string(body.substr(0, http::kMaxErrorBody));
  const std::string url = "http://127.0.0.1:1/b1/k1";
  switch (which) {
    case 0: {
      (void)s3::Classify(x.last);
      const platform::ErrorT err = s3::ExchangeError(x);
      (void)err.Error();
      (void)s3::StoreErrorCode(err);
      break;
    }
    case 1: {
      (void)azure::Classify(x.last);
      (void)azure::AnswerErrorCode(x.last);
      const platform::ErrorT err = azure::ExchangeError(x, "GET", url);
      (void)err.Error();
      (void)azure::StorageErrorCode(err);
      (void)azure::IsAuthenticationError(err);
      break;
    }
    default: {
      (void)gcs::Classify(x.last);
      (void)gcs::Ambiguous(x.last);
      (void)gcs::ApiErrorText(status, x.last.errorBody);
      for (gcs::NotFound nf :
           {gcs::NotFound::kApiError, gcs::NotFound::kObject, gcs::NotFound::kBucket}) {
        const platform::ErrorT err = gcs::ExchangeError(x, "GET", url, nf);
        (void)err.Error();
        (void)gcs::IsObjectNotExist(err);
      }
      break;
    }
  }
}

// `e` written out as XML with the escaper. Each name gets a prefix, which
// the second reading drops again: a name read after its own prefix may not
// stand alone (it may be empty, start with a digit or hold a colon).
void Write(const http::XmlElement& e, std::string& out) {
  out += "<p:" + e.name + ">" + http::XmlEscape(e.text);
  for (const http::XmlElement& c : e.children) Write(c, out);
  out += "</p:" + e.name + ">";
}

bool Same(const http::XmlElement& a, const http::XmlElement& b) {
  if (a.name != b.name || a.text != b.text || a.children.size() != b.children.size()) return false;
  for (std::size_t i = 0; i < a.children.size(); ++i) {
    if (!Same(a.children[i], b.children[i])) return false;
  }
  return true;
}

void RoundTrip(std::string_view document) {
  auto first = http::ParseXml(document);
  if (!first.ok()) {
    (void)first.error().Error();
    return;
  }
  std::string written;
  Write(*first, written);
  if (written.size() > http::kMaxDocumentBytes) return;
  auto second = http::ParseXml(written);
  if (!second.ok() || !Same(*first, *second)) std::abort();
}

constexpr long kStatuses[] = {400, 401, 403, 404, 409, 412, 416, 429, 500, 503, 301, 307};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    platform::clog::SetSinkForTesting([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  static Clients clients;
  if (size < 2) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const unsigned pick = data[0] % 12;
  if (pick < 8) {
    Listing(clients, pick, body);
  } else if (pick < 11) {
    ErrorBody(pick - 8, kStatuses[data[1] % std::size(kStatuses)], body);
  } else {
    RoundTrip(body);
  }
  return 0;
}
