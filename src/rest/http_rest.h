#pragma once
// The service's REST server object: its handlers, the route lists and the
// listener. The internal routes (the account endpoints, the gateway update,
// the alive check, the database re-opening and the deletion of modified
// files) are called by the product's own services; the external ones (the
// chunk endpoints and the container listing) by agents and administrators,
// with an access token.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/platform/result.h"
#include "src/providers/deps.h"
#include "src/rest/adapters.h"
#include "src/rest/handlers/account_handlers.h"
#include "src/rest/handlers/chunk_handlers.h"
#include "src/rest/handlers/data_health_handler.h"
#include "src/rest/router.h"
#include "src/rest/server.h"
#include "src/rest/source_networks.h"

namespace tessaline::cal {
class CAL;
}

namespace tessaline::rest {

// What the deletions' admission calls the requests it counts.
inline constexpr std::string_view kDeleteRequests = "deletion requests";
// How the refusals of the validation admission name what is counted.
inline constexpr std::string_view kValidationsWhat = "validations and container listings";

class HTTPRest {
 public:
  cal::CAL* CALSession = nullptr;
  std::shared_ptr<DownloadObjectHandler> DownloadObject = std::make_shared<DownloadObjectHandler>();
  std::shared_ptr<UploadObjectStartHandler> UploadObjectStart =
      std::make_shared<UploadObjectStartHandler>();
  std::shared_ptr<DeleteChunkObjectsHandler> DeleteChunkObjects =
      std::make_shared<DeleteChunkObjectsHandler>();
  std::shared_ptr<rest::DeleteChunkObjectsImmediate> DeleteChunkObjectsImmediate =
      std::make_shared<rest::DeleteChunkObjectsImmediate>();
  ValidateCloudAccountHandler ValidateCloudAccount;
  ValidateCloudStorageResrcNameHandler ValidateCloudStorageResrcName;
  AddModifyCloudAccountHandler AddModifyCloudAccount;
  UpdateDataServerGatewayHandler UpdateDataServerGateway;
  DataHealthHandler IsDataAlive;
  InitializeDBConnectionHandler InitializeDBConnection;
  DeleteChunkObjectsMOMHandler DeleteChunkObjectsMOM;

  // The source networks allowed on the internal routes that carry no token;
  // the service sets them from TESSALINE_INTERNAL_NETWORKS.
  std::shared_ptr<const SourceNetworks> internalNetworks = DefaultInternalNetworks();

  // Listener settings (the service sets the port and the connection cap,
  // tests shorten the time-outs, the diagnostics pages pass a trace).
  ServerOptions serverOptions;
  // The uploads and downloads that hold or take a chunk buffer at once; the
  // service sets the limit (0 admits everything).
  std::shared_ptr<Admission> chunkAdmission = std::make_shared<Admission>(0);
  // The deletions (the three routes together) decoding their lists at once;
  // the service sets the limit (0 admits everything).
  std::shared_ptr<Admission> deleteAdmission =
      std::make_shared<Admission>(0, std::string(kDeleteRequests));
  // The account and container-name validations and the container listings
  // in progress at once: each waits on a store its caller names. The
  // service sets the limit to the workers of the layer's "validation" pool
  // (0 admits everything).
  std::shared_ptr<Admission> validationAdmission =
      std::make_shared<Admission>(0, std::string(kValidationsWhat));

  // Where the stores' clients connect, for the container listing; NewHTTPRest
  // takes the layer's.
  providers::StoreEndpoints storeEndpoints;

  // Builds the routes, the router and the listener on serverOptions.port
  // (the service sets ListenPort()), and serves. Returns only when the listener stops: the reason
  // it could not bind, or "server closed" after Shutdown.
  platform::Status Do();

  // Stops accepting and waits for the requests in progress; a Do that has not
  // started listening yet returns at once.
  void Shutdown();

  // Blocks until Do is listening (the bound port) or has ended (0).
  std::uint16_t WaitForListener();

  // The live connections, for the diagnostics pages.
  std::vector<ConnectionInfo> Connections() const;
  // Connections refused over serverOptions.maxConnections.
  std::uint64_t RefusedConnections() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool shutdown_ = false;
  bool ended_ = false;
  std::shared_ptr<Server> server_;
};

// Builds the object with every handler bound to `cal`. The first object
// created becomes the process-wide one.
std::shared_ptr<HTTPRest> NewHTTPRest(cal::CAL* cal);
// The process-wide object, or null.
HTTPRest* DefaultHTTPRest();

// DATA_SERVER_PORT when set and not empty, else "8080"; read by the service
// when it starts.
std::string ListenPort();

// The chains of the route table (adapters listed innermost first for Adapt):
// internal routes: WithContext, ContextErrorAdapter, and the source check;
Handler InternalChain(Handler handler, std::shared_ptr<const SourceNetworks> sources);
// the container-name validation: the same with Logger after WithContext;
Handler InternalLoggedChain(Handler handler, std::shared_ptr<const SourceNetworks> sources);
// (the two validation routes take `validationAdmission` after the source
// check, so that only the product's own services take a place);
// the internal delete route: WithContext, ContextErrorAdapter, ValidateAuthToken
// (and the deletions' Admit between the token check and the handler);
Handler InternalTokenChain(Handler handler);
// external routes: WithContext, Logger, ContextErrorAdapter, ValidateAuthToken,
// ErrorHandler around a RestHandler;
Handler ExternalChain(std::shared_ptr<RestHandler> handler);
// the container listing: the same without ErrorHandler (with
// `validationAdmission` after the token check);
Handler ExternalPlainChain(Handler handler);
// the upload, the download and the two agent deletions: the external chain
// with Admit between the token check and ErrorHandler, so that only callers
// with a valid token take a place, and they take it before the handler takes
// a buffer or reads a body.
Handler ExternalChunkChain(std::shared_ptr<RestHandler> handler,
                           std::shared_ptr<Admission> admission);

// Internal routes first, then the external ones.
Routes InternalRoutes(HTTPRest& rest);
Routes ExternalRoutes(HTTPRest& rest);

}  // namespace tessaline::rest
