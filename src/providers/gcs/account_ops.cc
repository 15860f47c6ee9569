/*
 * Answers questions about a project's buckets from one walk over the paged listing. Ping and
 * ValidateBucket both call ListBuckets and put a coded error of their own in place of its error.
 * The client's own error text goes to the log only, and nothing is kept between calls.
 */
#include "src/providers/gcs/account_ops.h"
#include "src/providers/gcs/store.h"

#include "src/platform/error_codes.h"
#include "src/platform/log.h"

namespace tessaline::providers::gcs::ops {

namespace clog = platform::clog;
namespace codes = platform::codes;
using platform::Context;
using platform::ErrorT;
using platform::Result;

namespace {

// A default argument is evaluated at the call, so the log line names the function that logs and
// not this helper.
clog::LogFields GcsLog(std::source_location where = std::source_location::current()) {
  return clog::LogFields(clog::mod::kData, kLogTag, where);
}

// A coded error whose cause is a plain error of the same text.
ErrorT Coded(std::string_view code, const std::string& message) {
  return ErrorT(platform::ErrorCodeT(code), message, {ErrorT::Plain(message)});
}

}  // namespace

Result<std::vector<std::string>> ListBuckets(const GcsClient& client, const std::string& project,
                                             const Context& ctx, TimeOut timeOut) {
  // Made once, before the loop: the deadline covers all pages together, not each page anew.
  const Context op = ctx.WithTimeout(timeOut);
  std::vector<std::string> names;
  std::string token;
  for (;;) {
    Result<BucketPage> page = client.ListBuckets(op, project, token);
    if (!page.ok()) {
      GcsLog().Errorf("Error while fetching container list, {}", page.error());
      return Coded(codes::ErrInternalError, "Error while fetching container list");
    }
    for (std::string& name : page->names) names.push_back(std::move(name));
    // Only an empty token ends the walk; a page without names but with a token is followed by the
    // next one.
    if (page->nextPageToken.empty()) return names;
    token = std::move(page->nextPageToken);
  }
}

Result<bool> Ping(const GcsClient& client, const std::string& project, const Context& ctx) {
  Result<std::vector<std::string>> list = ListBuckets(client, project, ctx, kDefaultTimeOut);
  if (!list.ok()) {
    GcsLog().Errorf("Ping request Failed {}", list.error());
    return Coded(codes::ErrInternalError, "Error while fetching container list");
  }
  GcsLog().Debugf("Ping request completed");
  return true;
}

Result<bool> ValidateBucket(const GcsClient& client, const std::string& project,
                            const Context& ctx, const std::string& container) {
  Result<std::vector<std::string>> list = ListBuckets(client, project, ctx, kDefaultTimeOut);
  if (!list.ok()) {
    GcsLog().Errorf("Validate Container request failed, {}", list.error());
    return Coded(codes::ErrInvalidCloudStorageResrcName, "Container Validation failed");
  }
  // An empty project is told apart from a missing name: with no buckets the answer is
  // ErrInternalError, while looking for "c" among "a" and "b" ends in
  // ErrInvalidCloudStorageResrcName.
  if (list->empty()) {
    return Coded(codes::ErrInternalError, "Cloud server returned empty container list");
  }
  for (const std::string& name : *list) {
    if (name == container) return true;
  }
  return Coded(codes::ErrInvalidCloudStorageResrcName, "Container is not found");
}

}  // namespace tessaline::providers::gcs::ops
