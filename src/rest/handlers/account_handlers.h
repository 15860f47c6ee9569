#pragma once
// The internal endpoints through which the product's management and policy
// services drive this service:
//
//   POST /api/v1/data/cloudaccounts/validate                        ValidateCloudAccountHandler
//   POST /api/v2/data/cloudaccounts/validate_cloudstorage_resrc_name
//                                                       ValidateCloudStorageResrcNameHandler
//   POST /api/v1/data/cloudaccounts/add                             AddModifyCloudAccountHandler
//   POST /api/v1/config/dataserver/update                           UpdateDataServerGatewayHandler
//   POST /api/v1/data/initdb                                        InitializeDBConnectionHandler
//
// The first three take their argument as one JSON value in the header
// "HLX-Arg", the gateway update as the body (read up to the end of its first
// JSON value). Each records its outcome in the request context, answered by
// ContextErrorAdapter; success is 200 with an empty body. The credentials of
// an account to validate are never logged.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "src/cal/cal.h"
#include "src/platform/result.h"
#include "src/rest/http.h"

namespace tessaline::rest {

// The argument of the account validation route.
struct ValidateCloudAccountRequest {
  std::string Name;                // "name"
  std::string Type;                // "type"
  std::string URI;                 // "uri"
  std::string Region;              // "region"
  std::string StorageAccountName;  // "storageAccountName"
  std::string SecKeyID;            // "secKeyId"
  std::string SecKey;              // "secKey"
  std::string ServiceAccountInfo;  // "serviceAccountInfo"
  std::string ProjectID;           // "projectId"
};

// The argument of the container-name validation route.
struct ValidateCloudStorageResrcNameRequest {
  std::string ClAcName;               // "cloudAccountName"
  std::string ClAcType;               // "cloudAccountType"
  std::uint32_t ClAcID = 0;           // "cloudAccountId"
  std::string CloudStorageResrcName;  // "cloudstorageresrcName"
  std::string Region;                 // "region"
};

// The body of the gateway route.
struct UpdateDataServerGatewayRequest {
  std::string GatewayUri;  // "gatewayuri"
};

// Decoders: keys match without regard to case, unknown keys are ignored, a
// value of the wrong type fails. The header arguments must be exactly one
// JSON value; the gateway body is read up to the end of its first value.
platform::Result<ValidateCloudAccountRequest> DecodeValidateCloudAccountRequest(
    std::string_view text);
platform::Result<ValidateCloudStorageResrcNameRequest> DecodeValidateCloudStorageResrcNameRequest(
    std::string_view text);
platform::Result<cal::AddModifyCloudAccountRequest> DecodeAddModifyCloudAccountRequest(
    std::string_view text);
platform::Result<UpdateDataServerGatewayRequest> DecodeUpdateDataServerGatewayRequest(
    std::string_view text);

// The most of the gateway body that is read.
inline constexpr std::size_t kMaxGatewayBodyBytes = 64 << 10;

struct ValidateCloudAccountHandler {
  cal::CAL* CALSession = nullptr;
  void ServeHTTP(ResponseWriter& w, Request& r) const;
};

struct ValidateCloudStorageResrcNameHandler {
  cal::CAL* CALSession = nullptr;
  void ServeHTTP(ResponseWriter& w, Request& r) const;
};

// Reloads the announced account from the database into the layer's store
// (added, replaced, or dropped when it is gone). "isAdd" and "tierId" are
// read but not used.
struct AddModifyCloudAccountHandler {
  cal::CAL* CALSession = nullptr;
  void ServeHTTP(ResponseWriter& w, Request& r) const;
};

struct UpdateDataServerGatewayHandler {
  cal::CAL* CALSession = nullptr;
  // Where the gateway update reads and writes; the service sets the
  // environment's when it starts.
  cal::GatewayPaths paths;
  void ServeHTTP(ResponseWriter& w, Request& r) const;
};

// Opens the database again and switches every caller to the new connection
// in one step. Requests, the sweep and validations already running finish on
// the connection they started with, which closes when the last of them ends.
// When the database cannot be opened again the old connection stays in use,
// the failure is logged, and the answer is ErrInitDBFailed (500).
struct InitializeDBConnectionHandler {
  cal::CAL* CALSession = nullptr;
  // Opens the database again; the service sets it to its own settings.
  std::function<platform::Status()> reopen;
  void ServeHTTP(ResponseWriter& w, Request& r) const;
};

}  // namespace tessaline::rest
