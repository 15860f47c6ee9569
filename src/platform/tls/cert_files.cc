/*
 * Picks the CA, certificate and key paths one by one, so the three may come from different
 * directories.
 */
#include "src/platform/tls/cert_files.h"

#include <cstdlib>
#include <filesystem>

namespace tessaline::platform::tls {

std::string CertsDir() {
  const char* dir = std::getenv("TESSALINE_CERTS_DIR");
  // An empty variable counts as unset.
  if (dir != nullptr && *dir != '\0') return dir;
  return "/etc/opt/quorra/orv/certs";
}

std::string ChooseFile(const std::string& relative, const std::string& absolute) {
  // With an error code, exists() does not throw; a path that cannot be checked counts as absent.
  std::error_code ec;
  if (std::filesystem::exists(relative, ec)) return relative;
  if (std::filesystem::exists(absolute, ec)) return absolute;
  return relative;
}

CertFiles ChooseCertFiles() {
  const std::string dir = CertsDir();
  return CertFiles{
      ChooseFile("certs/rootCAs/SSCert.pem", dir + "/rootCAs/SSCert.pem"),
      ChooseFile("certs/servercert.pem", dir + "/servercert.pem"),
      ChooseFile("certs/serverkey.pem", dir + "/serverkey.pem"),
  };
}

}  // namespace tessaline::platform::tls
