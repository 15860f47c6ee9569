#pragma once
// How the Blob client reads failures, in one place: which tries are retried,
// and which error a failed request turns into.
//
// Retried (after a jittered backoff, within the operation's deadline):
//   - no connection could be made (refused, unreachable): the service may be
//     restarting, and nothing reached it;
//   - the connection broke before a complete answer head arrived: the
//     service may have dropped an idle keep-alive connection;
//   - 408, 500, 502, 503 and 504 answers: the service says the failure is its
//     own or transient (ServerBusy, InternalError, OperationTimedOut);
//   - 429, after a longer backoff: the account is being throttled.
// These are the answers Azure's own clients retry by default. Every request
// we send is idempotent (a Put Blob writes the same bytes under the same
// name; a delete that reaches the service twice answers the second time with
// BlobNotFound, which the caller sees as it would any missing blob).
// Not retried: cancellation and the deadline; host names that do not
// resolve; TLS failures; a body refused by the caller's sink; a body cut
// after a 2xx head (the caller judges what arrived); every other answer
// (400 Md5Mismatch, 403 AuthenticationFailed, 404 BlobNotFound, ...).
//
// Errors are plain texts, those of Azure's Go client (azcore), which the
// product's logs and operators know:
//   a non-2xx answer:
//     "<METHOD> <scheme>://<host><path>\n" + separator +
//     "RESPONSE <status>: <status> <reason>\n" +
//     "ERROR CODE: <x-ms-error-code or the body's <Code>>\n" + separator +
//     "<body>\n" + separator   (or "Response contained no body\n")
//   "context deadline exceeded", "context canceled": the context ended;
//   "<Method> \"<url>\": <transport failure>": nothing usable came back.

#include <string>
#include <string_view>

#include "src/platform/error.h"
#include "src/providers/http/message.h"
#include "src/providers/http/retry.h"

namespace tessaline::providers::azure {

inline constexpr std::string_view kErrBlobNotFound = "BlobNotFound";
inline constexpr std::string_view kErrContainerNotFound = "ContainerNotFound";
// A refused signature: Azure answers AuthenticationFailed, Azurite
// AuthorizationFailure. Both mean a wrong key.
inline constexpr std::string_view kErrAuthenticationFailed = "AuthenticationFailed";
inline constexpr std::string_view kErrAuthorizationFailure = "AuthorizationFailure";

// The outcome of one try (store_answer.h): the shared transport branch,
// then the statuses above; BlobNotFound and ContainerNotFound are not found,
// the refused signatures access refused, other answers by their status.
http::Outcome ClassifyOutcome(const http::Attempt& attempt);
http::Verdict Classify(const http::Attempt& attempt);

// The service's error code of a non-2xx answer: the x-ms-error-code header,
// else the <Code> of its XML body; "" when it has neither.
std::string AnswerErrorCode(const http::Attempt& attempt);

// The error of an exchange whose last try did not end in a 2xx answer (or
// ended early). `method` and `url` name the request.
platform::ErrorT ExchangeError(const http::Exchange& exchange, std::string_view method,
                               std::string_view url);

// "context canceled" or "context deadline exceeded".
platform::ErrorT ContextError(http::Failure failure);

// The service's error code carried by an error of this client ("" for
// errors that are not answers of the service).
std::string StorageErrorCode(const platform::ErrorT& err);

// True for a refused signature (either code above).
bool IsAuthenticationError(const platform::ErrorT& err);

// The service's request id of an answer ("" when it has none).
std::string RequestId(const http::ResponseHead& head);

}  // namespace tessaline::providers::azure
