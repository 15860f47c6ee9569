/*
 * Turns a document into a JSON tree only after its size, nesting and number of values have passed
 * fixed bounds. The text is parsed twice: a first pass feeds events to a counter that stores no
 * values, and the second builds the tree. Oversized input is thus refused before the tree's memory
 * is spent, and each refusal comes back as an error value with its reason.
 */
#include "src/providers/http/json.h"

#include <string>

#include "src/providers/http/message.h"

namespace tessaline::providers::http {

using platform::ErrorT;
using platform::Result;
using Json = nlohmann::json;

namespace {

// Counts the values of a document as the parser meets them and stops it at
// the first bound passed; builds nothing.
class ValueCounter : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(); }
  // A key is not counted, only its value: {"a":[1,2]} makes four values (object, array, 1, 2) and
  // reaches depth 2.
  bool key(string_t&) override { return true; }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Keeps a reason already set, so a passed bound is not reported as a syntax error.
    if (why_.empty()) why_ = "not a JSON document";
    return false;
  }

  const std::string& why() const { return why_; }

 private:
  bool Value() {
    // Returning false makes the parser stop at once, so the rest of the document is not read.
    if (++values_ <= kMaxJsonValues) return true;
    why_ = "more than " + std::to_string(kMaxJsonValues) + " values";
    return false;
  }
  bool Open() {
    if (++depth_ > kMaxJsonDepth) {
      why_ = "nested deeper than " + std::to_string(kMaxJsonDepth);
      return false;
    }
    // The container itself counts as one value, so empty ones use up the bound too.
    return Value();
  }
  bool Close() {
    // Cannot go below zero: the parser reports an end only after a start that was accepted.
    --depth_;
    return true;
  }

  std::size_t values_ = 0;
  std::size_t depth_ = 0;
  std::string why_;
};

ErrorT Refused(std::string_view why) {
  return ErrorT::Plain("unreadable JSON document: " + std::string(why));
}

}  // namespace

Result<Json> ParseJsonDocument(std::string_view document) {
  if (document.size() > kMaxDocumentBytes) {
    return Refused(std::to_string(document.size()) + " bytes, longer than the limit of " +
                   std::to_string(kMaxDocumentBytes));
  }
  ValueCounter counter;
  if (!Json::sax_parse(document, &counter) || !counter.why().empty()) {
    return Refused(counter.why().empty() ? "not a JSON document" : counter.why());
  }
  // With exceptions off, a failed parse gives a discarded value instead of throwing, hence the
  // check after it.
  Json doc = Json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Refused("not a JSON document");
  return doc;
}

}  // namespace tessaline::providers::http
