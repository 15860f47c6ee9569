#pragma once
// FreeTDS settings that its ODBC connection string cannot carry.
//
// FreeTDS 1.3 takes the CA file that checks the server's certificate ("ca
// file") only from a freetds.conf server section, never from a connection
// string. A secure SQL Server connection therefore names a section of the
// service's own FreeTDS file (SERVERNAME=...) that holds the server's address
// and the CA file; UseFreeTDSConf writes that file (in a private directory,
// replaced whole when its text changes) and points FREETDSCONF at it, which
// FreeTDS reads at every connect.

#include <string>
#include <string_view>

#include "src/platform/result.h"

namespace tessaline::db {

// The section this layer's connections name.
inline constexpr std::string_view kFreeTDSSection = "tessaline_mssql";

struct FreeTDSServer {
  std::string host;
  std::string port;      // "" for FreeTDS's default
  std::string instance;  // "" for none
  std::string caFile;
};

// The server section as freetds.conf text. Values that the file format
// cannot hold (line ends, control characters, comment characters) are refused.
platform::Result<std::string> FreeTDSServerSection(const FreeTDSServer& server);

// Makes `text` the FreeTDS configuration of this process: writes it to the
// process's own file when it differs from what is there and sets FREETDSCONF
// (the first time only; the path does not change afterwards).
platform::Status UseFreeTDSConf(const std::string& text);

// The file UseFreeTDSConf writes; "" before its first call.
std::string FreeTDSConfPath();

}  // namespace tessaline::db
