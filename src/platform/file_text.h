#pragma once
// Whole small files as text (configuration files, certificate bundles).

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "src/platform/result.h"

namespace tessaline::platform {

// The bytes of the file at `path`. A file that cannot be opened or read is a
// plain error "open <path>: <reason>" or "read <path>: failed".
Result<std::string> ReadFileText(const std::string& path);

// How ReplaceFileText makes the new file.
struct ReplaceOptions {
  // Its permission bits, whatever the umask; unset: those of the file it
  // replaces.
  std::optional<mode_t> mode;
  // Whether it takes the replaced file's owner and group (where this process
  // may set them; elsewhere it keeps this process's).
  bool keepOwner = false;
};

// Replaces the existing file at `path` by `text`: a temporary file in the
// same directory (created exclusively, under a name of its own) is written,
// synced and renamed over it, so a reader sees the old text or the new one,
// never part of either, and a crash or failure leaves the old file in place.
// The temporary file is removed on every failure. A symbolic link at `path`
// is followed: the file it names is replaced and the link stays. A failure is
// a plain error "<what> <path>: <reason>".
Status ReplaceFileText(const std::string& path, std::string_view text,
                       const ReplaceOptions& options);

}  // namespace tessaline::platform
