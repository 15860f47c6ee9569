#pragma once
// What every store client reads from an exchange the same way: the outcome
// of a try (retry, throttled, not found, access refused, cancelled, failed),
// the branch for tries that ended without a complete answer, the reason
// phrases of HTTP statuses, the request id header, and the ISO times of
// listings. A store adds only its table of error codes: which of its codes
// are transient, throttling, a missing object or a refused signature.
//
// The outcome is decided once per try by the store's classifier, handed to
// Client::Execute, which records the final one on the Exchange; the store's
// error of a failed exchange carries it (WithOutcome), so that IsNotFound
// means the same for every store.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "src/platform/error.h"
#include "src/providers/http/message.h"

namespace tessaline::providers::http {

std::string_view OutcomeName(Outcome outcome);

// The outcome of a try that did not end in a complete answer, or nullopt
// when a complete answer arrived (its status and codes decide). Retried: no
// connection could be made (nothing reached the store); the connection broke
// before a 2xx head arrived (an idle keep-alive connection dropped, a
// restart). Final: the context's end; a body cut after a 2xx head (the
// caller judges what arrived); names that do not resolve; TLS; a body the
// sink refused.
std::optional<Outcome> TransportOutcome(const Attempt& attempt);

// How the context ended an exchange (kCanceled or kDeadline), during a
// backoff wait or during its last try; nullopt when it did not.
std::optional<Failure> ContextEnd(const Exchange& exchange);

// The final outcome of an answer whose status and codes are not transient:
// 2xx success, 404 not found, 401 and 403 access refused, anything else
// failed.
Outcome FinalOutcomeOfStatus(long status);

// The outcome of an exchange: the one the client recorded, else (an
// exchange made by hand) what `classify` reads from its last try, or
// kCancelled when it was stopped during a backoff wait.
template <class Classify>
Outcome OutcomeOfExchange(const Exchange& x, Classify classify) {
  if (x.outcome != Outcome::kNone) return x.outcome;
  if (x.stoppedBy != Failure::kNone) return Outcome::kCancelled;
  return classify(x.last);
}

// The error with the outcome of the exchange it reports recorded on it.
platform::ErrorT WithOutcome(platform::ErrorT err, Outcome outcome);
// The outcome recorded on an error of a store client (kNone when none).
Outcome OutcomeOf(const platform::ErrorT& err);
// Whether the store answered that the object or container does not exist.
bool IsNotFound(const platform::ErrorT& err);

// The reason phrase of an HTTP status ("Not Found"); "" for statuses the
// stores do not answer with.
std::string_view ReasonPhrase(long status);

// The value of `header` in the answer's head ("" when it has none): the
// stores' request ids.
std::string HeaderText(const ResponseHead& head, std::string_view header);

// "2006-01-02T15:04:05[.fraction]Z", fractions to the nanosecond; the zero
// time when it does not parse.
std::chrono::system_clock::time_point ParseIsoTime(const std::string& text);

}  // namespace tessaline::providers::http
