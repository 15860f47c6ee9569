#pragma once
// How the GCS client reads failures, in one place: which tries are retried,
// and which error a failed request turns into.
//
// Retried (after a jittered backoff, within the operation's deadline):
//   - no connection could be made (refused, unreachable): the store may be
//     restarting, and nothing reached it;
//   - the connection broke before a complete answer head arrived: the store
//     may have dropped an idle keep-alive connection, or restarted;
//   - 408, 500, 502, 503, 504 and every other 5xx answer: the store says the
//     failure is its own or transient;
//   - 429 (rate limits), after a longer backoff.
// Retrying is safe for every request the client sends: reads and listings
// change nothing, an upload writes the same bytes under the same name, a
// delete names the generation it removes. A delete that is answered 404
// after an earlier try of it failed ambiguously counts as done (gcs_client.cc).
// 401 is retried once, with a new token, by the client itself (it knows
// whether the token was just made).
// Not retried: cancellation and the deadline; host names that do not
// resolve; TLS failures; a body refused by the caller's sink; a body cut
// after a 2xx head (the caller judges what arrived); every other answer
// (400, 403, 404, 412, ...).
//
// Errors are plain texts, those of the Go storage library the product's
// other services were written against, since callers compare them:
//   "storage: object doesn't exist"  404 on an object (attributes, read, delete);
//   "storage: bucket doesn't exist"  404 on a bucket's object listing;
//   "googleapi: Error 412: <message>, <reason>"  any other answer, from its JSON error body;
//   "context deadline exceeded", "context canceled"  the context ended;
//   "<Method> \"<url>\": <transport failure>"  nothing usable came back.

#include <string>
#include <string_view>

#include "src/platform/error.h"
#include "src/providers/http/message.h"
#include "src/providers/http/retry.h"

namespace tessaline::providers::gcs {

inline constexpr std::string_view kErrObjectNotExist = "storage: object doesn't exist";
inline constexpr std::string_view kErrBucketNotExist = "storage: bucket doesn't exist";

// The outcome of one try (store_answer.h): the shared transport branch,
// then the statuses above; 404 is not found, 401 and 403 access refused.
http::Outcome ClassifyOutcome(const http::Attempt& attempt);
http::Verdict Classify(const http::Attempt& attempt);

// True for answers after which the request may or may not have taken effect
// (a 5xx, a connection that broke once the request was on its way).
bool Ambiguous(const http::Attempt& attempt);

// What a 404 answer to a request means.
enum class NotFound {
  kApiError,  // nothing special: the googleapi text
  kObject,    // kErrObjectNotExist
  kBucket,    // kErrBucketNotExist
};

// The error of an exchange whose last try did not end in a 2xx answer (or
// ended early). `method` and `url` name the request in transport failures.
platform::ErrorT ExchangeError(const http::Exchange& exchange, std::string_view method,
                               std::string_view url, NotFound notFound);

// "context canceled" or "context deadline exceeded".
platform::ErrorT ContextError(http::Failure failure);

// The text the Google API library gives a non-2xx answer: "googleapi: Error
// <status>: <message>[, <reason>]" from the JSON error body, or "googleapi:
// got HTTP response code <status> with body: <body>" when it has none.
std::string ApiErrorText(long status, std::string_view body);

// "400 Bad Request": the status and its reason phrase.
std::string StatusLine(long status);

// True when the store answered that the object does not exist (a 404 on an
// object, whose text is kErrObjectNotExist).
bool IsObjectNotExist(const platform::ErrorT& err);

}  // namespace tessaline::providers::gcs
