/*
 * Supplies the constant texts that LogFields takes as module and operation and that Emit writes at
 * the end of a line. LogFields keeps only views of them, which stay valid because the constants
 * last as long as the process. Both parameters have the same type, so the compiler does not notice
 * a mod constant passed where an op constant belongs; the namespace at the call makes that
 * visible.
 */
#pragma once
// The fixed tags of log calls: which subsystem speaks (module) and what it is
// doing (operation). Callers pass these constants, never free text.

#include <string_view>

namespace tessaline::platform::clog {

namespace mod {
inline constexpr std::string_view kData = "DATA";
inline constexpr std::string_view kDrest = "DREST";
inline constexpr std::string_view kPrest = "PREST";
inline constexpr std::string_view kRest = "REST";
inline constexpr std::string_view kArest = "AREST";
inline constexpr std::string_view kAuthval = "AUTHVAL";
inline constexpr std::string_view kAuth = "AUTH";
inline constexpr std::string_view kDcal = "DCAL";
inline constexpr std::string_view kMcal = "MCAL";
inline constexpr std::string_view kCal = "CAL";
inline constexpr std::string_view kThreadpool = "THREADPOOL";
// The blank is part of the tag. AppendField quotes values, so the line still carries one value:
// module="MESSAGE QUEUE".
inline constexpr std::string_view kMessageQueue = "MESSAGE QUEUE";
inline constexpr std::string_view kEncrypt = "ENCRYPT";
inline constexpr std::string_view kOrvconfig = "ORVCONFIG";
inline constexpr std::string_view kDatabase = "DATABASE";
inline constexpr std::string_view kMgmt = "MGMT";
inline constexpr std::string_view kPolicy = "POLICY";
inline constexpr std::string_view kMdata = "MDATA";
// The logger's own tag, used with op::kSetLogLevel when ApplyLevelName rejects a level name.
inline constexpr std::string_view kClog = "CLOG";
}  // namespace mod

namespace op {
inline constexpr std::string_view kUpload = "UPLOAD";
inline constexpr std::string_view kSetLogLevel = "SETLOGLEVEL";
inline constexpr std::string_view kInit = "INIT";
inline constexpr std::string_view kCreate = "CREATE";
inline constexpr std::string_view kModify = "MODIFY";
inline constexpr std::string_view kGet = "GET";
inline constexpr std::string_view kExecute = "EXECUTE";
inline constexpr std::string_view kRead = "READ";
inline constexpr std::string_view kDelete = "DELETE";
inline constexpr std::string_view kStop = "STOP";
inline constexpr std::string_view kEnqueue = "ENQUEUE";
inline constexpr std::string_view kDequeue = "DEQUEUE";
inline constexpr std::string_view kKeepalive = "KEEPALIVE";
inline constexpr std::string_view kCompare = "COMPARE";
inline constexpr std::string_view kHandler = "HANDLER";
inline constexpr std::string_view kCloudProviderOperation = "CLOUDPROVIDEROPERATION";
inline constexpr std::string_view kDownload = "DOWNLOAD";
inline constexpr std::string_view kCrypt = "CRYPT";
inline constexpr std::string_view kJwtToken = "JWTTOKEN";
// Same text as mod::kAuthval, so in a line only the key tells the two apart.
inline constexpr std::string_view kAuthval = "AUTHVAL";
}  // namespace op

}  // namespace tessaline::platform::clog
