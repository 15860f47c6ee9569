/*
 * Builds the chain of handlers that a routed request runs through and supplies the adapters that
 * stand in it. Each adapter takes a handler and returns a lambda that owns it, so control runs
 * inwards through the calls to next and back out in reverse. State that must end with the request
 * (its context, its cancellation, its place in an Admission) is held by small local guards whose
 * destructors run on return and on an exception alike. Failures come back in two ways, as the
 * return value of a RestHandler or as an error recorded on the request, and both are answered by
 * setHTTPErrorResponse.
 */
#include "src/rest/adapters.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/strings.h"
#include "src/rest/duration.h"
#include "src/rest/error_response.h"
#include "src/rest/request_context.h"
#include "src/rest/request_trace.h"

namespace tessaline::rest {
namespace {

namespace clog = platform::clog;
using Clock = platform::Context::Clock;

// The label of the Logger adapter's first and last line.
constexpr std::string_view kLoggerLabel = "rest.Logger:";

// Compares without regard to case, because HTTP header names are case-insensitive and a client may
// send "AUTHORIZATION". DumpRequest prints the value of any other header as it stands, so a new
// header that carries credentials has to be added here.
bool IsSecretHeader(std::string_view name) {
  return platform::EqualFold(name, "authorization") ||
         platform::EqualFold(name, "proxy-authorization");
}

// Picks the largest unit that the magnitude reaches and tests both signs, since the time left to a
// passed deadline is negative. For example 1500 ns is not below 1 us but is below 1 ms, giving
// "1.500us"; -2 ms gives "-2.000ms" and 90 s gives "90.000s".
std::string DescribeDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  double ns = static_cast<double>(d.count());
  if (d < microseconds(1) && d > -microseconds(1)) return fmt::format("{}ns", d.count());
  if (d < milliseconds(1) && d > -milliseconds(1)) return fmt::format("{:.3f}us", ns / 1e3);
  if (d < seconds(1) && d > -seconds(1)) return fmt::format("{:.3f}ms", ns / 1e6);
  return fmt::format("{:.3f}s", ns / 1e9);
}

std::string DescribeContext(const platform::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return "context.Background.WithCancel";
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
  return fmt::format("context.Background.WithDeadline([{}])", DescribeDuration(left));
}

// A context whose deadline lies `timeout` from now; a timeout of zero or
// below gives one that has already expired, and one too large to represent
// gives none.
platform::Context ContextWithTimeout(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  if (timeout.count() <= 0)
    return platform::Context().WithDeadline(now - std::chrono::nanoseconds(1));
  // Compares with the room left on the clock instead of adding first, because now + timeout could
  // overflow. The hour keeps the sum clear of the clock's last value.
  if (timeout > Clock::time_point::max() - now - std::chrono::hours(1)) {
    return platform::Context().WithCancel();
  }
  return platform::Context().WithDeadline(now + timeout);
}

}  // namespace

Handler Adapt(Handler handler, const std::vector<Adapter>& adapters) {
  // With the list {A, B} the result is B(A(handler)): B sees the request first and A runs just
  // around the handler.
  for (const Adapter& adapter : adapters) handler = adapter(std::move(handler));
  return [handler = std::move(handler)](ResponseWriter& w, Request& r) {
    // A guard, not a call after handler, so that the context is cleared even when the handler
    // throws.
    struct Clear {
      Request& r;
      ~Clear() { ClearContext(r); }
    } clear{r};
    handler(w, r);
  };
}

Handler WithContext(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // A missing or unparsable "timeout" is no error: the request runs without a deadline. A parsed
    // "0" does set one, already expired.
    auto timeout = ParseDuration(r.FormValue("timeout"));
    platform::Context ctx =
        timeout ? ContextWithTimeout(*timeout) : platform::Context().WithCancel();
    clog::LogFields(clog::mod::kRest, clog::op::kHandler)
        .Debugf("WithContext: r={} ctxKey={} ctx={}\n", fmt::ptr(&r), fmt::ptr(&r),
                DescribeContext(ctx));
    SetContext(r, ctx);
    // Cancels the context once next has returned or thrown. It refers to ctx, which is declared
    // earlier and therefore outlives it.
    struct Cancel {
      platform::Context& ctx;
      ~Cancel() { ctx.Cancel(); }
    } cancel{ctx};
    next(w, r);
  };
}

std::string DumpRequest(const Request& r) {
  std::string headers;
  for (const auto& field : r.Headers()) {
    std::string_view name(field.name_string().data(), field.name_string().size());
    if (!headers.empty()) headers += ' ';
    // The value has brackets of its own, so a secret header reads "Authorization:[[redacted]]".
    headers += fmt::format("{}:[{}]", name,
                           IsSecretHeader(name)
                               ? std::string_view("[redacted]")
                               : std::string_view(field.value().data(), field.value().size()));
  }
  return fmt::format("&{{Method:{} URL:{} Proto:{} Header:map[{}] ContentLength:{} RemoteAddr:{}}}",
                     r.Method(), RedactURI(r.RequestURI()), r.Proto(), headers, r.ContentLength(),
                     r.RemoteAddr());
}

