/*
 * Keeps each request's context in one process-wide map keyed by the request's address, behind a
 * single mutex. Getters copy the context out and setters replace the entry, so values are read
 * without the lock. An entry must be cleared before its request is destroyed, or a later request
 * at the same address would find it.
 */
#include "src/rest/request_context.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace tessaline::rest {
namespace {

struct Store {
  std::mutex mu;
  std::unordered_map<const Request*, platform::Context> contexts;
};

Store& TheStore() {
  // Built on first use; the language makes that initialization happen once even with several
  // threads.
  static Store store;
  return store;
}

}  // namespace

std::string_view RequestKeyName(RequestKey key) {
  switch (key) {
    case RequestKey::kRestCtxKeyError:
      return "RestCtxKeyError";
    case RequestKey::kUser:
      return "user";
    case RequestKey::kRole:
      return "role";
  }
  return "";
}

platform::Context GetContextUntilAnswer(const Request& r) {
  platform::Context ctx = GetContext(r);
  // Only the returned copy gets the deadline; the stored context is unchanged.
  if (auto until = r.ResponseDeadline()) ctx = ctx.WithDeadline(*until);
  return ctx;
}

platform::Context GetContext(const Request& r) {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  auto it = s.contexts.find(&r);
  return it == s.contexts.end() ? platform::Context() : it->second;
}

void SetContext(const Request& r, platform::Context ctx) {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.contexts.insert_or_assign(&r, std::move(ctx));
}

void ClearContext(const Request& r) {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  s.contexts.erase(&r);
}

std::size_t ContextStoreSize() {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  return s.contexts.size();
}

void SetRestHandlerError(const Request& r, HandlerResult err) {
  // Reads and stores under two separate locks, so calls that set values for one request must not
  // overlap.
  SetContext(r, GetContext(r).WithValue(RequestKey::kRestCtxKeyError, std::move(err)));
}

HandlerResult GetRestHandlerError(const Request& r) {
  // The local copy must outlive `err`, which points to a value the context holds.
  const platform::Context ctx = GetContext(r);
  const HandlerResult* err = ctx.ValueAs<HandlerResult>(RequestKey::kRestCtxKeyError);
  return err == nullptr ? HandlerResult() : *err;
}

std::string ContextText(const Request& r, RequestKey key) {
  const platform::Context ctx = GetContext(r);
  const std::string* text = ctx.ValueAs<std::string>(key);
  return text == nullptr ? std::string() : *text;
}

}  // namespace tessaline::rest
