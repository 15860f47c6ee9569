/*
 * Builds coded errors and turns them into log text, an HTTP status or a REST record. Causes form a
 * tree: Error and JoinedCauses call each other, so the text of a nested error contains the texts
 * below it. Status and generic message come from two independent lookups by code text, and a code
 * absent from either gets that table's default.
 */
#include "src/platform/error.h"

#include <array>
#include <utility>

#include "src/platform/error_messages.h"

namespace tessaline::platform {
namespace {

struct CodeStatus {
  std::string_view code;
  int status;
};

// Codes answered with something other than 500. Database failures answer 429
// so that callers back off and retry; a chunk failing its check answers 503,
// and so does a request refused because the service is at one of its limits.
constexpr std::array<CodeStatus, 15> kStatusTable{{
    {"ErrAccessDenied", 401},
    {"ErrTokenInvalidOrExpired", 401},
    {"ErrInvalidDN", 403},
    {"ErrInvalidUser", 403},
    {"ErrInputError", 400},
    {"ErrInvalidInput", 400},
    {"ErrInvalidInputFormat", 400},
    {"ErrInvalidRoleType", 400},
    {"ErrMarshallingFailed", 400},
    {"ErrUnmarshallingFailed", 400},
    {"ErrDBAccessFailed", 429},
    {"ErrDBUpdateFailed", 429},
    {"ErrS3ConnectionFailed", 429},
    {"ErrObjectCorrupted", 503},
    {"ErrServiceBusy", 503},
}};

constexpr std::string_view kUnknownCodeMessage = "Unknown internal error occurred";

}  // namespace

int ErrorCodeT::GetHTTPError() const {
  for (const auto& entry : kStatusTable) {
    // Compares the whole text, so ErrInvalidInput does not match the row of ErrInvalidInputFormat.
    if (entry.code == code_) return entry.status;
  }
  return 500;
}

ErrorT ErrorT::Plain(std::string text) {
  ErrorT e(ErrorCodeT(), std::move(text));
  // Makes Error() return the message alone, without a code and colon in front, and makes Is()
  // false for every code.
  e.plain_ = true;
  return e;
}

std::string ErrorT::JoinedCauses() const {
  std::string joined;
  // Adds no separator: causes "EOF" and "timeout" give "EOFtimeout".
  for (const auto& cause : origErrs_) joined += cause.Error();
  return joined;
}

std::string ErrorT::Error() const {
  if (plain_) return message_;
  std::string causes = JoinedCauses();
  if (causes.empty()) return fmt::format("{}: {}", code_.String(), message_);
  // Code ErrDBAccessFailed, message "read row" and a plain cause "EOF" give "ErrDBAccessFailed:
  // read row, EOF".
  return fmt::format("{}: {}, {}", code_.String(), message_, causes);
}

ErrorT ErrorT::WithMessage(std::string message) const {
  // Copying first keeps the code, causes and plain flag, and leaves the original unchanged.
  ErrorT copy = *this;
  copy.message_ = std::move(message);
  return copy;
}

void ErrorT::PopulateRestError(RestErrorT& destination) const {
  destination.Code = code_.String();
  const std::string* generic = LookupErrorMessage(code_.String());
  destination.Message = generic != nullptr ? *generic : std::string(kUnknownCodeMessage);
  std::string causes = JoinedCauses();
  // Unlike Error(), leaves the code out, since the record carries it in a field of its own: "read
  // row, EOF".
  destination.Detail = causes.empty() ? message_ : fmt::format("{}, {}", message_, causes);
}

ErrorT New(ErrorCodeT code, std::string message) {
  return ErrorT(std::move(code), std::move(message));
}

ErrorT New(ErrorCodeT code, std::string message, ErrorT underlying) {
  std::vector<ErrorT> causes;
  causes.push_back(std::move(underlying));
  return ErrorT(std::move(code), std::move(message), std::move(causes));
}

const std::string* LookupErrorMessage(std::string_view code) {
  const auto& table = ErrorMessageTable();
  auto it = table.find(code);
  return it == table.end() ? nullptr : &it->second;
}

std::size_t ErrorMessageCount() { return ErrorMessageTable().size(); }

}  // namespace tessaline::platform
