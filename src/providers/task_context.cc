/*
 * Reads back the values attached to a task's context. Each getter looks up a typed pointer, turns
 * null into a plain error, writes a debug line and returns the value. The store getter also
 * consults the registry, since the failure text and log names depend on the kind asked for.
 */
#include "src/providers/task_context.h"

#include <fmt/format.h>

#include "src/platform/log.h"

namespace tessaline::providers {

namespace clog = platform::clog;
using platform::Context;
using platform::ErrorT;
using platform::Result;

namespace {

// The tag the getters of the task's plain values have always logged under.
constexpr std::string_view kTaskValueTag = "S3OPERATION";

// The default argument is evaluated at the call, so the log line carries the getter's source
// location, not this helper's.
clog::LogFields CalLog(std::string_view operation,
                       std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kCal, operation, where);
}

}  // namespace

Result<std::shared_ptr<ObjectStore>> GetStoreFromContext(const Context& ctx, ProviderKind kind) {
  const StoreDescriptor* d = FindStore(kind);
  if (d == nullptr)
    return ErrorT::Plain(fmt::format("no store of kind {}", static_cast<int>(kind)));
  const CloudProvider* p = ctx.ValueAs<CloudProvider>(TaskKey::kCloudObject);
  // The null test must come first, as Kind() is called on the same pointer.
  if (p == nullptr || p->Kind() != kind) return ErrorT::Plain(std::string(d->contextFailure));
  CalLog(d->logTag).Debugf("{}{}={}\n", d->contextGetter, d->contextObject, fmt::ptr(p->Address()));
  return p->StorePtr();
}

Result<std::string> GetCloudStorageResrcFromContext(const Context& ctx) {
  const std::string* value = ctx.ValueAs<std::string>(TaskKey::kCloudStorageResrc);
  if (value == nullptr) {
    return ErrorT::Plain("getCloudStorageResrcFromContext: CloudStorage Resrc not found");
  }
  CalLog(kTaskValueTag)
      .Debugf("{}: CloudStorageResrc={}\n", "getCloudStorageResrcFromContext", *value);
  // Returns a copy, so the result does not depend on the context staying alive.
  return *value;
}

// The stored type must match: kTierID and kCloudAccountID hold a std::uint32_t, whereas kRunID
// holds a std::uint64_t and so fails here.
Result<std::uint32_t> GetUInt32FromContext(const Context& ctx, TaskKey key) {
  const std::uint32_t* value = ctx.ValueAs<std::uint32_t>(key);
  if (value == nullptr) return ErrorT::Plain("GetUInt32FromContext: key not found");
  CalLog(kTaskValueTag)
      .Debugf("{}: Key {} = {}\n", "GetUInt32FromContext", static_cast<int>(key), *value);
  return *value;
}

// A stored false is a successful result, logged as "Key 16 = false"; only a missing value is an
// error. Callers must test ok() before reading the flag.
Result<bool> GetEncryptFromContext(const Context& ctx) {
  const bool* value = ctx.ValueAs<bool>(TaskKey::kEncrypt);
  if (value == nullptr) return ErrorT::Plain("getIntFromContext: key not found");
  CalLog(kTaskValueTag)
      .Debugf("{}: Key {} = {}\n", "getEncryptFromContext", static_cast<int>(TaskKey::kEncrypt),
              *value);
  return *value;
}

}  // namespace tessaline::providers
