/*
 * Reads the values a task's context carries and returns them as Results, logging each successful
 * read at debug level. The three provider getters take the same CloudProvider entry and ask it for
 * their own kind of object, while the others look up one plain value. Nothing here writes to the
 * context.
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

clog::LogFields CalLog(std::string_view operation,
                       std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kCal, operation, where);
}

}  // namespace

// A context without a provider and a provider of another kind give the same error. The returned
// shared_ptr keeps the object alive by itself, while p is only borrowed from the context.
Result<std::shared_ptr<s3::S3Object>> GetS3ObjectFromContext(const Context& ctx) {
  const CloudProvider* p = ctx.ValueAs<CloudProvider>(TaskKey::kCloudObject);
  std::shared_ptr<s3::S3Object> object = p == nullptr ? nullptr : p->S3();
  if (object == nullptr) return ErrorT::Plain("getS3OpsFromContext: s3Ops not found");
  // A non-null object implies a non-null p, so p->Address() needs no check of its own.
  CalLog(clog::op::kS3Operation)
      .Debugf("{}s3Ops={}\n", "getS3OpsFromContext", fmt::ptr(p->Address()));
  return object;
}

Result<std::shared_ptr<azure::AzureBlob>> GetAzblobFromContext(const Context& ctx) {
  const CloudProvider* p = ctx.ValueAs<CloudProvider>(TaskKey::kCloudObject);
  std::shared_ptr<azure::AzureBlob> object = p == nullptr ? nullptr : p->Azure();
  if (object == nullptr) return ErrorT::Plain("getAzureOpsFromContext: azureOps not found");
  CalLog(clog::op::kAzureOperation)
      .Debugf("{}azureOps={}\n", "getAzureOpsFromContext", fmt::ptr(p->Address()));
  return object;
}

Result<std::shared_ptr<gcs::GcsObject>> GetGCSObjectFromContext(const Context& ctx) {
  const CloudProvider* p = ctx.ValueAs<CloudProvider>(TaskKey::kCloudObject);
  std::shared_ptr<gcs::GcsObject> object = p == nullptr ? nullptr : p->Gcs();
  if (object == nullptr) return ErrorT::Plain("getGCSFromContext: gcsOps not found");
  CalLog(clog::op::kGcsOperation)
      .Debugf("{}gcsOps={}\n", "getGCSFromContext", fmt::ptr(p->Address()));
  return object;
}

Result<std::string> GetCloudStorageResrcFromContext(const Context& ctx) {
  const std::string* value = ctx.ValueAs<std::string>(TaskKey::kCloudStorageResrc);
  if (value == nullptr) {
    return ErrorT::Plain("getCloudStorageResrcFromContext: CloudStorage Resrc not found");
  }
  CalLog(clog::op::kS3Operation)
      .Debugf("{}: CloudStorageResrc={}\n", "getCloudStorageResrcFromContext", *value);
  return *value;
}

// The caller picks the key, and the stored type has to be std::uint32_t: kTierID and
// kCloudAccountID fit, while kRunID holds a std::uint64_t and fails as not found.
Result<std::uint32_t> GetUInt32FromContext(const Context& ctx, TaskKey key) {
  const std::uint32_t* value = ctx.ValueAs<std::uint32_t>(key);
  if (value == nullptr) return ErrorT::Plain("GetUInt32FromContext: key not found");
  CalLog(clog::op::kS3Operation)
      .Debugf("{}: Key {} = {}\n", "GetUInt32FromContext", static_cast<int>(key), *value);
  return *value;
}

Result<bool> GetEncryptFromContext(const Context& ctx) {
  const bool* value = ctx.ValueAs<bool>(TaskKey::kEncrypt);
  // The pointer is tested, not the flag: a stored false is a successful result, so callers must
  // check ok() before they read the value.
  if (value == nullptr) return ErrorT::Plain("getIntFromContext: key not found");
  CalLog(clog::op::kS3Operation)
      .Debugf("{}: Key {} = {}\n", "getEncryptFromContext", static_cast<int>(TaskKey::kEncrypt),
              *value);
  return *value;
}

}  // namespace tessaline::providers
