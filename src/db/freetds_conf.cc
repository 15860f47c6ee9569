/*
 * Builds the server section of a FreeTDS configuration and puts it where the library looks for it.
 * FreeTDSServerSection checks the values and returns the text. UseFreeTDSConf writes that text
 * into a private directory and points FREETDSCONF at the file, so it has to run before the connect
 * that needs it. The path and the last text are shared by the whole process under one mutex, and a
 * different text replaces the earlier one.
 */
#include "src/db/freetds_conf.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace tessaline::db {
namespace {

using platform::ErrorT;
using platform::Ok;
using platform::Result;
using platform::Status;

// A line break would start a setting of its own, and # and ; begin comments, so such values are
// refused and not escaped. An empty value passes, because optional settings are simply left out.
Status CheckValue(std::string_view what, std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '#' || c == ';') {
      return ErrorT::Plain(fmt::format("the {} of a FreeTDS setting holds a character its "
                                       "configuration file cannot carry",
                                       what));
    }
  }
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) {
    return ErrorT::Plain(
        fmt::format("the {} of a FreeTDS setting starts or ends in a blank", what));
  }
  return Ok();
}

// The mutex guards all three strings; the directory and path are set together once and then stay.
struct ConfState {
  std::mutex mu;
  std::string dir;   // private directory, made at first use
  std::string path;  // dir + "/freetds.conf"
  std::string text;  // what the file holds
};

ConfState& State() {
  static ConfState state;
  return state;
}

Status Fail(std::string_view what, const std::string& path) {
  return ErrorT::Plain(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// Writes `text` to `path` through a temporary file renamed over it, so that a
// connect in progress reads the old file or the new one, never half of one.
Status WriteWhole(const std::string& path, const std::string& text) {
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail("create", tmp);
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    // A write may take only part of the text, so the loop goes on from the bytes already written.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    // The message is built before the unlink, which could overwrite errno.
    Status s = Fail("write", path);
    ::unlink(tmp.c_str());
    return s;
  }
  return Ok();
}

}  // namespace

Result<std::string> FreeTDSServerSection(const FreeTDSServer& server) {
  if (server.host.empty()) return ErrorT::Plain("no database server for the FreeTDS section");
  struct Named {
    std::string_view what;
    std::string_view value;
  };
  for (const Named& v : {Named{"server", server.host}, Named{"port", server.port},
                         Named{"instance", server.instance}, Named{"CA file", server.caFile}}) {
    if (Status s = CheckValue(v.what, v.value); !s.ok()) return s.error();
  }
  std::string text = fmt::format("[{}]\n\thost = {}\n", kFreeTDSSection, server.host);
  if (!server.port.empty()) text += fmt::format("\tport = {}\n", server.port);
  if (!server.instance.empty()) text += fmt::format("\tinstance = {}\n", server.instance);
  text += "\tencryption = require\n";
  if (!server.caFile.empty()) {
    text += fmt::format("\tca file = {}\n\tcheck certificate hostname = yes\n", server.caFile);
  }
  return text;
}

Status UseFreeTDSConf(const std::string& text) {
  ConfState& s = State();
  std::lock_guard lock(s.mu);
  if (s.dir.empty()) {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
    std::string dir = base + "/tessaline-freetds-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return Fail("create a directory like", dir);
    s.dir = dir;
    s.path = dir + "/freetds.conf";
  }
  // The file is also written again when it has disappeared, for example through a clean-up of the
  // temporary directory. The text is remembered only after a successful write, so a failed one is
  // tried again.
  if (s.text != text || ::access(s.path.c_str(), R_OK) != 0) {
    if (Status w = WriteWhole(s.path, text); !w.ok()) return w;
    s.text = text;
  }
  const char* current = std::getenv("FREETDSCONF");
  if (current == nullptr || s.path != current) {
    if (::setenv("FREETDSCONF", s.path.c_str(), 1) != 0) return Fail("set FREETDSCONF to", s.path);
  }
  return Ok();
}

std::string FreeTDSConfPath() {
  ConfState& s = State();
  std::lock_guard lock(s.mu);
  return s.path;
}

}  // namespace tessaline::db
