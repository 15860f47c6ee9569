#pragma once
// What a handler fails with: a coded error (or an uncoded one a library
// reported, ErrorT::Plain), or an answer relayed from a peer service.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "src/platform/error.h"

namespace tessaline::rest {

class HandlerError {
 public:
  HandlerError(platform::ErrorT error) : v_(std::move(error)) {}  // NOLINT: implicit by design
  HandlerError(std::shared_ptr<const platform::PeerServiceError> peer)  // NOLINT
      : v_(std::move(peer)) {}

  // The coded or plain error, or null for a peer's answer.
  const platform::ErrorT* Coded() const { return std::get_if<platform::ErrorT>(&v_); }
  // The peer's answer, or null.
  const platform::PeerServiceError* Peer() const {
    auto* p = std::get_if<std::shared_ptr<const platform::PeerServiceError>>(&v_);
    return p == nullptr ? nullptr : p->get();
  }
  std::string Error() const { return Coded() != nullptr ? Coded()->Error() : Peer()->Error(); }

 private:
  std::variant<platform::ErrorT, std::shared_ptr<const platform::PeerServiceError>> v_;
};

// A handler's outcome: nullopt for success.
using HandlerResult = std::optional<HandlerError>;

}  // namespace tessaline::rest
