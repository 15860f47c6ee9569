#include "src/platform/json_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include "src/platform/error.h"
#include "src/platform/strings.h"

namespace tessaline::platform::json {
namespace {

// Builds the document and stops at the end of the first value.
Result<Json> Parse(std::string_view text, bool strict) {
  Json result;
  // With exceptions off, the parser records a syntax error in its own state, which is why
  // is_errored() is tested below.
  nlohmann::detail::json_sax_dom_parser<Json> sax(result, /*allow_exceptions=*/false);
  bool ok = false;
  try {
    // With strict false, text after the first value is accepted: {"a":1} tail passes ParseFirst
    // but fails ParseWhole.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                         strict);
  } catch (const std::exception& e) {
    return ErrorT::Plain(e.what());
  }
  if (!ok || sax.is_errored() || result.is_discarded()) {
    // Only empty or blank text gets the first message; a document cut off in the middle, such as
    // {"a":, is reported as invalid JSON.
    return ErrorT::Plain(text.find_first_not_of(" \t\r\n") == std::string_view::npos
                             ? "unexpected end of JSON input"
                             : "invalid JSON");
  }
  return result;
}

Status WrongType(std::string_view key, std::string_view want, const Json& got) {
  return json::TypeError(key, want, got.type_name());
}

template <class U>
Status GetUnsigned(const Json& object, std::string_view key, U& out, std::string_view name) {
  const Json* v = Field(object, key);
  if (v == nullptr) return Ok();
  if (v->is_number_unsigned()) {
    const std::uint64_t n = v->get<std::uint64_t>();
    if (n > std::numeric_limits<U>::max()) return WrongType(key, name, *v);
    out = static_cast<U>(n);
    return Ok();
  }
  // Negative integers and every fractional number are refused.
  return WrongType(key, name, *v);
}

// ---- ParseEvents ----

// The text as the lexer takes it, one character at a time out of pieces read
// from the source. A failed read ends the text; the failure is kept.
//
// Outside texts, a run of white space reaches the lexer as its first
// character: the lexer keeps every character since its last text, number or
// literal (for its error messages), and a run changes nothing that one
// blank does not. Where texts begin and end is followed as the lexer does it
// (a quotation mark opens one, a backslash escapes the next character), which
// holds up to the first lexing failure, after which nothing more is read.
class PieceReader {
 public:
  using Int = std::char_traits<char>::int_type;

  explicit PieceReader(TextSource& source) : source_(source) {}

  Int Next() {
    if (blank_) {
      blank_ = false;
      lastBlank_ = true;
      return ' ';
    }
    for (;;) {
      if (pos_ == end_ && !Fill()) return std::char_traits<char>::eof();
      const char c = piece_[pos_++];
      if (inText_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          inText_ = false;
        }
        lastBlank_ = false;
        return std::char_traits<char>::to_int_type(c);
      }
      const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
      if (blank && lastBlank_) continue;
      lastBlank_ = blank;
      inText_ = c == '"';
      return std::char_traits<char>::to_int_type(c);
    }
  }
  // The next character is a blank that is not in the text: a new lexer's
  // first, so that it does not take what follows for a byte-order mark.
  void GiveBlank() { blank_ = true; }

  const std::optional<ErrorT>& Failure() const { return failure_; }
  // Whether anything but white space was read: a text that ends before its
  // value is "unexpected end of JSON input" only when it was all white space.
  bool SawText() const { return sawText_; }

 private:
  bool Fill() {
    if (ended_) return false;
    auto n = source_.Read(piece_.data(), piece_.size());
    if (!n.ok() || *n == 0) {
      if (!n.ok()) failure_ = n.error();
      ended_ = true;
      return false;
    }
    pos_ = 0;
    end_ = *n;
    if (!sawText_) {
      sawText_ = std::string_view(piece_.data(), end_).find_first_not_of(" \t\r\n") !=
                 std::string_view::npos;
    }
    return true;
  }

