/*
 * Answers the alive check without consulting CALSession or the request.
 */
#include "src/rest/handlers/data_health_handler.h"

namespace tessaline::rest {

void DataHealthHandler::ServeHTTP(ResponseWriter& w, Request&) const { w.WriteHeader(200); }

}  // namespace tessaline::rest
