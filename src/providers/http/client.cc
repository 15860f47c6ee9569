#include "src/providers/http/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/metrics.h"
#include "src/platform/strings.h"
#include "src/providers/duration_text.h"
#include "src/providers/http/ca_pool.h"
#include "src/providers/http/proxy_env.h"
#include "src/providers/http/store_answer.h"

namespace tessaline::providers::http {

namespace clog = platform::clog;
using platform::Context;
using platform::ContextErr;
using platform::ErrorT;
using platform::Result;

namespace {

using platform::EqualFold;

// A header line as curl hands it over: blanks around the parts, the line end
// after the value.
std::string_view Trim(std::string_view s) { return platform::Trim(s, " \t\r\n"); }

constexpr const char* kAllowedProtocols = "http,https";

// libcurl's global set-up, once per process, before the first handle.
void GlobalInit() {
  // curl_global_init is not thread-safe in every libcurl build, and clients may be made on several
  // threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer slot: an easy handle and the multi handle that drives it. The
// multi handle owns the connection cache, so the connection stays with the
// slot between transfers.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {}
  // Either handle can be null when its creation failed. Perform has detached the easy handle from
  // the multi handle before it gives a slot back, so neither refers to the other here.
  ~Slot() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ok() const { return easy != nullptr && multi != nullptr; }
};

// State of one try, reached from curl's callbacks.
struct Transfer {
  const Request* request = nullptr;
  BodySink* sink = nullptr;
  Attempt* attempt = nullptr;
  std::size_t readOffset = 0;
  bool begun = false;
  bool sinkStopped = false;
};

// curl calls this once per header line. The full length is returned on every path, even for lines
// that are ignored, because any other value makes curl abort the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  ResponseHead& head = t->attempt->head;
  if (line.starts_with("HTTP/")) {
    // A new answer starts (after an interim 100 Continue): forget the old head.
    head = ResponseHead();
    t->attempt->headComplete = false;
    // "HTTP/1.1 200 OK" leaves "200 OK", and from_chars stops at the blank with 200. A status line
    // without a blank leaves nothing to parse, and the status stays 0.
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    long status = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), status);
    head.status = status;
    return n;
  }
  if (Trim(line).empty()) {
    // The blank line ends a head, but after a 1xx answer the real one is still to come, so that
    // head does not count as complete.
    if (head.status >= 200) t->attempt->headComplete = true;
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  Header h{std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))};
  if (EqualFold(h.name, "Content-Length")) {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), length);
    // The length is taken over when the whole value is a number that fits: "12x" or an overflowing
    // value leaves it unset, though the header itself is still listed.
    if (ec == std::errc() && end == h.value.data() + h.value.size()) head.contentLength = length;
  }
  head.headers.push_back(std::move(h));
  return n;
}

// Routes body bytes by status: a 2xx body goes to the sink, anything else into the attempt's error
// text. Returning fewer bytes than curl offered makes it abort the transfer with a write error.
std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  Attempt& a = *t->attempt;
  if (a.head.status < 200 || a.head.status >= 300) {
    // Keeps the first kMaxErrorBody bytes and drops the rest. All `n` bytes are still reported as
    // taken, so the answer is read to its end and the transfer does not fail because of a long
    // error page.
    const std::size_t room = kMaxErrorBody - std::min(kMaxErrorBody, a.errorBody.size());
    a.errorBody.append(data, std::min(room, n));
    return n;
  }
  if (t->sink == nullptr) {
    a.bodyBytes += n;
    return n;
  }
  // Begin is put off until the first body bytes of a 2xx answer, when the head is complete; the
  // sink can then refuse the body before it gets any of it.
  if (!t->begun) {
    t->begun = true;
    if (!t->sink->Begin(a.head)) {
      t->sinkStopped = true;
      return 0;
    }
  }
  const std::size_t taken =
      t->sink->Write(std::span<const std::uint8_t>(reinterpret_cast<std::uint8_t*>(data), n));
  a.bodyBytes += taken;
  // The flag is needed because curl reports its write error alike for every cause; Perform turns
  // it into kSinkStopped.
  if (taken < n) t->sinkStopped = true;
  return taken;
}

