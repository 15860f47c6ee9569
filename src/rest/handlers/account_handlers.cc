/*
 * Serves the requests that validate or register cloud accounts, change the data server's gateway
 * and reopen the database connection. The account handlers take their input as JSON from one
 * request header, the gateway handler from the body, and the database handler takes none. Input
 * goes through a Decode function into a typed record, which the handler passes on to the cal layer
 * or to CALSession. Each handler reports its result through a RecordedOutcome and writes status
 * 200 only when the work has succeeded.
 */
#include "src/rest/handlers/account_handlers.h"

#include <fmt/format.h>

#include "src/platform/error_codes.h"
#include "src/platform/json_decode.h"
#include "src/platform/log.h"
#include "src/rest/handlers/chunk_handlers.h"
#include "src/rest/handlers/handler_log.h"
#include "src/rest/handlers/recorded_outcome.h"
#include "src/rest/request_context.h"

namespace tessaline::rest {
namespace {

namespace clog = platform::clog;
namespace codes = platform::codes;
namespace json = platform::json;
using platform::ErrorT;
using platform::Result;
using platform::Status;

// Shared by the three handlers that read the argument header; they report its absence as
// ErrInputError, and text that does not decode as ErrInvalidInputFormat.
constexpr std::string_view kNoArgument = "No argument header in the request";

// Decodes one JSON object into a record: `fill` reads its members.
template <class Record, class Fill>
Result<Record> DecodeRecord(Result<json::Json> doc, Fill fill) {
  // Takes the parser's result as it is, so a decoder can pass the parse call straight in and a
  // syntax error comes back unchanged. The object check comes before fill, which reads members by
  // name. A record that was filled only in part is dropped with the error.
  if (!doc.ok()) return std::move(doc).error();
  if (Status s = json::ExpectObject(*doc); !s.ok()) return s.error();
  Record record;
  if (Status s = fill(*doc, record); !s.ok()) return s.error();
  return record;
}

// Chains the Gets of one record: the first failure wins.
struct JsonFields {
  // A reference, so the document must outlive the chain; the decoders use JsonFields only as a
  // temporary within one expression.
  const json::Json& doc;
  Status status = platform::Ok();
  template <class T>
  JsonFields& Get(std::string_view key, T& out) {
    // After a failure the remaining calls do nothing: if "type" fails, "uri" and the members after
    // it are not read, and status still holds the error for "type".
    if (status.ok()) status = json::Get(doc, key, out);
    return *this;
  }
};

}  // namespace

Result<ValidateCloudAccountRequest> DecodeValidateCloudAccountRequest(std::string_view text) {
  return DecodeRecord<ValidateCloudAccountRequest>(
      json::ParseWhole(text), [](const json::Json& doc, ValidateCloudAccountRequest& req) {
        // Get returns a reference to the temporary, which lives until the end of the full
        // expression; the lambda returns status by value, so nothing refers to the temporary
        // afterwards.
        return JsonFields{doc}
            .Get("name", req.Name)
            .Get("type", req.Type)
            .Get("uri", req.URI)
            .Get("region", req.Region)
            .Get("storageAccountName", req.StorageAccountName)
            .Get("secKeyId", req.SecKeyID)
            .Get("secKey", req.SecKey)
            .Get("serviceAccountInfo", req.ServiceAccountInfo)
            .Get("projectId", req.ProjectID)
            .status;
      });
}

Result<ValidateCloudStorageResrcNameRequest> DecodeValidateCloudStorageResrcNameRequest(
    std::string_view text) {
  return DecodeRecord<ValidateCloudStorageResrcNameRequest>(
      json::ParseWhole(text), [](const json::Json& doc, ValidateCloudStorageResrcNameRequest& req) {
        // The names are part of the request format and are not spelled uniformly:
        // "cloudstorageresrcName" stands beside "cloudAccountName". Tidying one up would change
        // what clients have to send.
        return JsonFields{doc}
            .Get("cloudAccountName", req.ClAcName)
            .Get("cloudAccountType", req.ClAcType)
            .Get("cloudAccountId", req.ClAcID)
            .Get("cloudstorageresrcName", req.CloudStorageResrcName)
            .Get("region", req.Region)
            .status;
      });
}

Result<cal::AddModifyCloudAccountRequest> DecodeAddModifyCloudAccountRequest(
    std::string_view text) {
  return DecodeRecord<cal::AddModifyCloudAccountRequest>(
      json::ParseWhole(text), [](const json::Json& doc, cal::AddModifyCloudAccountRequest& req) {
        return JsonFields{doc}
            .Get("isAdd", req.IsAdd)
            .Get("cloudAccountId", req.ClAcID)
            .Get("tierId", req.TierID)
            .status;
      });
}

Result<UpdateDataServerGatewayRequest> DecodeUpdateDataServerGatewayRequest(std::string_view text) {
  // Calls ParseFirst, while the three decoders of the argument header call ParseWhole; keep that
  // difference in mind when using one decoder as the pattern for another.
  return DecodeRecord<UpdateDataServerGatewayRequest>(
      json::ParseFirst(text), [](const json::Json& doc, UpdateDataServerGatewayRequest& req) {
        return JsonFields{doc}.Get("gatewayuri", req.GatewayUri).status;
      });
}

void ValidateCloudAccountHandler::ServeHTTP(ResponseWriter& w, Request& r) const {
  // Created before the first return, with the text for a path that sets no result. Every path
  // below ends in Fail or Succeed, and a return added later needs one of them too.
  RecordedOutcome outcome(r, "Bug in ValidateCloudAccountHandler, error code not updated properly");
  Drest(clog::op::kRead).Debugf("ValidateCloudAccountHandler");
  const std::string_view arg = r.Header(kArgHeader);
  if (arg.empty()) {
    Drest(clog::op::kRead)
        .Debugf("{} No argument header in the request", "ValidateCloudAccountHandler");
    return outcome.Fail(platform::New(codes::ErrInputError, std::string(kNoArgument)));
  }
  // The argument holds the account's secret: it is never logged.
  Result<ValidateCloudAccountRequest> req = DecodeValidateCloudAccountRequest(arg);
  if (!req.ok()) {
    // Logs the decoding error without the argument, which may hold the secret key even when it is
    // malformed.
    Prest(clog::op::kRead, req.error())
        .Errorf("Error decoding(JSON) validate cloud account request");
    return outcome.Fail(platform::New(codes::ErrInvalidInputFormat,
                                      "Error decoding(JSON) validate cloud account request",
                                      req.error()));
  }
  Drest(clog::op::kRead).Infof("Validating the CloudAccount {}", req->URI);
  // Filled by position, so the order must follow the members of ValidateCloudAccountInput.
  // Exchanging two of the same type would still compile and would send, say, a key where its id
  // belongs.
  const cal::ValidateCloudAccountInput input{req->Name,
                                             req->Type,
                                             req->URI,
                                             req->Region,
                                             req->StorageAccountName,
                                             req->SecKeyID,
                                             req->SecKey,
                                             req->ServiceAccountInfo,
                                             req->ProjectID};
  // A validation waits on the caller's store: it ends with the caller's
  // deadline (and the answer's) as well as with the ping's own time-out.
  cal::ValidateCloudAccountOutput out =
      CALSession->ProcessValidateCloudAccount(GetContextUntilAnswer(r), input);
  if (out.Err) {
    Drest(clog::op::kRead).Debugf("Resp.Err: {}", out.Err->Error());
    return outcome.Fail(*out.Err);
  }
  // Written only after out.Err was checked, because a status that has been sent cannot be turned
  // into an error answer.
  w.WriteHeader(200);
  Drest(clog::op::kRead).Infof("Successfully validated CloudAccount {}", req->URI);
  outcome.Succeed();
}

void ValidateCloudStorageResrcNameHandler::ServeHTTP(ResponseWriter& w, Request& r) const {
  RecordedOutcome outcome(
      r, "Bug in ValidateCloudStorageResrcHandler, error code not updated properly");
  Drest(clog::op::kRead).Debugf("ValidateCloudStorageResrcNameHandler");
  const std::string_view arg = r.Header(kArgHeader);
  if (arg.empty()) {
    return outcome.Fail(platform::New(codes::ErrInputError, std::string(kNoArgument)));
  }
  // This argument is logged, unlike the one of ValidateCloudAccountHandler: the record decoded
  // from it has names, a type, an id and a region, but no key. A secret member added to the
  // request would have to end this logging and that of the decoding error below.
  Drest(clog::op::kRead).Debugf("{} HLX-Arg: {}", "ValidateCloudStorageResrcNameHandler", arg);
  Result<ValidateCloudStorageResrcNameRequest> req =
      DecodeValidateCloudStorageResrcNameRequest(arg);
  if (!req.ok()) {
    Prest(clog::op::kRead, req.error())
        .Errorf("Error decoding(JSON) validate cloud storage resource name request, data: {}", arg);
    return outcome.Fail(platform::New(
        codes::ErrInvalidInputFormat,
        "Error decoding(JSON) validate cloud storage resource  name request", req.error()));
  }
  Drest(clog::op::kRead)
      .Infof("Validating the CloudAccount {}'s CloudStorageResrcName {}", req->ClAcID,
             req->CloudStorageResrcName);
  // Positional as well: name, type and id of the account, then the resource name and the region.
  const cal::ValidateCloudStorageResrcNameInput input{req->ClAcName, req->ClAcType, req->ClAcID,
                                                      req->CloudStorageResrcName, req->Region};
  // The check runs under the request's context, as the account validation does, so the caller's
  // deadline ends it too.
  cal::ValidateCloudStorageResrcNameOutput out =
      CALSession->ProcessValidateCloudStorageResrcName(GetContextUntilAnswer(r), input);
  if (out.Err) {
    Drest(clog::op::kRead).Debugf("Resp.Err: {}", out.Err->Error());
    return outcome.Fail(*out.Err);
  }
  w.WriteHeader(200);
  Drest(clog::op::kRead)
      .Infof("Successfully validated the CloudAccount {}'s CloudStorageResrcName {}", req->ClAcID,
             req->CloudStorageResrcName);
  outcome.Succeed();
}

void AddModifyCloudAccountHandler::ServeHTTP(ResponseWriter& w, Request& r) const {
  RecordedOutcome outcome(r,
                          "Bug in AddModifyCloudAccountHandler, error code not updated properly");
  Drest(clog::op::kRead).Debugf("AddModifyCloudAccountHandler");
  const std::string_view arg = r.Header(kArgHeader);
  if (arg.empty()) {
    return outcome.Fail(platform::New(codes::ErrInputError, std::string(kNoArgument)));
  }
  Result<cal::AddModifyCloudAccountRequest> req = DecodeAddModifyCloudAccountRequest(arg);
  if (!req.ok()) {
    // Leaves the argument's text out of the log, as the account validation does.
    Prest(clog::op::kRead, req.error())
        .Errorf("Error decoding(JSON) add/modify cloud account request");
    return outcome.Fail(platform::New(codes::ErrInvalidInputFormat,
                                      "Error decoding(JSON) add/modify cloud account request",
                                      req.error()));
  }
  Drest(clog::op::kRead).Infof("Including the CloudAccount {}, for Data services.", req->ClAcID);
  // Adding and modifying go through this same call, with the account id as its argument.
  CALSession->AddUpdateCloudAccount(req->ClAcID);
  w.WriteHeader(200);
  outcome.Succeed();
}

void UpdateDataServerGatewayHandler::ServeHTTP(ResponseWriter& w, Request& r) const {
  RecordedOutcome outcome(r,
                          "Bug in UpdateDataServerGatewayHandler, error code not updated properly");
  // The size limit bounds how much of the body is held in memory. A failed read is carried over
  // into req, so that a body that cannot be read and one that does not decode share the error
  // branch below and both answer ErrInvalidInputFormat.
  Result<std::string> body = r.ReadAllBody(kMaxGatewayBodyBytes);
  Result<UpdateDataServerGatewayRequest> req =
      body.ok() ? DecodeUpdateDataServerGatewayRequest(*body)
                : Result<UpdateDataServerGatewayRequest>(body.error());
  if (!req.ok()) {
    Prest(clog::op::kRead, req.error())
        .Errorf("Error decoding(JSON) UpdateDataServerGatewayRequest");
    return outcome.Fail(platform::New(codes::ErrInvalidInputFormat,
                                      "Error decoding(JSON) UpdateDataServerGatewayRequest",
                                      req.error()));
  }
  // Reached only with a decoded request. A failure here is reported as ErrConfigWriteFailed, which
  // lets the client tell it from bad input.
  if (Status s = cal::ProcessGatewayInfo(req->GatewayUri, paths); !s.ok()) {
    Drest(clog::op::kRead, s.error()).Errorf("Error processing gateway info: {}", req->GatewayUri);
    return outcome.Fail(
        platform::New(codes::ErrConfigWriteFailed, "Error processing gateway info", s.error()));
  }
  w.WriteHeader(200);
  outcome.Succeed();
}

void InitializeDBConnectionHandler::ServeHTTP(ResponseWriter& w, Request& r) const {
  RecordedOutcome outcome(r,
                          "Bug in InitializeDBConnectionHandler, error code not updated properly");
  // The new connection replaces the old one in a single step, and only once
  // it is ready: closing first would fail every request that arrives in
  // between, and leave none at all when opening again fails.
  Status s = reopen ? reopen() : Status(ErrorT::Plain("no database settings"));
  // Also taken when reopen is empty: the status is then the error "no database settings", so the
  // client gets ErrInitDBFailed with that reason attached and not a 200 for work that was never
  // done.
  if (!s.ok()) {
    clog::LogFields(clog::mod::kData, clog::op::kInit, s.error())
        .Errorf("Error initializing DB before beginning Data migration, exiting, err: {}\n",
                s.error().Error());
    return outcome.Fail(
        platform::New(codes::ErrInitDBFailed, "Error initializing the database", s.error()));
  }
  // Sent after reopen has reported success, so a client that sees 200 can count on the new
  // connection being in place.
  w.WriteHeader(200);
  outcome.Succeed();
}

}  // namespace tessaline::rest
