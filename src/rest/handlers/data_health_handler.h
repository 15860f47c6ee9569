#pragma once
// The alive check: 200 with an empty body, whatever the request holds.

#include "src/rest/http.h"

namespace tessaline::cal {
class CAL;
}

namespace tessaline::rest {

struct DataHealthHandler {
  cal::CAL* CALSession = nullptr;

  void ServeHTTP(ResponseWriter& w, Request& r) const;
};

}  // namespace tessaline::rest
