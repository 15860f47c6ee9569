#pragma once
// Coded errors. Every failure that reaches a caller carries a code from one
// vocabulary shared with the product's other services, the detector's own
// message, and the lower-level errors that caused it. The REST layer turns a
// code into an HTTP status and a generic message through two fixed tables.
//
// Policy: failures that a caller can meet at run time (bad input, a peer that
// is down, a missing row) are ErrorT values. Broken invariants inside the
// process (a pool started twice) are programming errors and abort.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaline::platform {

// The text of one code name, for example "ErrDBAccessFailed".
class ErrorCodeT {
 public:
  ErrorCodeT() = default;
  ErrorCodeT(std::string_view code) : code_(code) {}  // NOLINT: codes are written as text
  ErrorCodeT(const char* code) : code_(code) {}       // NOLINT

  const std::string& String() const { return code_; }
  // The HTTP status answered for this code: exact, case-sensitive lookup, 500
  // for every code not in the status table.
  int GetHTTPError() const;

  bool operator==(const ErrorCodeT& other) const = default;

 private:
  std::string code_;
};

// The JSON error record written to callers. All three keys are always written.
struct RestErrorT {
  std::string Code;     // "code"
  std::string Message;  // "message": the generic message of the code
  std::string Detail;   // "detail": the detector's message and the underlying errors' texts
};

// An immutable error value: a coded error, or (from Plain) an uncoded error
// that a library reported, used as an underlying cause.
class ErrorT {
 public:
  ErrorT(ErrorCodeT code, std::string message, std::vector<ErrorT> origErrs = {})
      : code_(std::move(code)), message_(std::move(message)), origErrs_(std::move(origErrs)) {}

  // An uncoded error whose text is exactly `text` ("EOF", a library's reason).
  static ErrorT Plain(std::string text);

  const ErrorCodeT& Code() const { return code_; }
  const std::string& Message() const { return message_; }
  const std::vector<ErrorT>& OrigErrs() const { return origErrs_; }
  bool IsPlain() const { return plain_; }
  // True for a coded error with exactly this code.
  bool Is(std::string_view code) const { return !plain_ && code_.String() == code; }

  // The class of failure the module that made the error recorded on it (a
  // store client's outcome: not found, access refused, ...); 0 when none.
  // It travels with copies and plays no part in the error's texts.
  int FailureClass() const { return failureClass_; }
  ErrorT WithFailureClass(int failureClass) const {
    ErrorT copy = *this;
    copy.failureClass_ = failureClass;
    return copy;
  }

  // "code: message", or "code: message, causes" when the joined texts of the
  // underlying errors are not empty. A plain error's text is its message.
  std::string Error() const;
  std::string String() const { return Error(); }

  // A copy whose message is the formatted text, " <-> ", then this message.
  template <class... Args>
  ErrorT AppendMessage(fmt::format_string<Args...> format, Args&&... args) const {
    return WithMessage(fmt::format(format, std::forward<Args>(args)...) + " <-> " + message_);
  }

  // Fills the JSON error record: the code, the generic message of the code (or
  // "Unknown internal error occurred"), and the detail.
  void PopulateRestError(RestErrorT& destination) const;

 private:
  ErrorT WithMessage(std::string message) const;
  // The texts of the underlying errors joined with nothing between them.
  std::string JoinedCauses() const;

  ErrorCodeT code_;
  std::string message_;
  std::vector<ErrorT> origErrs_;
  bool plain_ = false;
  int failureClass_ = 0;
};

// The interface of coded errors has one implementation, the value type itself.
using Error = ErrorT;

// An error whose underlying errors hold `underlying`, or none.
ErrorT New(ErrorCodeT code, std::string message);
ErrorT New(ErrorCodeT code, std::string message, ErrorT underlying);

// The generic message of a code, or nullptr when the message table has none.
const std::string* LookupErrorMessage(std::string_view code);
// Number of entries of the message table.
std::size_t ErrorMessageCount();

// An error relayed from a peer service: answered with the status and the body
// it names. This service creates none; the REST layer honours them.
class PeerServiceError {
 public:
  virtual ~PeerServiceError() = default;
  virtual std::string Error() const = 0;
  virtual int GetHTTPError() const = 0;
  virtual std::string PeerError() const = 0;
};

}  // namespace tessaline::platform

template <>
struct fmt::formatter<tessaline::platform::ErrorT> : fmt::formatter<std::string_view> {
  auto format(const tessaline::platform::ErrorT& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Error(), ctx);
  }
};

template <>
struct fmt::formatter<tessaline::platform::ErrorCodeT> : fmt::formatter<std::string_view> {
  auto format(const tessaline::platform::ErrorCodeT& c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.String(), ctx);
  }
};