  TextSource& source_;
  std::array<char, 16384> piece_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  bool sawText_ = false;
  bool inText_ = false;
  bool escaped_ = false;
  bool lastBlank_ = false;
  bool blank_ = false;
  std::optional<ErrorT> failure_;
};

// The input adapter nlohmann's lexer reads through.
class ReaderChars {
 public:
  using char_type = char;
  explicit ReaderChars(PieceReader* reader) : reader_(reader) {}
  std::char_traits<char>::int_type get_character() { return reader_->Next(); }

 private:
  PieceReader* reader_;
};

// The grammar of nlohmann's own SAX parser over its lexer, so that the same
// texts are accepted, less what that parser does for its error messages: it
// copies the current token, white space and punctuation included, into the
// message several times over (escaping each control character into eight),
// which can cost many times the text. Here a failure just returns false.
//
// The lexer keeps the punctuation it has read since its last text, number
// or literal: 32 MiB for a body of "[" alone. So every kRenewAfter tokens,
// right after punctuation (which the lexer has read exactly, with nothing
// read ahead), the parser starts a new lexer at the same place.
class EventParser {
 public:
  EventParser(PieceReader& reader, nlohmann::json_sax<Json>& sax) : reader_(reader), sax_(sax) {
    lexer_.emplace(ReaderChars(&reader_));
  }

  bool Parse(bool strict) {
    Next();
    if (!Value()) return false;
    return !strict || Next() == Token::end_of_input;
  }

 private:
  using Lexer = nlohmann::detail::lexer<Json, ReaderChars>;
  using Token = Lexer::token_type;
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);
  static constexpr std::size_t kRenewAfter = 4096;

  Token Next() {
    if (++scanned_ >= kRenewAfter && Punctuation(last_)) {
      lexer_.emplace(ReaderChars(&reader_));
      reader_.GiveBlank();
      scanned_ = 0;
    }
    return last_ = lexer_->scan();
  }
  static bool Punctuation(Token t) {
    return t == Token::begin_array || t == Token::end_array || t == Token::begin_object ||
           t == Token::end_object || t == Token::name_separator || t == Token::value_separator;
  }

  // After the opening brace or a comma: a key, then the colon.
  bool Key() {
    if (last_ != Token::value_string) return false;
    if (!sax_.key(lexer_->get_string())) return false;
    return Next() == Token::name_separator;
  }

  bool Scalar() {
    switch (last_) {
      case Token::value_float: {
        const double value = lexer_->get_number_float();
        return std::isfinite(value) && sax_.number_float(value, lexer_->get_string());
      }
      case Token::literal_false:
        return sax_.boolean(false);
      case Token::literal_true:
        return sax_.boolean(true);
      case Token::literal_null:
        return sax_.null();
      case Token::value_integer:
        return sax_.number_integer(lexer_->get_number_integer());
      case Token::value_unsigned:
        return sax_.number_unsigned(lexer_->get_number_unsigned());
      case Token::value_string:
        return sax_.string(lexer_->get_string());
      default:  // a lexing error or a token where a value belongs
        return false;
    }
  }

  // One value, whatever its nesting, with one bit of state per open level
  // (true: an array).
  bool Value() {
    std::vector<bool> open;
    bool closed = false;  // a container just ended: look at the level around it
    for (;;) {
      if (!closed) {
        if (last_ == Token::begin_object) {
          if (!sax_.start_object(kUnknownSize)) return false;
          if (Next() == Token::end_object) {
            if (!sax_.end_object()) return false;
          } else {
            if (!Key()) return false;
            open.push_back(false);
            Next();
            continue;
          }
        } else if (last_ == Token::begin_array) {
          if (!sax_.start_array(kUnknownSize)) return false;
          if (Next() == Token::end_array) {
            if (!sax_.end_array()) return false;
          } else {
            open.push_back(true);
            continue;
          }
        } else if (!Scalar()) {
          return false;
        }
      }
      closed = false;
      if (open.empty()) return true;
      const bool inArray = open.back();
      if (Next() == Token::value_separator) {
        if (!inArray) {
          Next();
          if (!Key()) return false;
        }
        Next();
        continue;
      }
      if (last_ != (inArray ? Token::end_array : Token::end_object)) return false;
      if (!(inArray ? sax_.end_array() : sax_.end_object())) return false;
      open.pop_back();
      closed = true;
    }
  }