// Copies up to `room` body bytes from `offset` on into `out`, across the
// pieces of a body sent in parts.
std::size_t CopyBody(const Request& r, std::size_t offset, char* out, std::size_t room) {
  if (r.bodyParts.empty()) {
    const std::size_t n = std::min(room, r.body.size() - offset);
    std::memcpy(out, r.body.data() + offset, n);
    return n;
  }
  std::size_t copied = 0;
  std::size_t start = 0;  // offset of the current piece in the whole body
  for (const std::span<const std::uint8_t>& part : r.bodyParts) {
    if (copied == room) break;
    const std::size_t at = offset + copied;
    if (at < start + part.size()) {
      const std::size_t n = std::min(room - copied, start + part.size() - at);
      std::memcpy(out + copied, part.data() + (at - start), n);
      copied += n;
    }
    start += part.size();
  }
  return copied;
}

// Returning 0 tells curl that the body has ended.
std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = CopyBody(*t->request, t->readOffset, buffer, size * count);
  t->readOffset += n;
  return n;
}

// curl rewinds the body through this when it must send it again, for example after a kept
// connection turned out to be closed. An offset equal to the body size is accepted and means that
// nothing is left.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > t->request->BodySize()) {
    return CURL_SEEKFUNC_FAIL;
  }
  t->readOffset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// A first sorting by curl's code alone. Perform refines two results: a time-out may turn out to be
// a cancellation or a failed connect, and a write error caused by the sink falls under kOther here
// until it is renamed.
Failure FailureOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return Failure::kNone;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::kResolve;
    case CURLE_COULDNT_CONNECT:
      return Failure::kConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return Failure::kConnection;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Failure::kTls;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kDeadline;
    default:
      return Failure::kOther;
  }
}

// Whether the transfer got as far as a connection (TCP, and the TLS
// handshake on https).
bool ConnectionMade(CURL* easy) {
  curl_off_t connect = 0;
  curl_off_t app = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &app);
  char* scheme = nullptr;
  curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme);
  const bool tls = scheme != nullptr && platform::EqualFold(scheme, "https");
  return connect > 0 && (!tls || app > 0);
}

}  // namespace

// Any failure other than kCanceled gets the deadline text, so this is meant for the two failures
// that come from a context.
std::string_view ContextEndText(Failure failure) {
  return failure == Failure::kCanceled ? "context canceled" : "context deadline exceeded";
}

std::string_view FailureName(Failure failure) {
  switch (failure) {
    case Failure::kNone:
      return "none";
    case Failure::kCanceled:
      return "canceled";
    case Failure::kDeadline:
      return "deadline";
    case Failure::kResolve:
      return "resolve";
    case Failure::kConnect:
      return "connect";
    case Failure::kConnection:
      return "connection";
    case Failure::kTls:
      return "tls";
    case Failure::kSinkStopped:
      return "sink stopped";
    case Failure::kOther:
      return "other";
  }
  // Reached for a value outside the enumeration. Having no default case lets the compiler warn
  // when a new failure is not named above.
  return "unknown";
}

// Names are compared without regard to case and the first match wins. The pointer leads into
// `headers` and is valid until that vector changes; null means that the header is absent.
const std::string* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) return &h.value;
  }
  return nullptr;
}

// Parts take precedence over `body`, just as in CopyBody. The two must agree, because curl
// announces this size and then reads the bytes through CopyBody.
std::uint64_t Request::BodySize() const {
  if (bodyParts.empty()) return body.size();
  std::uint64_t n = 0;
  for (const std::span<const std::uint8_t>& part : bodyParts) n += part.size();
  return n;
}

bool StringSink::Begin(const ResponseHead& head) {
  if (head.contentLength && *head.contentLength > limit_) {
    overflowed_ = true;
    return false;
  }
  // One allocation of the announced size instead of doubling up to it (a
  // doubling copies, and briefly holds one and a half times the body).
  if (head.contentLength) body_.reserve(static_cast<std::size_t>(*head.contentLength));
  return true;
}

