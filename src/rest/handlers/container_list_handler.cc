#include "src/rest/handlers/container_list_handler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "src/platform/error_codes.h"
#include "src/platform/json_decode.h"
#include "src/platform/json_encode.h"
#include "src/platform/log.h"
#include "src/providers/registry.h"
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

constexpr std::string_view kTag = "GetContainerList";

Result<GetContainerListRequestT> DecodeRequest(std::string_view text) {
  Result<json::Json> doc = json::ParseWhole(text);
  if (!doc.ok()) return std::move(doc).error();
  GetContainerListRequestT req;
  // Each step runs only while the status is good, so s ends up holding the first failure and later
  // fields are not looked at.
  Status s = json::ExpectObject(*doc);
  if (s.ok()) s = json::Get(*doc, "id", req.CloudAccId);
  if (s.ok()) s = json::Get(*doc, "storageAccountName", req.CloudAccName);
  if (s.ok()) s = json::Get(*doc, "type", req.CloudAccType);
  if (!s.ok()) return s.error();
  return req;
}

// A failure: logged at debug level with its cause, then the outcome.
ErrorT Failed(platform::ErrorCodeT code, std::string message, const ErrorT& cause) {
  // The log line must come first, because the next statement moves the message away.
  Drest(clog::op::kRead, cause).Debugf("{} {}", message, cause.Error());
  return platform::New(code, std::move(message), cause);
}

// Lists the containers of `account` with the store of its type; every
// failure comes back as the coded error the caller answers.
Result<std::vector<std::string>> ListContainers(const platform::Context& ctx,
                                                const db::DbCloudAccount& account,
                                                const GetContainerListRequestT& req,
                                                const providers::ProviderDeps& deps) {
  // The store of a stored type, exactly as stored ("AWSS3" and "S3OTH" are
  // S3, "Azure" is Azure, anything else is GCS).
  const providers::StoreDescriptor* store = providers::StoreForAccountType(account.Type);
  if (store == nullptr) {
    return platform::New(codes::ErrInternalError, "Failed to retrieve container list.");
  }
  Drest(clog::op::kRead).Debugf(fmt::runtime(store->branchLine), kTag);
  const providers::ListingRules& rules = store->listing;
  if (rules.checksAccountName &&
      (account.StorageAccountName != req.CloudAccName || account.Type != req.CloudAccType)) {
    return platform::New(codes::ErrNoSuchEntry, "Failed to validate cloud account information.");
  }
  const std::string& sealed = providers::SealedSecretOf(*store, account);
  Result<std::string> secret = deps.crypt != nullptr
                                   ? deps.crypt->DecryptWithORVEncKeyStr(sealed)
                                   : Result<std::string>(ErrorT::Plain("no secret opener"));
  if (!secret.ok()) {
    return Failed(codes::ErrInternalError, "Failed to Decrypt SecKey information.", secret.error());
  }
  Result<std::shared_ptr<providers::ObjectStore>> opened =
      store->open(providers::SettingsOf(*store, account, std::move(*secret)), deps);
  if (!opened.ok()) {
    if (rules.logsInitFailure) {
      Drest(clog::op::kRead, opened.error())
          .Errorf("{} {}", rules.initFailureMessage, opened.error().Error());
    }
    return Failed(platform::ErrorCodeT(rules.initFailureCode),
                  std::string(rules.initFailureMessage), opened.error());
  }
  Result<std::vector<std::string>> names = (*opened)->ListContainersWithTimeOut(ctx, rules.timeOut);
  if (!names.ok()) {
    return Failed(codes::ErrInternalError, "Failed to retrieve container list.", names.error());
  }
  return names;
}

}  // namespace

std::string ContainerListBody(const std::vector<std::string>& names) {
  if (names.empty()) return "null\n";
  // Names the store gave that are not valid UTF-8 are replaced, not refused.
  std::string body = "[";
  for (const std::string& name : names) {
    if (body.size() > 1) body += ',';
    body += "{\"storageresourcename\":";
    json::AppendJSONString(body, name);
    body += '}';
  }
  return body + "]\n";
}

void GetContainerList(ResponseWriter& w, Request& r, const providers::ProviderDeps& deps) {
  RecordedOutcome outcome(r, "Bug in GetContainerList error code not updated properly");
  Drest(clog::op::kRead).Debugf("GetContainerList");
  Result<std::string> body = r.ReadAllBody(kMaxContainerListBodyBytes);
  if (!body.ok()) {
    return outcome.Fail(Failed(
        codes::ErrInputError, "Error reading input data for container list request", body.error()));
  }
  Result<GetContainerListRequestT> req = DecodeRequest(*body);
  if (!req.ok()) {
    return outcome.Fail(
        Failed(codes::ErrInvalidInputFormat,
               fmt::format("Error decoding container list request, data: {}", *body), req.error()));
  }
  Drest(clog::op::kRead).Debugf("data::GetContainers: cloud account id \"{}\"", req->CloudAccId);
  Result<db::DbCloudAccount> account =
      deps.db != nullptr ? deps.db->FindByIDInCloudAccountJournal(req->CloudAccId)
                         : Result<db::DbCloudAccount>(ErrorT::Plain("no database"));
  if (!account.ok()) {
    return outcome.Fail(Failed(codes::ErrInvalidInputFormat,
                               "Failed to fetch Cloud Account information.", account.error()));
  }
  Result<std::vector<std::string>> names =
      ListContainers(GetContextUntilAnswer(r), *account, *req, deps);
  if (!names.ok()) return outcome.Fail(names.error());

  const std::string text = ContainerListBody(*names);
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  w.Write(text);
  Drest(clog::op::kRead).Debugf("Return continer list data::GetContainerList: \"{}\"", text);
  outcome.Succeed();
}

}  // namespace tessaline::rest
