/*
 * Hands out the generated header's two build strings as non-owning views, so their text must have
 * static lifetime.
 */
#include "src/platform/build_info.h"

#include "tessaline_build_description.h"

namespace tessaline::platform {

std::string_view BuildVersion() { return TESSALINE_BUILD_VERSION; }
std::string_view BuildCommit() { return TESSALINE_BUILD_COMMIT; }

}  // namespace tessaline::platform