std::size_t StringSink::Write(std::span<const std::uint8_t> bytes) {
  const std::size_t room = limit_ - std::min(limit_, body_.size());
  if (bytes.size() > room) {
    // Nothing of a body that does not fit is kept: it is refused whole.
    overflowed_ = true;
    return 0;
  }
  body_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return bytes.size();
}

std::string StringSink::StopReason() const {
  if (!overflowed_) return {};
  return "store answer longer than the limit of " + std::to_string(limit_) + " bytes";
}

struct Client::Impl {
  ClientOptions options;
  ProxyEnv proxy;
  CaPool extraCas;
  SystemCa systemCa;

  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;

  // The slot released last is taken first, as its connection is the most likely to be still open.
  // An empty pool makes a new slot, outside the lock, instead of waiting, so the number of
  // concurrent transfers is not limited here. Null means that curl could not create a handle.
  std::unique_ptr<Slot> Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        std::unique_ptr<Slot> slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    if (!slot->ok()) return nullptr;
    // One connection per slot: the slot runs one transfer at a time.
    curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, 1L);
    return slot;
  }

  // A slot beyond maxIdleHandles is destroyed with the parameter, after the lock is gone, so
  // closing its connection does not hold up other threads.
  void Release(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    if (idle.size() < options.maxIdleHandles) idle.push_back(std::move(slot));
  }

  // Called by curl before each TLS handshake, once its own settings (the
  // system's CA file among them) are in place.
  static CURLcode OnSslContext(CURL*, void* sslCtx, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    self->extraCas.AddTo(SSL_CTX_get_cert_store(ctx));
    if (!platform::tls::ApplyTLSSettings(self->options.tls, ctx, /*withGroups=*/false).ok()) {
      // Any code but CURLE_OK ends the handshake and becomes the result of the transfer; FailureOf
      // counts this one as a TLS failure.
      return CURLE_SSL_CIPHER;
    }
    return CURLE_OK;
  }

  void Configure(CURL* easy, Transfer& t, const Context& ctx, Slot& slot, curl_slist* headers) {
    const Request& r = *t.request;
    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    // The stores speak HTTP only: a URL made of an account's settings (an
    // endpoint, a key file's token address) never reaches a file, a mail
    // server or any other protocol curl knows, nor does a redirect.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, slot.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    if (options.connectTimeout.count() > 0) {
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options.connectTimeout.count()));
    }
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L << 10);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 256L << 10);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

    const std::string& m = r.method;
    const auto size = static_cast<curl_off_t>(r.BodySize());
    if (m == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (m == "PUT") {
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, size);
    } else if (m == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    } else if (m != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    if (m == "PUT" || m == "POST") {
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &OnRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &t);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &OnSeek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    }

    // The proxy is always set explicitly: curl's own reading of the
    // environment skips HTTP_PROXY and would proxy loopback addresses.
    const std::string proxyUrl = proxy.ProxyFor(r.url);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.c_str());

    if (!systemCa.fileUsable) curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    if (!systemCa.dirUsable) curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);

    // The context's deadline is enforced below by waking the transfer loop;
    // curl's own time-out is the backstop in case a wake-up is missed.
    if (std::optional<Clock::time_point> deadline = ctx.Deadline()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    }
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  // Must come before ProbeSystemCa, which creates a curl handle.
  GlobalInit();
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->proxy = impl->options.proxy;
  impl->systemCa = ProbeSystemCa();
  if (!impl->options.extraCaFile.empty()) {
    impl->extraCas = CaPool::LoadPem(impl->options.extraCaFile, impl->options.logModule,
                                     impl->options.logOperation);
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

std::size_t Client::ExtraCaCount() const { return impl_->extraCas.size(); }

Attempt Client::Perform(const Context& ctx, const Request& request, BodySink* sink) const {
  Attempt attempt;
  const Clock::time_point start = Clock::now();
  auto finish = [&](Failure failure, std::string text) {
    attempt.failure = failure;
    attempt.failureText = std::move(text);
    attempt.elapsed = Clock::now() - start;
    return std::move(attempt);
  };
  if (ContextErr err = ctx.Err(); err != ContextErr::kNone) {
    return finish(err == ContextErr::kCanceled ? Failure::kCanceled : Failure::kDeadline,
                  std::string(platform::ContextErrText(err)));
  }
  if (sink != nullptr) sink->Reset();

  std::unique_ptr<Slot> slot = impl_->Acquire();
  if (slot == nullptr) return finish(Failure::kOther, "cannot create a curl handle");

  curl_slist* headers = nullptr;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next != nullptr) headers = next;
  };
  bool hasContentType = false;
  for (const Header& h : request.headers) {
    if (EqualFold(h.name, "Content-Type")) hasContentType = true;
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    addHeader(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  addHeader("Expect:");
  if (!hasContentType) addHeader("Content-Type:");
  addHeader("Accept:");

  Transfer t;
  t.request = &request;
  t.sink = sink;
  t.attempt = &attempt;
  slot->errorBuffer[0] = '\0';
  curl_easy_reset(slot->easy);
  impl_->Configure(slot->easy, t, ctx, *slot, headers);

  CURLM* multi = slot->multi;
  curl_multi_add_handle(multi, slot->easy);
  Failure failure = Failure::kNone;
  CURLcode code = CURLE_OK;
  bool done = false;
  {
    // Cancellation and the deadline wake the wait below at once.
    platform::CancelCallback wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (!done) {
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        done = true;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          code = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0) {
        done = true;
        break;
      }
      if (ContextErr err = ctx.Err(); err != ContextErr::kNone) {
        failure = err == ContextErr::kCanceled ? Failure::kCanceled : Failure::kDeadline;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  long connects = 0;
  curl_easy_getinfo(slot->easy, CURLINFO_NUM_CONNECTS, &connects);
  attempt.newConnections = connects;
  curl_multi_remove_handle(multi, slot->easy);
  std::string text;
  if (failure == Failure::kNone && code != CURLE_OK) {
    failure = FailureOf(code);
    text = slot->errorBuffer[0] != '\0' ? std::string(slot->errorBuffer)
                                        : std::string(curl_easy_strerror(code));
    if (t.sinkStopped) {
      failure = Failure::kSinkStopped;
      if (std::string reason = sink->StopReason(); !reason.empty()) text = std::move(reason);
    }
    // With a connect time-out of the caller's, a time-out while the context
    // is still live is that one: no connection was made.
    if (failure == Failure::kDeadline && impl_->options.connectTimeout.count() > 0 &&
        ctx.Err() == ContextErr::kNone && !ConnectionMade(slot->easy)) {
      failure = Failure::kConnect;
    }
    // curl's own time-out is only the backstop of the context's deadline;
    // without a deadline it is curl's connect time-out.
    if (failure == Failure::kDeadline) {
      if (ctx.Err() == ContextErr::kCanceled) {
        failure = Failure::kCanceled;
        text = std::string(platform::ContextErrText(ContextErr::kCanceled));
      } else if (ctx.Deadline().has_value()) {
        text = std::string(platform::ContextErrText(ContextErr::kDeadlineExceeded));
      } else {
        failure = Failure::kConnect;
      }
    }
  } else if (failure != Failure::kNone) {
    text = std::string(platform::ContextErrText(ctx.Err()));
  }
  curl_easy_setopt(slot->easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  // A transfer that did not end cleanly may leave its connection mid-answer;
  // curl closes such connections itself, so the slot can go back as is.
  impl_->Release(std::move(slot));
  return finish(failure, std::move(text));
}

namespace {

// Store operations in /metrics, by provider and kind (the HTTP method): one
// per exchange, an error when it did not end with a 2xx answer (a 404 on a
// HEAD included: the figure counts answers, not their meaning), its retries,
// and its duration from the first try to the last answer (backoff waits
// included: what the caller waited for).
struct StoreFamilies {
  platform::metrics::HistogramFamily duration{
      "tessaline_store_request_duration_seconds",
      "Time of requests to the stores, from the first try to the last answer.",
      platform::metrics::LatencyBuckets()};
  platform::metrics::CounterFamily operations{"tessaline_store_operations_total",
                                              "Requests to the stores, retries not counted."};
  platform::metrics::CounterFamily errors{
      "tessaline_store_errors_total", "Requests to the stores that did not end with a 2xx answer."};
  platform::metrics::CounterFamily retries{"tessaline_store_retries_total",
                                           "Tries of store requests after the first."};
};

void CountExchange(std::string_view provider, const std::string& method, const Exchange& exchange) {
  if (!platform::metrics::Enabled()) return;
  static const StoreFamilies families;
  const std::string kind = platform::ToLower(method);
  const platform::metrics::Labels labels{{"provider", std::string(provider)}, {"kind", kind}};
  families.operations.With(labels).Inc();
  families.duration.With(labels).Observe(std::chrono::duration<double>(exchange.elapsed).count());
  if (!exchange.Succeeded()) families.errors.With(labels).Inc();
  if (exchange.attempts > 1) {
    families.retries.With(labels).Inc(static_cast<double>(exchange.attempts - 1));
  }
}

}  // namespace

Result<Exchange> Client::Execute(const Context& ctx, const RequestBuilder& build, BodySink* sink,
                                 const Classifier& classify, const RetryPolicy& policy) const {
  auto outcome = [&](const Attempt& a) {
    switch (classify(a)) {
      case Verdict::kRetry:
        return Outcome::kRetry;
      case Verdict::kRetryThrottled:
        return Outcome::kThrottled;
      case Verdict::kFinal:
        break;
    }
    return TransportOutcome(a).value_or(FinalOutcomeOfStatus(a.head.status));
  };
  return Execute(ctx, build, sink, OutcomeClassifier(outcome), policy);
}

Result<Exchange> Client::Execute(const Context& ctx, const RequestBuilder& build, BodySink* sink,
                                 const OutcomeClassifier& classify,
                                 const RetryPolicy& policy) const {
  Exchange exchange;
  const Clock::time_point start = Clock::now();
  const int maxAttempts = std::max(1, policy.maxAttempts);
  for (int attempt = 1;; ++attempt) {
    Result<Request> request = build();
    if (!request.ok()) return std::move(request).error();
    exchange.last = Perform(ctx, *request, sink);
    exchange.attempts = attempt;
    exchange.newConnections += exchange.last.newConnections;
    exchange.elapsed = Clock::now() - start;

    exchange.outcome = classify(exchange.last);
    const Verdict verdict = VerdictOf(exchange.outcome);
    if (verdict == Verdict::kFinal || attempt >= maxAttempts) {
      CountExchange(impl_->options.metricsProvider, request->method, exchange);
      return exchange;
    }
    const Clock::duration delay =
        policy.backoff ? policy.backoff->Delay(attempt, verdict == Verdict::kRetryThrottled)
                       : Clock::duration::zero();
    const std::optional<Clock::time_point> deadline = ctx.Deadline();
    if (deadline && Clock::now() + delay >= *deadline) {
      clog::LogFields(impl_->options.logModule, impl_->options.logOperation)
          .Debugf("{} {}: no retry after try {}, {} left is shorter than the {} backoff",
                  request->method, exchange.last.head.status, attempt,
                  FormatDuration(*deadline - Clock::now()), FormatDuration(delay));
      CountExchange(impl_->options.metricsProvider, request->method, exchange);
      return exchange;
    }
    clog::LogFields(impl_->options.logModule, impl_->options.logOperation)
        .Debugf("{} try {} of {} failed ({}, status {}); retrying in {}, {} left", request->method,
                attempt, maxAttempts,
                exchange.last.failure == Failure::kNone ? "answered"
                                                        : FailureName(exchange.last.failure),
                exchange.last.head.status, FormatDuration(delay),
                deadline ? FormatDuration(*deadline - Clock::now()) : std::string("no limit"));
    if (ContextErr err = ctx.Sleep(delay); err != ContextErr::kNone) {
      exchange.stoppedBy = err == ContextErr::kCanceled ? Failure::kCanceled : Failure::kDeadline;
      exchange.outcome = Outcome::kCancelled;
      exchange.elapsed = Clock::now() - start;
      CountExchange(impl_->options.metricsProvider, request->method, exchange);
      return exchange;
    }
  }
}

}  // namespace tessaline::providers::http
