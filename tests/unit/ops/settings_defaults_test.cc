// The defaults that the settings table (and so the README) shows are the
// ones the code applies when the variable is unset.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "src/cal/cal.h"
#include "src/platform/settings_catalog.h"
#include "src/platform/tls/cert_files.h"
#include "src/platform/tls/tls_settings.h"
#include "src/providers/deps.h"
#include "src/rest/http_rest.h"
#include "src/service/diagnostics.h"
#include "src/service/lifecycle.h"
#include "src/service/readiness.h"

namespace tessaline {
namespace {

namespace settings = platform::settings;

// Pairs a variable with the code that computes its default. codeDefault is a function and not a
// stored string because it must run after the variable has been unset; a string built along with
// the table would pick up whatever the environment held at that time.
struct DefaultCase {
  const char* name;
  std::function<std::string()> codeDefault;
};

TEST(SettingsCatalog, DefaultsAreTheOnesTheCodeApplies) {
  // Limits are sized from the pools unless DATA_THREADS moves them.
  ::unsetenv("DATA_THREADS");
  // Numbers go through std::to_string, so the settings table has to hold them as plain decimal
  // digits, without units or separators. To cover another setting, add a row whose function calls
  // the same code that the service uses.
  const DefaultCase cases[] = {
      {"DATA_SERVER_PORT", [] { return rest::ListenPort(); }},
      {"TESSALINE_DB_NAME", [] { return service::ProductDatabaseName(); }},
      {"TESSALINE_DIAG_ADDR",
       [] { return service::DiagnosticsOptions::DefaultDiagnosticsAddress(); }},
      {"TESSALINE_MAX_CONNECTIONS",
       [] { return std::to_string(service::ServiceLimits::FromEnvironment().maxConnections); }},
      {"TESSALINE_MAX_CHUNK_REQUESTS",
       [] { return std::to_string(service::ServiceLimits::FromEnvironment().maxChunkRequests); }},
      {"TESSALINE_MAX_CHUNK_BUFFERS",
       [] { return std::to_string(service::ServiceLimits::FromEnvironment().maxChunkBuffers); }},
      {"TESSALINE_MAX_DELETE_REQUESTS",
       [] { return std::to_string(service::ServiceLimits::FromEnvironment().maxDeleteRequests); }},
      {"TESSALINE_MIN_BODY_RATE",
       [] { return std::to_string(service::ServiceLimits::FromEnvironment().minBodyRate); }},
      {"TESSALINE_TLS_CONFIG", [] { return platform::tls::TLSConfigPath(); }},
      {"TESSALINE_CERTS_DIR", [] { return platform::tls::CertsDir(); }},
      {"TESSALINE_S3_ROOT_CA_FILE",
       [] { return providers::StoreEndpoints::FromEnvironment().s3ExtraCaFile; }},
      {"TESSALINE_AZURE_BLOB_ENDPOINT",
       [] { return providers::StoreEndpoints::FromEnvironment().azureBlobEndpoint; }},
      {"TESSALINE_CLOUD_CA_DIR", [] { return cal::CALOptions::FromEnvironment().caDirectory; }},
      {"TESSALINE_SYSTEM_CA_BUNDLE",
       [] { return cal::CALOptions::FromEnvironment().systemCABundle; }},
      {"TESSALINE_READY_REQUIRES",
       [] { return service::ReadinessRequirements::FromEnvironment().Text(); }},
      {"TESSALINE_GATEWAY_CONFIG", [] { return cal::GatewayPaths::FromEnvironment().configFile; }},
      {"TESSALINE_GATEWAY_RESTART_SCRIPT",
       [] { return cal::GatewayPaths::FromEnvironment().restartScript; }},
      {"TESSALINE_GATEWAY_SCRIPT_ENV",
       [] {
         // A list is compared as one string, its entries joined by commas without blanks.
         return fmt::format("{}", fmt::join(cal::GatewayPaths::FromEnvironment().scriptEnv, ","));
       }},
  };
  for (const DefaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const settings::Setting* s = settings::Find(c.name);
    // An assertion, since the pointer is read below. A name missing from the table therefore ends
    // the whole test, and later rows are not checked.
    ASSERT_NE(s, nullptr) << "not in the settings table";
    ::unsetenv(c.name);
    // The order matters: the variable is unset first, then the code is asked. It is not restored
    // afterwards, so it stays unset for the rest of the process.
    EXPECT_EQ(std::string(s->defaultValue), c.codeDefault());
    // Where the README shows a sentence, it names the value too.
    if (!s->defaultText.empty()) {
      EXPECT_NE(s->defaultText.find(s->defaultValue), std::string_view::npos) << s->defaultText;
    }
  }
  // The pools' sizes without DATA_THREADS.
  cal::CALOptions pools = cal::CALOptions::FromEnvironment();
  // This default is a sentence with two numbers and no single value, so it is checked apart from
  // the table. With 8 data workers and 4 download workers, for example, the text would have to be
  // "unset (8 and 4)".
  const settings::Setting* threads = settings::Find("DATA_THREADS");
  ASSERT_NE(threads, nullptr);
  EXPECT_EQ(threads->defaultText,
            fmt::format("unset ({} and {})", pools.dataWorkers, pools.downloadWorkers));
}

TEST(SettingsCatalog, EveryRowIsComplete) {
  // Taken by reference, because the address of the row is compared with the result of Find below;
  // a copy would have a different address.
  for (const settings::Setting& s : settings::kSettings) {
    SCOPED_TRACE(std::string(s.names));
    EXPECT_FALSE(s.names.empty());
    EXPECT_FALSE(s.meaning.empty());
    EXPECT_NE(s.readers, 0u);
    // A row is one table line: no line feed, no cell separator.
    for (std::string_view text : {s.names, s.defaultText, s.meaning}) {
      EXPECT_EQ(text.find('\n'), std::string_view::npos) << text;
      EXPECT_EQ(text.find('|'), std::string_view::npos) << text;
    }
    // One row may carry several names separated by single blanks. For "A B" the loop looks up "A",
    // goes on with "B", finds no further blank, looks up the whole remainder and ends with an
    // empty view.
    std::string_view rest = s.names;
    while (!rest.empty()) {
      std::size_t blank = rest.find(' ');
      // Find must lead back to this very row. If another row with the same name were found
      // instead, the addresses would differ and the name would be reported as used twice.
      EXPECT_EQ(settings::Find(rest.substr(0, blank)), &s) << "named twice: " << rest;
      rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
  }
}

}  // namespace
}  // namespace tessaline
