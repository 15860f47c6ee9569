#pragma once
// The per-request context: a cancellation signal with an optional deadline
// and the request's named values, held in a store keyed by the request from
// WithContext until the clearing wrapper of Adapt discards it. A context is
// never changed in place: setting a value stores a new context that wraps the
// previous one.

#include <cstddef>
#include <string_view>

#include "src/platform/context.h"
#include "src/rest/handler_error.h"
#include "src/rest/http.h"

namespace tessaline::rest {

// The named values of a request context.
enum class RequestKey {
  kRestCtxKeyError,  // HandlerResult: the error to answer with, or none
  kUser,             // std::string: the token's subject
  kRole,             // std::string: the token's role
};

// "RestCtxKeyError", "user", "role".
std::string_view RequestKeyName(RequestKey key);

// The request's context; the background when the store holds none.
platform::Context GetContext(const Request& r);
// The request's context, ending at the latest when the answer must have been
// written (Request::ResponseDeadline): work for the request past that point
// is wasted, since nobody can read its answer.
platform::Context GetContextUntilAnswer(const Request& r);
// Stores `ctx` as the request's context, replacing the previous one.
void SetContext(const Request& r, platform::Context ctx);
// Discards the request's entry.
void ClearContext(const Request& r);
// Number of requests that have an entry.
std::size_t ContextStoreSize();

// Stores a new context in which "RestCtxKeyError" holds `err` (nullopt: none).
void SetRestHandlerError(const Request& r, HandlerResult err);
// The error recorded in the request's context, or none.
HandlerResult GetRestHandlerError(const Request& r);

// A text value of the request's context ("user", "role"), or "".
std::string ContextText(const Request& r, RequestKey key);

}  // namespace tessaline::rest
