#include "src/rest/http.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <cstring>
#include <limits>

#include "src/platform/error_codes.h"
#include "src/platform/strings.h"

namespace tessaline::rest {
namespace {

namespace http = boost::beast::http;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

platform::Result<std::size_t> StringBodySource::Read(char* dst, std::size_t size) {
  std::size_t n = std::min(size, body_.size() - pos_);
  // At the end of the text n is 0 and nothing is copied. Readers take that 0 as the end of the
  // body.
  if (n > 0) std::memcpy(dst, body_.data() + pos_, n);
  pos_ += n;
  return n;
}

// Turns %41 into 4 * 16 + 1 = 65, the letter A. One malformed escape fails the whole text, so no
// partly decoded string is returned.
std::optional<std::string> Unescape(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, "%41" has size 3
      // and passes.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Collects the values of a key in their order: a=1&a=2&b gives a the values 1 and 2, and b one
// empty value. A pair with a semicolon or a bad escape is skipped without spoiling the others.
Values ParseQuery(std::string_view query) {
  Values values;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Unescaping comes after the split, so an escaped & or = stays part of the key or value.
    auto key = Unescape(rawKey, true);
    auto value = Unescape(rawValue, true);
    if (!key || !value) continue;
    values[*key].push_back(std::move(*value));
  }
  return values;
}

platform::Result<Target> ParseTarget(std::string_view target) {
  std::string_view rest = target;
  if (!rest.empty() && rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path (or nothing).
    std::size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
      return platform::ErrorT::Plain("invalid request URI");
    }
    for (char c : rest.substr(0, scheme)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
        return platform::ErrorT::Plain("invalid request URI");
      }
    }
    rest = rest.substr(scheme + 3);
    std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (rest.empty()) rest = "/";
  if (rest.front() == '?') return platform::ErrorT::Plain("invalid request URI");
  Target t;
  std::size_t question = rest.find('?');
  std::string_view rawPath = rest.substr(0, question);
  if (question != std::string_view::npos) t.rawQuery = std::string(rest.substr(question + 1));
  if (rawPath.find('#') != std::string_view::npos) {
    return platform::ErrorT::Plain("invalid request URI");
  }
  // The path is unescaped after the question mark was found, so %3F stays in the path. A plus sign
  // is kept as it is.
  auto path = Unescape(rawPath, false);
  if (!path) return platform::ErrorT::Plain("invalid URL escape in request URI");
  t.path = std::move(*path);
  return t;
}

// Fields and body are held by pointer, not copied, so both must outlive the request.
Request::Request(std::string method, std::string requestURI, Target target, unsigned version,
                 const Fields& fields, BodySource& body, std::string remoteAddr)
    : method_(std::move(method)),
      requestURI_(std::move(requestURI)),
      target_(std::move(target)),
      version_(version),
      fields_(&fields),
      body_(&body),
      remoteAddr_(std::move(remoteAddr)) {}

std::string Request::Proto() const {
  // The version is one number, tens for major and units for minor: 11 gives HTTP/1.1.
  return "HTTP/" + std::to_string(version_ / 10) + "." + std::to_string(version_ % 10);
}

std::string_view Request::Header(std::string_view name) const {
  auto it = fields_->find(boost::beast::string_view(name.data(), name.size()));
  // An absent field and an empty one look the same to the caller. The view points into the
  // request's fields.
  if (it == fields_->end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::uint64_t> ParseLength(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently. For
    // 1844674407370955161, a next digit of 5 still fits 64 bits, while 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<int> TransferEncodingRefusal(const Fields& fields, unsigned version) {
  auto [begin, end] = fields.equal_range(http::field::transfer_encoding);
  if (begin == end) return std::nullopt;
  if (version < 11) return 400;
  std::vector<std::string_view> codings;
  for (auto it = begin; it != end; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view coding = platform::Trim(rest.substr(0, comma), " \t");
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!coding.empty()) codings.push_back(coding);
    }
  }
  if (codings.empty() || !platform::EqualFold(codings.back(), "chunked")) return 400;
  codings.pop_back();
  for (std::string_view coding : codings) {
    if (platform::EqualFold(coding, "chunked")) return 400;
  }
  if (!codings.empty()) return 501;
  return std::nullopt;
}

std::optional<std::uint64_t> Request::DeclaredLength() const {
  if (fields_->find(http::field::transfer_encoding) != fields_->end()) return std::nullopt;
  return ParseLength(Header("Content-Length"));
}

std::int64_t Request::ContentLength() const {
  if (fields_->find(http::field::transfer_encoding) != fields_->end()) return -1;
  // This test has to come before DeclaredLength, which gives nullopt for an absent length as well
  // as a malformed one. Absent means 0 here, malformed or too large means -1.
  if (Header("Content-Length").empty()) return 0;
  std::optional<std::uint64_t> n = DeclaredLength();
  if (!n || *n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
  return static_cast<std::int64_t>(*n);
}

void Request::ParseFormOnce() {
  if (formParsed_) return;
  // Set before the early returns, so the body is read ahead at most once, whichever way this call
  // ends.
  formParsed_ = true;
  query_ = ParseQuery(target_.rawQuery);
  if (bodyIsData_) return;
  if (method_ != "POST" && method_ != "PUT" && method_ != "PATCH") return;
  std::string_view type = Header("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (!platform::EqualFold(type, "application/x-www-form-urlencoded")) return;
  if (std::optional<std::uint64_t> declared = DeclaredLength();
      declared && *declared > kMaxFormBodyBytes) {
    return;
  }
  // One byte past the limit tells a body that is too long from one that
  // just fits; whatever is read is kept for the handler.
  std::string body;
  char piece[1024];
  while (body.size() <= kMaxFormBodyBytes) {
    auto n = body_->Read(piece, std::min(sizeof piece, kMaxFormBodyBytes + 1 - body.size()));
    if (!n.ok() || *n == 0) break;
    body.append(piece, *n);
  }
  readAhead_ = std::move(body);
  readAheadPos_ = 0;
  // A body over the limit is not parsed as a form, but its bytes stay in readAhead_ for ReadBody.
  if (readAhead_.size() <= kMaxFormBodyBytes) form_ = ParseQuery(readAhead_);
}

std::string Request::FormValue(std::string_view key) {
  ParseFormOnce();
  // The body's form comes first, so its value wins over one of the same name in the query.
  for (const Values* values : {&form_, &query_}) {
    auto it = values->find(key);
    if (it != values->end() && !it->second.empty()) return it->second.front();
  }
  return {};
}

platform::Result<std::size_t> Request::ReadBody(char* dst, std::size_t size) {
  // One call serves either read-ahead bytes or the source, never both, so it may return fewer
  // bytes than asked although more follow.
  if (readAheadPos_ < readAhead_.size() && size > 0) {
    const std::size_t n = std::min(size, readAhead_.size() - readAheadPos_);
    std::memcpy(dst, readAhead_.data() + readAheadPos_, n);
    readAheadPos_ += n;
    if (readAheadPos_ == readAhead_.size()) {
      readAhead_.clear();
      readAheadPos_ = 0;
    }
    return n;
  }
  return body_->Read(dst, size);
}

platform::Result<std::string> Request::ReadAllBody(std::size_t limit) {
  std::string out;
  char chunk[16384];
  for (;;) {
    auto n = ReadBody(chunk, sizeof chunk);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    // A body of exactly the limit passes; one byte more fails, and what was read is dropped.
    if (out.size() + *n > limit) return platform::ErrorT::Plain("http: request body too large");
    out.append(chunk, *n);
  }
}

std::string_view Request::KeepUntilSent(platform::PooledBuffer buf) {
  // The view is taken before the move and relies on the buffer's bytes staying at their address.
  std::string_view view(reinterpret_cast<const char*>(buf.data()), buf.size());
  kept_.push_back(std::move(buf));
  return view;
}

bool Request::Keeps(std::string_view data) const {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data.data());
  for (const platform::PooledBuffer& buf : kept_) {
    // The range has to lie entirely inside one kept buffer; a partial overlap does not count.
    if (begin >= buf.data() && begin + data.size() <= buf.data() + buf.size()) return true;
  }
  return false;
}

void BufferedResponse::WriteHeader(int status) {
  // The first status wins. Headers changed afterwards do not reach the copy in sent_.
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

void BufferedResponse::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (data.empty()) return;
  size_ += data.size();
  if (request_ != nullptr && request_->Keeps(data)) {
    pieces_.push_back(data);
    borrows_ = true;
    // Text written after a borrowed piece needs a new string to keep the order: text, chunk, text
    // makes three pieces.
    lastOwned_ = false;
    return;
  }
  if (!lastOwned_) {
    owned_.emplace_back();
    pieces_.emplace_back();
    lastOwned_ = true;
  }
  // Appending may reallocate the string: refresh its view.
  owned_.back().append(data);
  pieces_.back() = owned_.back();
}

std::string BufferedResponse::Body() const {
  std::string body;
  body.reserve(size_);
  for (std::string_view piece : pieces_) body.append(piece);
  return body;
}

std::string BufferedResponse::TakeBody() {
  // A single piece that is not borrowed is the first owned string, so it can be moved out instead
  // of copied. Status and headers are left as they were.
  std::string body = pieces_.size() == 1 && !borrows_ ? std::move(owned_.front()) : Body();
  owned_.clear();
  pieces_.clear();
  size_ = 0;
  borrows_ = false;
  lastOwned_ = false;
  return body;
}

std::string_view StatusText(int status) {
  if (status < 100 || status > 999) return {};
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast's placeholder for an unknown code becomes an empty text.
  if (reason == "<unknown-status>") return {};
  return std::string_view(reason.data(), reason.size());
}

}  // namespace tessaline::rest
