#pragma once
// The store's registration: its descriptor (store.cc), and the operation
// tag of its log lines.

#include <string_view>

namespace tessaline::providers {
struct StoreDescriptor;
}

namespace tessaline::providers::gcs {

inline constexpr std::string_view kLogTag = "GCSOPERATION";

// The store's descriptor, registered by the store list (stores.cc).
StoreDescriptor Descriptor();

}  // namespace tessaline::providers::gcs
