/*
 * Ties the generic registry to the concrete S3, Azure and GCS classes. BuiltinStores supplies the
 * descriptors that the registry adds on first use. The typed accessors go the other way, casting a
 * generic ObjectStore, held by a provider or found in a task context, back to its own class.
 */
#include "src/providers/stores.h"

#include "src/providers/azure/azure_blob.h"
#include "src/providers/azure/store.h"
#include "src/providers/gcs/gcs_object.h"
#include "src/providers/gcs/store.h"
#include "src/providers/s3/s3_object.h"
#include "src/providers/s3/store.h"
#include "src/providers/store_registry.h"
#include "src/providers/task_context.h"

namespace tessaline::providers {

using platform::Context;
using platform::Result;

// The order is the order the tools list the account types in.
std::vector<StoreDescriptor> BuiltinStores() {
  // Registration keeps this order, so AccountTypes gives the S3 types first, then Azure's, then
  // those of GCS.
  std::vector<StoreDescriptor> stores;
  stores.push_back(s3::Descriptor());
  stores.push_back(azure::Descriptor());
  stores.push_back(gcs::Descriptor());
  return stores;
}

namespace {

// Yields null when the object is of another class; otherwise the result shares ownership with
// `store`. The cast needs the complete class, hence the store headers included above.
template <class T>
std::shared_ptr<T> As(const std::shared_ptr<ObjectStore>& store) {
  return std::dynamic_pointer_cast<T>(store);
}

template <class T>
Result<std::shared_ptr<T>> FromContext(const Context& ctx, ProviderKind kind) {
  Result<std::shared_ptr<ObjectStore>> store = GetStoreFromContext(ctx, kind);
  // A missing provider or one of another kind ends here, with the error text passed on unchanged.
  if (!store.ok()) return std::move(store).error();
  return As<T>(*store);
}

}  // namespace

std::shared_ptr<s3::S3Object> TypedStoreAccess::S3() const { return As<s3::S3Object>(store_); }
std::shared_ptr<azure::AzureBlob> TypedStoreAccess::Azure() const {
  return As<azure::AzureBlob>(store_);
}
std::shared_ptr<gcs::GcsObject> TypedStoreAccess::Gcs() const { return As<gcs::GcsObject>(store_); }

Result<std::shared_ptr<s3::S3Object>> GetS3ObjectFromContext(const Context& ctx) {
  return FromContext<s3::S3Object>(ctx, ProviderKind::kS3);
}
Result<std::shared_ptr<azure::AzureBlob>> GetAzblobFromContext(const Context& ctx) {
  return FromContext<azure::AzureBlob>(ctx, ProviderKind::kAzureBlob);
}
Result<std::shared_ptr<gcs::GcsObject>> GetGCSObjectFromContext(const Context& ctx) {
  return FromContext<gcs::GcsObject>(ctx, ProviderKind::kGCS);
}

}  // namespace tessaline::providers
