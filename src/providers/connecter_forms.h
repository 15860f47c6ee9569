/*
 * Gives a connecter calls without a deadline by the curiously recurring template pattern: a plain
 * form casts its own object to the derived class and hands the arguments on with the deadline
 * placed right after the context. The derived class does the work, and its result or error comes
 * back unchanged. The base holds no data and declares nothing virtual, so the target is settled at
 * compile time.
 */
#pragma once
// The plain forms of a connecter's object operations, written once: each is
// its `...WithTimeOut` operation with the default deadline (180 seconds).
// A store's connecter derives from ConnecterForms<itself> and implements
// the `...WithTimeOut` operations only.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/platform/context.h"
#include "src/platform/result.h"
#include "src/providers/chunk_download.h"
#include "src/providers/provider.h"

namespace tessaline::providers {

// A template's member functions are compiled only when used, so a connecter that lacks one of the
// operations still builds until its plain form is called.
template <class Connecter>
class ConnecterForms {
 public:
  platform::Result<bool> Ping(const platform::Context& ctx) const {
    return self().PingWithTimeOut(ctx, kDefaultTimeOut);
  }
  // `data` is a view of the caller's bytes, which must stay alive until the call returns.
  platform::Status UploadObject(const platform::Context& ctx, const std::string& container,
                                const std::string& key, std::span<const std::uint8_t> data) const {
    return self().UploadObjectWithTimeOut(ctx, kDefaultTimeOut, container, key, data);
  }
  platform::Result<Download> DownloadObject(const platform::Context& ctx,
                                            const std::string& container, const std::string& key,
                                            const std::string& chunkID,
                                            std::uint64_t expectedSize) const {
    return self().DownloadObjectWithTimeOut(ctx, kDefaultTimeOut, container, key, chunkID,
                                            expectedSize);
  }
  platform::Status DeleteObject(const platform::Context& ctx, const std::string& container,
                                const std::string& key) const {
    return self().DeleteObjectWithTimeOut(ctx, kDefaultTimeOut, container, key);
  }
  platform::Status DeleteObjects(const platform::Context& ctx, const std::string& container,
                                 const std::vector<std::string>& keys) const {
    return self().DeleteObjectsWithTimeOut(ctx, kDefaultTimeOut, container, keys);
  }
  platform::Status ListObjects(const platform::Context& ctx, const std::string& container,
                               ObjectQueue& queue) const {
    return self().ListObjectsWithTimeOut(ctx, kDefaultTimeOut, container, queue);
  }
  ExistsResult IsObjectExists(const platform::Context& ctx, const std::string& container,
                              const std::string& key) const {
    return self().IsObjectExistsWithTimeOut(ctx, kDefaultTimeOut, container, key);
  }

 private:
  // The cast is not checked at run time: it holds only if the object really is a Connecter, so a
  // class must name itself as the argument. It yields a const reference, hence the
  // `...WithTimeOut` operations must be const as well.
  const Connecter& self() const { return static_cast<const Connecter&>(*this); }
};

}  // namespace tessaline::providers
