#pragma once
// The log tags of the request handlers: module DREST for what a handler does,
// PREST for the failures to decode what a caller sent, each with the
// handler's operation and, when given, the error attached.

#include <source_location>
#include <string_view>

#include "src/platform/error.h"
#include "src/platform/log.h"

namespace tessaline::rest {

inline platform::clog::LogFields Drest(
    std::string_view operation, std::source_location where = std::source_location::current()) {
  return platform::clog::LogFields(platform::clog::mod::kDrest, operation, where);
}
inline platform::clog::LogFields Drest(
    std::string_view operation, const platform::ErrorT& err,
    std::source_location where = std::source_location::current()) {
  return platform::clog::LogFields(platform::clog::mod::kDrest, operation, err, where);
}
inline platform::clog::LogFields Prest(
    std::string_view operation, const platform::ErrorT& err,
    std::source_location where = std::source_location::current()) {
  return platform::clog::LogFields(platform::clog::mod::kPrest, operation, err, where);
}

}  // namespace tessaline::rest
