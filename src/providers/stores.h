#pragma once
// The stores of this build, in one list: the registration of every store
// folder's descriptor (stores.cc), and the typed accessors of a provider
// object for the callers that reach a store's own operations (its folder's
// suites and tools). This is the one place outside the store folders that
// names a concrete store; adding a store adds one line to each list here.

#include <memory>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/provider.h"

namespace tessaline::providers {

namespace s3 {
class S3Object;
}
namespace gcs {
class GcsObject;
}
namespace azure {
class AzureBlob;
}

// The store object of a CloudProvider, and its typed views.
class TypedStoreAccess {
 public:
  // The concrete object, or null when the provider is of another store.
  std::shared_ptr<s3::S3Object> S3() const;
  std::shared_ptr<azure::AzureBlob> Azure() const;
  std::shared_ptr<gcs::GcsObject> Gcs() const;

 protected:
  explicit TypedStoreAccess(std::shared_ptr<ObjectStore> store) : store_(std::move(store)) {}
  std::shared_ptr<ObjectStore> store_;
};

// The task context's provider object as a store's own object; fails, with
// that store's getter text, when the context holds none of that store.
platform::Result<std::shared_ptr<s3::S3Object>> GetS3ObjectFromContext(
    const platform::Context& ctx);
platform::Result<std::shared_ptr<azure::AzureBlob>> GetAzblobFromContext(
    const platform::Context& ctx);
platform::Result<std::shared_ptr<gcs::GcsObject>> GetGCSObjectFromContext(
    const platform::Context& ctx);

}  // namespace tessaline::providers
