#pragma once
// The client certificate files of this host, shared by the configuration-store
// and message-queue clients. Each file is looked for relative to the working
// directory first and under the product's certificate directory second; when
// neither exists the relative path is used (and reading it fails there).
//
//   root CA bundle       certs/rootCAs/SSCert.pem   <certs dir>/rootCAs/SSCert.pem
//   client certificate   certs/servercert.pem       <certs dir>/servercert.pem
//   client key           certs/serverkey.pem        <certs dir>/serverkey.pem

#include <string>

namespace tessaline::platform::tls {

// The product's certificate directory: "/etc/opt/quorra/orv/certs", or the
// value of TESSALINE_CERTS_DIR when that is set (tests point it elsewhere).
std::string CertsDir();

struct CertFiles {
  std::string ca;
  std::string cert;
  std::string key;
};

CertFiles ChooseCertFiles();

// `relative` when it exists, else `absolute` when that exists, else `relative`.
std::string ChooseFile(const std::string& relative, const std::string& absolute);

}  // namespace tessaline::platform::tls
