/*
 * Wires the handlers into route lists, wraps each in its chain of checks and runs the listener
 * that serves them. NewHTTPRest hands the session to the handlers, then Do joins both route lists
 * into one router and blocks in Serve, while other threads may call Shutdown, WaitForListener and
 * the connection counters. Those calls meet in server_, shutdown_ and ended_, guarded by mu_, with
 * cv_ announcing changes. The internal routes refer to handlers stored inside the HTTPRest, so the
 * object must outlive its server.
 */
#include "src/rest/http_rest.h"

#include <fmt/format.h>

#include <cstdlib>

#include "src/cal/cal.h"
#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/rest/auth/validate_auth_token.h"
#include "src/rest/error_response.h"
#include "src/rest/handlers/container_list_handler.h"

namespace tessaline::rest {
namespace {

namespace clog = platform::clog;

// Guards both g_default and g_defaultRaw, which change together.
std::mutex g_defaultMu;
std::weak_ptr<HTTPRest> g_default;
// Meaningful only while g_default has not expired; neither pointer keeps the object alive.
HTTPRest* g_defaultRaw = nullptr;

}  // namespace

std::shared_ptr<HTTPRest> NewHTTPRest(cal::CAL* cal) {
  auto rest = std::make_shared<HTTPRest>();
  rest->CALSession = cal;
  if (cal != nullptr) rest->storeEndpoints = cal->Options().stores;
  rest->DownloadObject->CALSession = cal;
  rest->UploadObjectStart->CALSession = cal;
  rest->DeleteChunkObjects->CALSession = cal;
  rest->DeleteChunkObjectsImmediate->CALSession = cal;
  rest->ValidateCloudAccount.CALSession = cal;
  rest->ValidateCloudStorageResrcName.CALSession = cal;
  rest->AddModifyCloudAccount.CALSession = cal;
  rest->UpdateDataServerGateway.CALSession = cal;
  rest->IsDataAlive.CALSession = cal;
  rest->InitializeDBConnection.CALSession = cal;
  rest->DeleteChunkObjectsMOM.CALSession = cal;
  clog::LogFields(clog::mod::kDrest, clog::op::kInit).Debugf("NewHTTPRest for Data called");
  std::lock_guard lock(g_defaultMu);
  // Expired covers two cases: no object registered yet, and a registered one since destroyed. In
  // the second case the next object created takes its place; while the registered one lives, later
  // objects leave it alone.
  if (g_default.expired()) {
    g_default = rest;
    g_defaultRaw = rest.get();
  }
  return rest;
}

// The lock covers the check only, so the caller must know that the object stays alive while it
// uses the pointer.
HTTPRest* DefaultHTTPRest() {
  std::lock_guard lock(g_defaultMu);
  return g_default.expired() ? nullptr : g_defaultRaw;
}

std::string ListenPort() {
  const char* port = std::getenv("DATA_SERVER_PORT");
  return port == nullptr || *port == '\0' ? std::string("8080") : std::string(port);
}

Handler InternalChain(Handler handler, std::shared_ptr<const SourceNetworks> sources) {
  // Adapt takes the innermost adapter first, so the last one listed sees a request first.
  // WithContext stays last because the request's context entry starts there and the adapters
  // inside it may need it.
  return Adapt(std::move(handler),
               {AllowSources(std::move(sources)), ContextErrorAdapter, WithContext});
}

Handler InternalLoggedChain(Handler handler, std::shared_ptr<const SourceNetworks> sources) {
  return Adapt(std::move(handler),
               {AllowSources(std::move(sources)), ContextErrorAdapter, Logger, WithContext});
}

Handler InternalTokenChain(Handler handler) {
  return Adapt(std::move(handler), {auth::ValidateAuthToken, ContextErrorAdapter, WithContext});
}

Handler ExternalChain(std::shared_ptr<RestHandler> handler) {
  return ExternalPlainChain(ErrorHandler(std::move(handler)));
}

Handler ExternalPlainChain(Handler handler) {
  return Adapt(std::move(handler),
               {auth::ValidateAuthToken, ContextErrorAdapter, Logger, WithContext});
}

Handler ExternalChunkChain(std::shared_ptr<RestHandler> handler,
                           std::shared_ptr<Admission> admission) {
  // Built from the inside out: ErrorHandler turns the RestHandler into a Handler, Admit wraps
  // that, and the token check goes around both. Wrapping Admit around the plain chain instead
  // would let requests without a valid token use up places.
  return ExternalPlainChain(Admit(std::move(admission))(ErrorHandler(std::move(handler))));
}

// A route to a handler object of `rest`, which outlives the routes.
template <class H>
Handler Call(const H& handler) {
  // The lambda holds a reference, not a copy, so a field such as CALSession changed after the
  // routes are built is seen by the next request.
  return [&handler](ResponseWriter& w, Request& r) { handler.ServeHTTP(w, r); };
}

// The networks and admissions are picked up when the list is built. Assigning other pointers to
// `rest` after Do has built its routes does not reach them.
Routes InternalRoutes(HTTPRest& rest) {
  const std::shared_ptr<const SourceNetworks>& sources = rest.internalNetworks;
  // A validation waits on a store the caller names: it takes a place of its
  // own admission, never one of the chunk path's.
  const Adapter admitValidation = Admit(rest.validationAdmission);
  return {
      {"ValidateCloudAccount", "POST", "/api/v1/data/cloudaccounts/validate",
       InternalChain(admitValidation(Call(rest.ValidateCloudAccount)), sources)},
      {"ValidateCloudStorageResrcName", "POST",
       "/api/v2/data/cloudaccounts/validate_cloudstorage_resrc_name",
       InternalLoggedChain(admitValidation(Call(rest.ValidateCloudStorageResrcName)), sources)},
      {"AddModifyCloudAccount", "POST", "/api/v1/data/cloudaccounts/add",
       InternalChain(Call(rest.AddModifyCloudAccount), sources)},
      {"UpdateDataServerGateway", "POST", "/api/v1/config/dataserver/update",
       InternalChain(Call(rest.UpdateDataServerGateway), sources)},
      {"isDataAlive", "POST", "/api/v1/data/isalive",
       InternalChain(Call(rest.IsDataAlive), sources)},
      {"InitializeDBConnection", "POST", "/api/v1/data/initdb",
       InternalChain(Call(rest.InitializeDBConnection), sources)},
      {"DeleteChunksForModifiedFiles", "POST", "/api/v1/data/delete_chunk",
       DataBody(kMaxDeleteBodyBytes)(
           InternalTokenChain(Admit(rest.deleteAdmission)(Call(rest.DeleteChunkObjectsMOM))))},
  };
}

// BodyIsData and DataBody stand outside the chains because the body must be marked as data before
// the first FormValue, which may come as early as the token check. The download has neither
// wrapper, so a small form body can carry its parameters.
Routes ExternalRoutes(HTTPRest& rest) {
  return {
      {"DownloadObject", "POST", "/api/v1/objects/download_chunk",
       ExternalChunkChain(rest.DownloadObject, rest.chunkAdmission)},
      // The bodies of these routes are data: never parsed as a form. The
      // deletions are refused unread when declared longer than any that can
      // succeed; the upload refuses such a body itself, after its token,
      // argument and tier checks.
      {"UploadObjectStart", "POST", "/api/v1/objects/upload_chunk",
       BodyIsData()(ExternalChunkChain(rest.UploadObjectStart, rest.chunkAdmission))},
      // The deletions decode their bodies under their own admission, so
      // that their lists (up to kMaxDeleteChunkIds each) are bounded at once.
      {"DeleteChunkObjects", "POST", "/api/v1/objects/delete_chunk",
       DataBody(kMaxDeleteBodyBytes)(
           ExternalChunkChain(rest.DeleteChunkObjects, rest.deleteAdmission))},
      {"DeleteChunkObjectsImmediate", "POST", "/api/v1/objects/delete_chunk_immediate",
       DataBody(kMaxDeleteBodyBytes)(
           ExternalChunkChain(rest.DeleteChunkObjectsImmediate, rest.deleteAdmission))},
      // The listing asks a store, like a validation, and waits for it on the
      // request's thread: it counts under the validations' admission.
      {"GetContainerList", "POST", "/api/v1/data/get_container_list",
       ExternalPlainChain(Admit(rest.validationAdmission)([&rest](ResponseWriter& w, Request& r) {
         // The dependencies are made for each request from the endpoints `rest` holds at that
         // moment.
         GetContainerList(w, r, providers::ProviderDeps::Default(rest.storeEndpoints));
       }))},
  };
}

platform::Status HTTPRest::Do() {
  clog::LogFields(clog::mod::kDrest, clog::op::kInit).Debugf("httprest.Do() called");
  clog::LogFields(clog::mod::kDrest, clog::op::kInit)
      .Debugf("def: {}\n", fmt::ptr(DefaultHTTPRest()));
  Routes routes = InternalRoutes(*this);
  for (Route& route : ExternalRoutes(*this)) routes.push_back(std::move(route));
  auto router = std::make_shared<Router>(NewRouter(std::move(routes)));

  // Works on a copy, so the changes below leave serverOptions as its owner set it.
  ServerOptions options = serverOptions;
  options.metrics = true;
  // The refusal is rendered once, before listening, through the same error writer that handlers'
  // responses use. With a cap of 200 its message reads "Too many connections (limit 200)".
  if (options.maxConnections != 0) {
    BufferedResponse busy;
    setHTTPErrorResponse(busy, platform::New(platform::codes::ErrServiceBusy,
                                             fmt::format("Too many connections (limit {})",
                                                         options.maxConnections)));
    options.busyBody = busy.Body();
    options.busyContentType = "application/json; charset=UTF-8";
  }
  clog::LogFields(clog::mod::kDrest, clog::op::kInit).Infof("Starting starting insecure listener");
  auto server = std::make_shared<Server>(
      options, [router](ResponseWriter& w, Request& r) { router->ServeHTTP(w, r); });
  // The result when Shutdown came first and neither Listen nor Serve runs.
  platform::Status status = platform::ErrorT::Plain("server closed");
  bool listening = false;
  {
    // Checking shutdown_, binding and publishing server_ form one step under the lock. A Shutdown
    // therefore either comes earlier and keeps Do from listening, or comes later and finds the
    // server to stop.
    std::lock_guard lock(mu_);
    if (!shutdown_) {
      status = server->Listen();
      listening = status.ok();
      // Published only after a successful bind, so a waiter that sees server_ can ask for its
      // port.
      if (listening) server_ = server;
    }
  }
  cv_.notify_all();
  // Runs without mu_: it blocks until the listener stops, and Shutdown needs the lock to reach the
  // server.
  if (listening) status = server->Serve();
  {
    std::lock_guard lock(mu_);
    // Releases waiters after a failed bind, where server_ stays null and nothing else would wake
    // them.
    ended_ = true;
  }
  cv_.notify_all();
  clog::LogFields(clog::mod::kDrest, clog::op::kInit)
      .Errorf("Error while starting data listener {}", status.error().Error());
  return status;
}

void HTTPRest::Shutdown() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    // Never cleared, so a Do started after this returns "server closed" without binding.
    shutdown_ = true;
    server = server_;
  }
  cv_.notify_all();
  // Called without the lock because it waits for requests in progress, and meanwhile Connections
  // or a finishing Do may need mu_.
  if (server) server->Shutdown();
}

std::uint16_t HTTPRest::WaitForListener() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return server_ != nullptr || ended_ || shutdown_; });
  // Decided by server_ alone: once Do has listened, the port is returned even after shutdown; a
  // failed bind or an earlier Shutdown gives 0.
  return server_ != nullptr ? server_->Port() : 0;
}

std::vector<ConnectionInfo> HTTPRest::Connections() const {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    // The shared copy keeps the server alive after the lock is released, so listing connections
    // does not hold up Do or Shutdown.
    server = server_;
  }
  return server ? server->Connections() : std::vector<ConnectionInfo>{};
}

std::uint64_t HTTPRest::RefusedConnections() const {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  return server ? server->RefusedConnections() : 0;
}

}  // namespace tessaline::rest
