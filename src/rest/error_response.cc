/*
 * Turns a failure into a status and a JSON body. setHTTPErrorResponse chooses among a peer's
 * answer, a coded error and a plain one, and sends each through WriteErrorBody. A peer's text is
 * passed on as it is, while the other two are built by MarshalErrResponse, whose strings are
 * escaped by AppendJSONString one code point at a time, as measured by ValidUTF8Length.
 */
#include "src/rest/error_response.h"

#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::rest {
namespace {

namespace clog = platform::clog;

// Length of the UTF-8 sequence starting at `s[i]`, or 0 when it is not valid
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t ValidUTF8Length(std::string_view s, std::size_t i, char32_t* codePoint) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n;
  char32_t cp;
  if (c < 0x80) {
    *codePoint = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    // 80 to BF are continuation bytes, C0 and C1 could only begin overlong forms, and F5 to FF
    // would exceed U+10FFFF.
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Two-byte sequences need no test here, since a lead byte of C2 or more already gives at least
  // 0x80.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF) {
    return 0;
  }
  *codePoint = cp;
  return n;
}

void WriteErrorBody(ResponseWriter& w, int status, std::string_view body) {
  w.Header().set("Content-Type", "application/json; charset=UTF-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string text(body);
  text += '\n';
  w.Write(text);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = ValidUTF8Length(text, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      // Only one byte is skipped, so decoding resumes at the very next one; a trailing E2 82 gives
      // two replacements.
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[cp >> 4];
        out += kHex[cp & 15];
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        // JSON forbids raw control characters, so those without a short form above get a numeric
        // escape.
        if (cp < 0x20) {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 15];
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

std::string MarshalErrResponse(const ErrResponse& response) {
  std::string out = R"({"error":{"code":)";
  AppendJSONString(out, response.Err.Code);
  out += R"(,"message":)";
  AppendJSONString(out, response.Err.Message);
  out += R"(,"detail":)";
  AppendJSONString(out, response.Err.Detail);
  out += "}}";
  return out;
}

void setHTTPErrorResponse(ResponseWriter& w, const HandlerError& err) {
  // Coded() is null for a peer's answer, so this case has to return before the dereference below.
  if (const platform::PeerServiceError* peer = err.Peer()) {
    WriteErrorBody(w, peer->GetHTTPError(), peer->PeerError());
    return;
  }
  const platform::ErrorT& e = *err.Coded();
  ErrResponse response;
  if (!e.IsPlain()) {
    e.PopulateRestError(response.Err);
    WriteErrorBody(w, e.Code().GetHTTPError(), MarshalErrResponse(response));
    return;
  }
  clog::LogFields(clog::mod::kRest, clog::op::kHandler)
      .Debugf("ErrorHandler: default - ErrUnknown: {}", e.Error());
  // A plain error carries no code or status, so both are fixed here, and its own text reaches the
  // client as the message.
  response.Err.Code = std::string(platform::codes::ErrInternalError);
  response.Err.Message = e.Error();
  WriteErrorBody(w, 500, MarshalErrResponse(response));
}

}  // namespace tessaline::rest
