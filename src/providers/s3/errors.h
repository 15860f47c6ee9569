#pragma once
// How the S3 client reads failures, in one place: which tries are retried,
// and which error a failed request turns into.
//
// Retried (after a jittered backoff, within the operation's deadline):
//   - no connection could be made (refused, unreachable): the store may be
//     restarting, and nothing reached it;
//   - the connection broke before a complete answer head arrived: the store
//     may have dropped an idle keep-alive connection, or restarted;
//   - 500, 502, 503, 504 answers and the codes InternalError, RequestTimeout
//     and RequestTimeoutException: the store says the failure is its own or
//     transient;
//   - throttling (429, and SlowDown, Throttling, ThrottlingException,
//     RequestLimitExceeded, RequestThrottled, TooManyRequestsException, ...),
//     after a longer backoff.
// Every request we send is idempotent (a PUT writes the same bytes under the
// same key, deletes of absent keys succeed), so a retry after an ambiguous
// failure cannot do harm.
// Not retried: cancellation and the deadline; host names that do not
// resolve; TLS failures (a certificate does not heal); a body refused by the
// caller's sink; a body cut after a 2xx head (the caller judges what arrived);
// every other answer (4xx: signatures, missing keys and buckets, BadDigest).
//
// Errors keep the store-client codes of the SDKs callers know:
//   "RequestCanceled"  the context ended (deadline or cancel);
//   "RequestError"     the request could not be sent or its answer not read;
//   the store's <Code> ("NoSuchKey", "SignatureDoesNotMatch", "BadDigest");
//   for an answer without a body (HEAD), the status text without blanks
//   ("NotFound", "Forbidden").

#include <string>
#include <string_view>

#include "src/platform/error.h"
#include "src/providers/http/message.h"
#include "src/providers/http/retry.h"

namespace tessaline::providers::s3 {

inline constexpr std::string_view kErrRequestCanceled = "RequestCanceled";
inline constexpr std::string_view kErrRequestError = "RequestError";
inline constexpr std::string_view kErrNotFound = "NotFound";

// The outcome of one try (store_answer.h): the shared transport branch, then
// the throttling and transient codes and statuses above, the codes of a
// missing object or bucket, and those of refused credentials.
http::Outcome ClassifyOutcome(const http::Attempt& attempt);
http::Verdict Classify(const http::Attempt& attempt);

// The error of an exchange whose last try did not end in a 2xx answer (or
// ended early: a transport failure, the context, a backoff cut short).
platform::ErrorT ExchangeError(const http::Exchange& exchange);

// The error for a context that ended: "RequestCanceled: request context
// canceled" with "context deadline exceeded" or "context canceled" as cause.
platform::ErrorT CanceledError(http::Failure failure);

// The store-client code of an error from this client ("" when it has none).
std::string StoreErrorCode(const platform::ErrorT& err);

// The store's request id of an answer ("" when it has none).
std::string RequestId(const http::ResponseHead& head);

}  // namespace tessaline::providers::s3
