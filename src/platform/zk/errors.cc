/*
 * Turns ZooKeeper error numbers into plain errors and recognises them again by their text.
 * MakeError and Is both go through CodeText, so the table is the single source of the wording and
 * the two cannot drift apart.
 */
#include "src/platform/zk/errors.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace tessaline::platform::zk {
namespace {

struct Entry {
  Code code;
  std::string_view text;
};

// Each text must be unique, because Is() tells conditions apart by text alone; two codes with the
// same text would match each other.
constexpr std::array<Entry, 29> kTexts{{
    {Code::kOk, "zookeeper: ok"},
    {Code::kSystemError, "zookeeper: system error"},
    {Code::kRuntimeInconsistency, "zookeeper: runtime inconsistency"},
    {Code::kDataInconsistency, "zookeeper: data inconsistency"},
    {Code::kConnectionLoss, "zookeeper: connection to the server was lost"},
    {Code::kMarshallingError, "zookeeper: marshalling error"},
    {Code::kUnimplemented, "zookeeper: operation not implemented"},
    {Code::kOperationTimeout, "zookeeper: operation timed out"},
    {Code::kBadArguments, "zookeeper: bad arguments"},
    {Code::kInvalidState, "zookeeper: invalid state"},
    {Code::kApiError, "zookeeper: api error"},
    {Code::kNoNode, "zookeeper: node does not exist"},
    {Code::kNoAuth, "zookeeper: not authenticated"},
    {Code::kBadVersion, "zookeeper: version conflict"},
    {Code::kNoChildrenForEphemerals, "zookeeper: ephemeral nodes may not have children"},
    {Code::kNodeExists, "zookeeper: node already exists"},
    {Code::kNotEmpty, "zookeeper: node has children"},
    {Code::kSessionExpired, "zookeeper: session has been expired by the server"},
    {Code::kInvalidCallback, "zookeeper: invalid callback"},
    {Code::kInvalidAcl, "zookeeper: invalid ACL specified"},
    {Code::kAuthFailed, "zookeeper: client authentication failed"},
    {Code::kClosing, "zookeeper: client is closing"},
    {Code::kSessionMoved, "zookeeper: session moved to another server"},
    {Code::kNotReadOnly, "zookeeper: state-changing request sent to a read-only server"},
    {Code::kEphemeralOnLocalSession, "zookeeper: ephemeral node on a local session"},
    {Code::kNoWatcher, "zookeeper: no such watcher"},
    {Code::kReconfigDisabled, "zookeeper: reconfiguration disabled"},
    {Code::kSessionClosedRequireSaslAuth,
     "zookeeper: session closed, SASL authentication required"},
    {Code::kThrottledOp, "zookeeper: operation throttled"},
}};

}  // namespace

// Takes a raw number, not a Code, because a server may send one that the enum lacks. Such a number
// is kept in the text: -42 gives "zookeeper: unknown error -42".
std::string CodeText(std::int32_t code) {
  for (const auto& e : kTexts) {
    if (static_cast<std::int32_t>(e.code) == code) return std::string(e.text);
  }
  return fmt::format("zookeeper: unknown error {}", code);
}

ErrorT MakeError(Code code) { return ErrorT::Plain(CodeText(static_cast<std::int32_t>(code))); }

// For numbers straight from a reply header. -101 gives the same error as Code::kNoNode, so Is()
// works on either.
ErrorT MakeError(std::int32_t code) { return ErrorT::Plain(CodeText(code)); }

// An error that is not plain never matches, even when its message is the same. Test the store's
// error before wrapping it in a coded one, as initzNode does.
bool Is(const ErrorT& err, Code code) {
  return err.IsPlain() && err.Message() == CodeText(static_cast<std::int32_t>(code));
}

}  // namespace tessaline::platform::zk