  PieceReader& reader_;
  nlohmann::json_sax<Json>& sax_;
  std::optional<Lexer> lexer_;
  Token last_ = Token::uninitialized;
  std::size_t scanned_ = 0;  // tokens since the lexer was made
};

}  // namespace

ErrorT TypeError(std::string_view key, std::string_view want, std::string_view typeName) {
  return ErrorT::Plain(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", typeName, key, want));
}

ErrorT RecordError(std::string_view typeName) {
  return ErrorT::Plain(fmt::format("json: cannot unmarshal {} into a record", typeName));
}

std::string_view TypeName(Json::value_t type) {
  // nlohmann's own names (a static text per type), as the document
  // functions give them.
  return Json(type).type_name();
}

Result<std::size_t> StringSource::Read(char* dst, std::size_t size) {
  const std::size_t n = std::min(size, text_.size());
  std::copy_n(text_.data(), n, dst);
  text_.remove_prefix(n);
  return n;
}

Status ParseEvents(TextSource& source, nlohmann::json_sax<Json>& handler, bool strict) {
  PieceReader reader(source);
  bool ok = false;
  std::optional<ErrorT> thrown;
  try {
    EventParser parser(reader, handler);
    ok = parser.Parse(strict);
  } catch (const std::exception& e) {
    thrown = ErrorT::Plain(e.what());
  }
  if (reader.Failure()) return *reader.Failure();
  if (thrown) return *thrown;
  if (ok) return Ok();
  return ErrorT::Plain(reader.SawText() ? "invalid JSON" : "unexpected end of JSON input");
}

bool FieldChoice::Takes(std::string_view name) {
  if (!EqualFold(name, key_)) return false;
  // A case-folded match never displaces an exact one, nor one before it in
  // byte order.
  if (picked_ && name != key_ && (name_ == key_ || name > std::string_view(name_))) return false;
  picked_ = true;
  name_.assign(name);
  return true;
}

Result<Json> ParseFirst(std::string_view text) { return Parse(text, /*strict=*/false); }

Result<Json> ParseWhole(std::string_view text) { return Parse(text, /*strict=*/true); }

const Json* Field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    // An exact match ends the search even when it is null, so {"runid":null,"RunID":5} counts as
    // absent for "runid".
    if (name == key) return it->is_null() ? nullptr : &*it;
    // Keeps the first folded match but goes on searching, since an exact match may still follow.
    if (folded == nullptr && EqualFold(name, key)) {
      folded = &*it;
    }
  }
  return folded != nullptr && !folded->is_null() ? folded : nullptr;
}

Status Get(const Json& object, std::string_view key, std::uint64_t& out) {
  return GetUnsigned(object, key, out, "uint64");
}

Status Get(const Json& object, std::string_view key, std::uint32_t& out) {
  return GetUnsigned(object, key, out, "uint32");
}

Status Get(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* v = Field(object, key);
  if (v == nullptr) return Ok();
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return WrongType(key, "int64", *v);
    }
    out = v->get<std::int64_t>();
    return Ok();
  }
  return WrongType(key, "int64", *v);
}

Status Get(const Json& object, std::string_view key, std::string& out) {
  const Json* v = Field(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_string()) return WrongType(key, "string", *v);
  out = v->get<std::string>();
  return Ok();
}

Status Get(const Json& object, std::string_view key, bool& out) {
  const Json* v = Field(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean()) return WrongType(key, "bool", *v);
  out = v->get<bool>();
  return Ok();
}

Status GetObject(const Json& object, std::string_view key, Json& out) {
  const Json* v = Field(object, key);
  if (v == nullptr) return Ok();
  if (!v->is_object()) return WrongType(key, "object", *v);
  out = *v;
  return Ok();
}

Status ExpectObject(const Json& value) {
  if (value.is_object() || value.is_null()) return Ok();
  return RecordError(value.type_name());
}

}  // namespace tessaline::platform::json
