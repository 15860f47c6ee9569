#pragma once
// Errors of the ZooKeeper client. A failure reported by the server (its reply
// header's error number) or detected by the client (connection lost, session
// expired, client closed) is a plain ErrorT whose text names the condition;
// Is() tells them apart, so callers never compare texts themselves.

#include <cstdint>
#include <string>

#include "src/platform/error.h"

namespace tessaline::platform::zk {

// The server's error numbers, and those the client reports for itself.
enum class Code : std::int32_t {
  kOk = 0,
  kSystemError = -1,
  kRuntimeInconsistency = -2,
  kDataInconsistency = -3,
  kConnectionLoss = -4,
  kMarshallingError = -5,
  kUnimplemented = -6,
  kOperationTimeout = -7,
  kBadArguments = -8,
  kInvalidState = -9,
  kApiError = -100,
  kNoNode = -101,
  kNoAuth = -102,
  kBadVersion = -103,
  kNoChildrenForEphemerals = -108,
  kNodeExists = -110,
  kNotEmpty = -111,
  kSessionExpired = -112,
  kInvalidCallback = -113,
  kInvalidAcl = -114,
  kAuthFailed = -115,
  kClosing = -116,
  kSessionMoved = -118,
  kNotReadOnly = -119,
  kEphemeralOnLocalSession = -120,
  kNoWatcher = -121,
  kReconfigDisabled = -123,
  kSessionClosedRequireSaslAuth = -124,
  kThrottledOp = -127,
};

// "zookeeper: node does not exist" and so on; an unknown number gets
// "zookeeper: unknown error -42".
std::string CodeText(std::int32_t code);

// The error for a server or client condition.
ErrorT MakeError(Code code);
ErrorT MakeError(std::int32_t code);

// True when `err` is the error MakeError(code) makes.
bool Is(const ErrorT& err, Code code);

}  // namespace tessaline::platform::zk
