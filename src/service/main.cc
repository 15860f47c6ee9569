// tessaline-data: the data service. It reads no command-line arguments; its
// settings come from the environment, the configuration store and the files
// under the product's configuration directory.

#include "src/service/lifecycle.h"

int main() {
  tessaline::service::Service service;
  tessaline::service::ExitProcess(service.Main());
}