Handler Logger(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // The lines' texts are made only when debug lines are written: at other
    // levels they cost more than the rest of this adapter.
    if (clog::Enabled(clog::Level::kDebug)) {
      clog::LogFields(clog::mod::kRest, clog::op::kHandler).Debugf("{} Start\n", kLoggerLabel);
      clog::LogFields(clog::mod::kRest, clog::op::kHandler)
          .Debugf("URL={} URI={}\n", r.Path(), RedactURI(r.RequestURI()));
      clog::LogFields(clog::mod::kRest, clog::op::kHandler).Debugf("{}\n", DumpRequest(r));
    }
    // Lives on this call's stack and is handed inwards in place of w, so nothing may keep a
    // reference to it after next returns.
    ResponseLogger logged(w);
    const auto start = Clock::now();
    next(logged, r);
    if (clog::Enabled(clog::Level::kDebug)) {
      clog::LogFields(clog::mod::kRest, clog::op::kHandler)
          .Debugf("{}\t{}\t{}\n", r.Method(), RedactURI(r.RequestURI()),
                  DescribeDuration(Clock::now() - start));
      clog::LogFields(clog::mod::kRest, clog::op::kHandler).Debugf("{} End\n", kLoggerLabel);
    }
  };
}

Handler ContextErrorAdapter(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    // Starts from no recorded error, so that what is found after next was recorded during this
    // call.
    SetRestHandlerError(r, std::nullopt);
    next(w, r);
    // Answers after next returns, so code that records an error must leave the response unwritten;
    // otherwise a second status and body would follow the first.
    if (HandlerResult err = GetRestHandlerError(r)) setHTTPErrorResponse(w, *err);
  };
}

Handler ErrorHandler(std::shared_ptr<RestHandler> handler) {
  return [handler = std::move(handler)](ResponseWriter& w, Request& r) {
    if (HandlerResult err = handler->ServeHTTP(w, r)) setHTTPErrorResponse(w, *err);
  };
}

Adapter BodyIsData() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      // Has to happen before WithContext asks for the "timeout" form value, which is why this
      // adapter stands outside the chain.
      r.LeaveBodyToHandler();
      next(w, r);
    };
  };
}

Adapter DataBody(std::size_t limit, BodyRefusal refusal) {
  if (!refusal) {
    refusal = [](std::uint64_t declared, std::size_t most) {
      return platform::New(platform::codes::ErrInputError, "Request body too large",
                           platform::ErrorT::Plain(fmt::format(
                               "Content-Length {} exceeds the limit of {} bytes", declared, most)));
    };
  }
  return [limit, refusal = std::move(refusal)](Handler next) -> Handler {
    // Copies limit and refusal into each handler, since one Adapter may be applied to several.
    return [limit, refusal, next = std::move(next)](ResponseWriter& w, Request& r) {
      r.LeaveBodyToHandler();
      const std::optional<std::uint64_t> declared = r.DeclaredLength();
      // Refuses only what is declared above the limit: a body of exactly limit bytes goes on, and
      // so does one with no declared length.
      if (declared && *declared > limit) {
        clog::LogFields(clog::mod::kRest, clog::op::kHandler)
            .Debugf("{}: Content-Length {} over the route's limit of {}", r.Path(), *declared,
                    limit);
        setHTTPErrorResponse(w, refusal(*declared, limit));
        return;
      }
      next(w, r);
    };
  };
}

// Claims a place by compare-and-swap, so the count cannot pass the limit even for a moment. With a
// limit of 2 and one request in, two threads may both read 1; one swaps in 2, the other's exchange
// fails, reloads 2 and is refused. Entries are counted under a limit of 0 too, which keeps Leave
// balanced.
bool Admission::TryEnter() {
  std::size_t now = inUse_.load();
  do {
    if (limit_ != 0 && now >= limit_) {
      refused_.fetch_add(1);
      return false;
    }
  } while (!inUse_.compare_exchange_weak(now, now + 1));
  return true;
}

Adapter Admit(std::shared_ptr<Admission> admission) {
  return [admission = std::move(admission)](Handler next) -> Handler {
    return [admission, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (!admission->TryEnter()) {
        clog::LogFields(clog::mod::kRest, clog::op::kHandler)
            .Debugf("{}: {} {} in progress, refused", r.Path(), admission->Limit(),
                    admission->What());
        // Set before the error is written, because headers must be in place when the status goes
        // out.
        w.Header().set("Retry-After", "1");
        setHTTPErrorResponse(w, platform::New(platform::codes::ErrServiceBusy,
                                              fmt::format("Too many {} in progress (limit {})",
                                                          admission->What(), admission->Limit())));
        return;
      }
      // Created only after TryEnter succeeded: a refused request took no place, and a Leave for it
      // would lower the unsigned count wrongly.
      struct Leave {
        Admission& admission;
        ~Leave() { admission.Leave(); }
      } leave{*admission};
      next(w, r);
    };
  };
}

void ResponseLogger::WriteHeader(int status) {
  clog::LogFields(clog::mod::kRest, clog::op::kHandler)
      .Debugf("http status={}({})\n", status, StatusText(status));
  w_.WriteHeader(status);
}

}  // namespace tessaline::rest
