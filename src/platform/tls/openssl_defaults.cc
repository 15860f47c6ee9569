/*
 * Builds an OpenSSL configuration text that carries the service's TLS version range together with
 * the host's own SSL sections, and loads it into the process. ApplyProcessTLSDefaults reads the
 * host's file, OpenSSLDefaultsConfig parses it and writes a new text under its own application
 * name, and that text is parsed again and handed to OpenSSL's module loader. A host configuration
 * that is missing or does not parse counts as empty, whereas a failure to load the generated text
 * is returned as an error. The last text loaded is remembered under a mutex, so repeating a call
 * with unchanged input loads nothing.
 */
#include "src/platform/tls/openssl_defaults.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "src/platform/error_codes.h"
#include "src/platform/strings.h"
#include "src/platform/tls/openssl_errors.h"

namespace tessaline::platform::tls {
namespace {

using platform::ErrorT;
using platform::Ok;
using platform::Result;
using platform::Status;

struct ConfDeleter {
  void operator()(CONF* c) const { NCONF_free(c); }
};
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using ConfPtr = std::unique_ptr<CONF, ConfDeleter>;

// Returns null when `text` does not parse. The BIO reads the caller's buffer in place, so `text`
// must stay alive during the call; the CONF returned holds its own copies.
ConfPtr LoadConf(std::string_view text) {
  ConfPtr conf(NCONF_new(nullptr));
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  long line = 0;
  if (!conf || !bio || NCONF_load_bio(conf.get(), bio.get(), &line) <= 0) {
    // Entries left in this thread's queue could be mistaken for the cause of a later, unrelated
    // TLS failure.
    ERR_clear_error();
    return nullptr;
  }
  return conf;
}

// A named command list of the host's SSL configuration.
struct SSLSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> commands;
};

// Accepts names that can be written back unescaped on the left of "=". A name such as "a b" or an
// empty one is refused, and its entry is then left out of the generated text.
bool IsPlainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The SSL sections the host's configuration sets up (openssl_conf ->
// ssl_conf -> name = commands section); none when it sets up none or does not
// parse.
std::vector<SSLSection> HostSSLSections(std::string_view hostConfig) {
  std::vector<SSLSection> out;
  if (hostConfig.empty()) return out;
  ConfPtr conf = LoadConf(hostConfig);
  if (!conf) return out;
  // Each lookup names the section for the next, starting from the default section (null group). A
  // missing link ends the chain with null and may queue an error, hence the clearing below.
  const char* init = NCONF_get_string(conf.get(), nullptr, "openssl_conf");
  const char* ssl = init != nullptr ? NCONF_get_string(conf.get(), init, "ssl_conf") : nullptr;
  STACK_OF(CONF_VALUE)* names = ssl != nullptr ? NCONF_get_section(conf.get(), ssl) : nullptr;
  ERR_clear_error();
  if (names == nullptr) return out;
  for (int i = 0; i < sk_CONF_VALUE_num(names); ++i) {
    const CONF_VALUE* name = sk_CONF_VALUE_value(names, i);
    if (name->name == nullptr || name->value == nullptr || !IsPlainName(name->name)) continue;
    // Names and values are copied into strings because the CONF that owns them is freed on return.
    SSLSection section{name->name, {}};
    // A name whose command section does not exist is still kept, with no commands.
    STACK_OF(CONF_VALUE)* commands = NCONF_get_section(conf.get(), name->value);
    for (int j = 0; commands != nullptr && j < sk_CONF_VALUE_num(commands); ++j) {
      const CONF_VALUE* c = sk_CONF_VALUE_value(commands, j);
      if (c->name == nullptr || c->value == nullptr || !IsPlainName(c->name)) continue;
      section.commands.emplace_back(c->name, c->value);
    }
    out.push_back(std::move(section));
  }
  ERR_clear_error();
  return out;
}

// A value in the configuration syntax: characters with a meaning there
// (variables, comments, quotes, escapes) are escaped.
std::string ConfValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    // The host's parser has already expanded and unquoted the value, and the generated text is
    // parsed once more. Unescaped, a literal `a$b` would be read as a reference to variable `b`;
    // written as `a\$b` it comes back unchanged.
    if (c == '\\' || c == '$' || c == '#' || c == '"' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// The command's name without OpenSSL's optional "prefix." part.
std::string_view CommandName(std::string_view name) {
  // Cuts at the first dot: "x.MinProtocol" gives "MinProtocol", so a prefixed version command is
  // recognised too.
  std::size_t dot = name.find('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

bool IsVersionCommand(std::string_view name) {
  const std::string_view n = CommandName(name);
  return platform::EqualFold(n, "MinProtocol") || platform::EqualFold(n, "MaxProtocol");
}

std::string ReadHostConfig() {
  std::string path;
  // A non-empty OPENSSL_CONF wins even if its file cannot be opened; the result is then empty,
  // with no second try at the default file.
  if (const char* env = std::getenv("OPENSSL_CONF"); env != nullptr && *env != '\0') {
    path = env;
  } else {
    char* file = CONF_get1_default_config_file();
    if (file != nullptr) path = file;
    OPENSSL_free(file);
  }
  std::ifstream in(path, std::ios::binary);
  if (path.empty() || !in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::string_view OpenSSLProtocolName(std::uint16_t version) {
  switch (version) {
    case kTLS10:
      return "TLSv1";
    case kTLS11:
      return "TLSv1.1";
    case kTLS12:
      return "TLSv1.2";
    case kTLS13:
      return "TLSv1.3";
    default:
      return "";
  }
}

Result<std::string> OpenSSLDefaultsConfig(const TLSSettings& settings,
                                          std::string_view hostConfig) {
  std::string_view min = OpenSSLProtocolName(settings.minVersion);
  std::string_view max = OpenSSLProtocolName(settings.maxVersion);
  if (min.empty() || max.empty()) {
    return ErrorT::Plain(fmt::format("unknown TLS protocol version range {:#06x} to {:#06x}",
                                     settings.minVersion, settings.maxVersion));
  }
  std::vector<SSLSection> sections = HostSSLSections(hostConfig);
  bool hasSystemDefault = false;
  for (const SSLSection& s : sections) {
    hasSystemDefault = hasSystemDefault || s.name == "system_default";
  }
  // The version range needs a section to live in, so one is added when the host has none. With an
  // empty host configuration it becomes tessaline_tls_section0.
  if (!hasSystemDefault) sections.insert(sections.begin(), SSLSection{"system_default", {}});

  const std::string app(kOpenSSLDefaultsApp);
  std::string text =
      fmt::format("{0} = {0}_init\n\n[{0}_init]\nssl_conf = {0}_ssl\n\n[{0}_ssl]\n", app);
  // The index links each name here to its command section in the next loop, so `sections` must
  // keep its order between the two. Numbered names also keep host section names out of the
  // generated text.
  for (std::size_t i = 0; i < sections.size(); ++i) {
    text += fmt::format("{} = {}_section{}\n", sections[i].name, app, i);
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    text += fmt::format("\n[{}_section{}]\n", app, i);
    const bool system = sections[i].name == "system_default";
    for (const auto& [name, value] : sections[i].commands) {
      // The host's range is dropped here and the settings' range written after the remaining
      // commands, so each bound appears once. Other sections keep their own version commands.
      if (system && IsVersionCommand(name)) continue;
      text += fmt::format("{} = {}\n", name, ConfValue(value));
    }
    if (system) text += fmt::format("MinProtocol = {}\nMaxProtocol = {}\n", min, max);
  }
  return text;
}

Status ApplyProcessTLSDefaults(const TLSSettings& settings) {
  auto text = OpenSSLDefaultsConfig(settings, ReadHostConfig());
  if (!text.ok()) return text.error();
  // The lock spans comparison, load and update, so two callers cannot both find the text new and
  // load it.
  static std::mutex mu;
  static std::string loaded;
  std::lock_guard lock(mu);
  // `loaded` starts empty and a generated text never is, so the first call gets past this check.
  if (*text == loaded) return Ok();
  // The library's own configuration first, so that what is loaded here comes
  // last and stays.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  ConfPtr conf = LoadConf(*text);
  const std::string app(kOpenSSLDefaultsApp);
  // Leaves only errors from the module load for the message below. If parsing failed, LoadConf has
  // already cleared the queue and the fallback text is used.
  ERR_clear_error();
  if (!conf || CONF_modules_load(conf.get(), app.c_str(), 0) <= 0) {
    return platform::New(platform::codes::ErrInternalError,
                         "TLS library refused the process TLS defaults",
                         ErrorT::Plain(DrainOpenSSLErrors("configuration not loaded")));
  }
  // Recorded only after success, so a failed load is tried again on the next call.
  loaded = std::move(*text);
  return Ok();
}

}  // namespace tessaline::platform::tls
