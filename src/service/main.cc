// tessaline-data: the data service. Its settings come from the environment,
// the configuration store and the files under the product's configuration
// directory; the command line only asks for information about the program:
//
//   tessaline-data                        run the service
//   tessaline-data --help                 usage and the settings that matter
//   tessaline-data --version              "tessaline-data <version>", then
//                                         "commit <git describe>"
//   tessaline-data --settings-reference   every setting as a Markdown table
//
// Any other argument is refused with the usage line on standard error and
// exit status 2, before anything of the service starts.

#include <cstdio>
#include <string_view>

#include "src/platform/settings_catalog.h"
#include "src/service/lifecycle.h"
#include "tessaline_build_description.h"

namespace {

constexpr const char* kUsage =
    "Usage: tessaline-data [--help | --version | --settings-reference]\n";

void PrintHelp() {
  namespace settings = tessaline::platform::settings;
  std::fputs(kUsage, stdout);
  std::fputs(
      "\nThe Tessaline Data Service: stores, serves and deletes file-data chunks in cloud\n"
      "object storage. Without arguments it runs until SIGINT or SIGTERM; exit status 1\n"
      "after a fatal start-up failure.\n"
      "\nOptions:\n"
      "  --help                this text\n"
      "  --version             the program's version and the commit it was built from\n"
      "  --settings-reference  every setting, its default and meaning (Markdown)\n"
      "\nSettings (environment):\n",
      stdout);
  std::fputs(settings::HelpText(settings::kService).c_str(), stdout);
  std::fputs(
      "Parameters in the configuration store take precedence over the queue and database\n"
      "variables.\n",
      stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string_view arg = argv[1];
    int status = 0;
    if (argc > 2) {
      status = 2;
    } else if (arg == "--help" || arg == "-h") {
      PrintHelp();
    } else if (arg == "--version") {
      std::printf("tessaline-data %s\ncommit %s\n", TESSALINE_BUILD_VERSION,
                  TESSALINE_BUILD_COMMIT);
    } else if (arg == "--settings-reference") {
      std::fputs(tessaline::platform::settings::MarkdownTable().c_str(), stdout);
    } else {
      status = 2;
    }
    if (status == 2) {
      std::fprintf(stderr, "tessaline-data: unexpected argument \"%s\"\n%s",
                   argc > 2 ? argv[2] : argv[1], kUsage);
    }
    return std::fflush(stdout) == 0 ? status : 1;
  }
  tessaline::service::Service service;
  service.build = {TESSALINE_BUILD_VERSION, TESSALINE_BUILD_COMMIT};
  tessaline::service::ExitProcess(service.Main());
}
