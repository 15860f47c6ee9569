/*
 * Loads the master key by unwrapping it with an RSA private key, and provides the matching wrap
 * and key pair generation. InitORVKeys drives the path: ObtainWrappedKey finds the wrapped bytes,
 * UnwrapORVKey decrypts them, and SetMasterKey receives the result. WrapORVKey is the inverse and
 * must use the same padding settings, just as WriteKeyPairFiles must write what ReadKey can parse.
 * The shared KeyState has a mutex for its two key handles, while its flags are atomics used
 * without the lock.
 */
#include "src/security/keys.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "src/platform/error_codes.h"
#include "src/platform/log.h"
#include "src/platform/tls/cert_files.h"
#include "src/platform/tls/openssl_errors.h"
#include "src/platform/zk/czk.h"
#include "src/security/master_key.h"

namespace tessaline::security {
namespace {

using platform::ErrorT;
using platform::New;
using platform::Ok;
using platform::Result;
using platform::Status;
namespace clog = platform::clog;
namespace codes = platform::codes;
namespace czk = platform::czk;

// Used for both reading and writing, so a generated pair is found under the same names.
constexpr std::string_view kPublicFile = "epublickey.pem";
constexpr std::string_view kPrivateFile = "eprivatekey.pem";
// A relative path, so it depends on the working directory of the process.
constexpr const char* kWrappedKeyFile = ".creds/.encORVKey";

// `attempted` says only that InitORVKeys was entered, not that it succeeded. `passThrough` starts
// true and turns false once a wrapped key has been obtained, even if unwrapping it then fails.
struct KeyState {
  std::mutex mu;
  PKeyPtr publicKey;
  PKeyPtr privateKey;  // read at the first unwrap
  std::atomic<bool> attempted{false};
  std::atomic<bool> passThrough{true};
};

// A function-local static is built at first use, safely between threads and independent of the
// initialisation order of other globals.
KeyState& State() {
  static KeyState state;
  return state;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Reads a whole file; a plain error with the system's reason on failure.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ErrorT::Plain(fmt::format("open {}: {}", path, std::strerror(errno)));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return ErrorT::Plain(fmt::format("read {}: {}", path, std::strerror(errno)));
  return data;
}

// The bytes of the first PEM block, whatever its type label; nullopt when the
// text holds no block.
std::optional<std::string> FirstPEMBlock(const std::string& text) {
  // The BIO reads straight from `text` without a copy, so `text` must stay alive and unchanged
  // while it is in use.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    // The failure is reported as nullopt, so its queue entry is removed before it can show up in a
    // later error text.
    ERR_clear_error();
    return std::nullopt;
  }
  std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  // PEM_read_bio allocates all three buffers for the caller to free. This one may hold a private
  // key, so it is cleared first.
  OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  return der;
}

// What differs between the two halves of the pair, so that ReadKey can serve both. `isPrivate`
// selects the parser and whether the intermediate buffers are wiped.
struct KeyKind {
  std::string_view file;
  const char* readFailed;
  const char* decodeFailed;
  const char* parseFailed;
  bool isPrivate;
};

constexpr KeyKind kPublic{kPublicFile, "Failed to read public key", "Failed to decode public key",
                          "Failed to parse public key", false};
constexpr KeyKind kPrivate{kPrivateFile, "Failed to read private key",
                           "Failed to decode private key", "Failed to parse private key", true};

Result<PKeyPtr> ReadKey(std::string_view directory, const KeyKind& kind) {
  auto fail = [](ErrorT err) {
    clog::LogFields(clog::mod::kEncrypt, clog::op::kCrypt, err).Errorf("{}", err.Message());
    return err;
  };
  const std::string path = KeyFilesDir(directory) + "/" + std::string(kind.file);
  auto text = ReadFile(path);
  if (!text.ok()) return fail(New(codes::ErrConfigWriteFailed, kind.readFailed, text.error()));
  auto der = FirstPEMBlock(*text);
  // Wiped before the check of `der`, so that a file that fails to decode leaves no key text behind
  // either.
  if (kind.isPrivate) OPENSSL_cleanse(text->data(), text->size());
  if (!der) return fail(New(codes::ErrConfigWriteFailed, kind.decodeFailed));
  // The d2i functions advance the pointer they are given, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // The PEM label was not looked at, so the content decides. d2i_PublicKey expects the bare PKCS
  // #1 key, not the SubjectPublicKeyInfo form usually labelled "PUBLIC KEY".
  EVP_PKEY* key = kind.isPrivate
                      ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()))
                      : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()));
  if (kind.isPrivate) OPENSSL_cleanse(der->data(), der->size());
  if (key == nullptr) {
    return fail(New(codes::ErrConfigWriteFailed, kind.parseFailed,
                    ErrorT::Plain(platform::tls::DrainOpenSSLErrors("not a PKCS #1 RSA key"))));
  }
  return PKeyPtr(key, PKeyDeleter());
}

// The wrapped key from ".creds/.encORVKey"; empty when missing or unreadable.
std::string ReadWrappedKeyFile() {
  auto data = ReadFile(kWrappedKeyFile);
  return data.ok() ? std::move(*data) : std::string();
}

// A non-empty UUID variable selects that server's key configuration; otherwise the `orvkey`
// parameter is read. A lookup that fails returns at once, and a success never carries an empty
// key.
Result<std::string> ObtainWrappedKey() {
  auto log = [](const ErrorT* err) {
    return err == nullptr ? clog::LogFields(clog::mod::kEncrypt, clog::op::kCrypt)
                          : clog::LogFields(clog::mod::kEncrypt, clog::op::kCrypt, *err);
  };
  const char* uuid = std::getenv("UUID");
  std::string wrapped;
  if (uuid != nullptr && *uuid != '\0') {
    auto config = czk::GetServerKeyConfig(uuid);
    if (!config.ok()) {
      log(&config.error()).Errorf("Failed to get orvKey from zookeeper:{}", config.error());
      return config.error();
    }
    // A missing entry for this UUID is an error of its own and does not lead to the file below.
    if (!config->exists) {
      log(nullptr).Errorf("Failed to get orvKey from zookeeper:{}", "<nil>");
      return ErrorT::Plain("Failed to get orvKey from zookeeper.");
    }
    wrapped = std::move(config->data);
  } else {
    auto param = czk::GetConfigParam("orvkey");
    if (!param.ok()) {
      log(&param.error()).Errorf("Failed to get orvKey from zookeeper:{}", param.error());
      return param.error();
    }
    wrapped = std::move(*param);
  }
  // Reached only when the lookup worked but gave an empty value: the file is a fallback for an
  // unset key, not for a store that failed.
  if (wrapped.empty()) {
    log(nullptr).Errorf("Failed to get orvKey from zookeeper, reading from file");
    wrapped = ReadWrappedKeyFile();
  }
  if (wrapped.empty()) {
    ErrorT err = New(codes::ErrConfigNotFound, "Failed to get orvKey from Zookeeper/file");
    log(&err).Errorf("Failed to get orvKey from Zookeeper/file");
    return err;
  }
  return wrapped;
}

}  // namespace

// An explicit directory wins without being checked, then the platform's certificate directory if
// it exists, then "/certs".
std::string KeyFilesDir(std::string_view directory) {
  if (!directory.empty()) return std::string(directory);
  std::string certs = platform::tls::CertsDir();
  std::error_code ec;
  // The overload with an error code does not throw: a path that cannot be examined counts as no
  // directory.
  if (std::filesystem::is_directory(certs, ec)) return certs;
  return "/certs";
}

Result<PKeyPtr> ReadPublicFromKeyFiles(std::string_view directory) {
  return ReadKey(directory, kPublic);
}

Result<PKeyPtr> ReadPrivateFromKeyFiles(std::string_view directory) {
  return ReadKey(directory, kPrivate);
}

void SetPublicKey(PKeyPtr key) {
  KeyState& s = State();
  std::lock_guard lock(s.mu);
  s.publicKey = std::move(key);
}

PKeyPtr PublicKey() {
  KeyState& s = State();
  std::lock_guard lock(s.mu);
  // Returns a copy of the handle taken under the lock, so a caller's key stays alive if
  // SetPublicKey replaces it meanwhile. It is null when no key has been set.
  return s.publicKey;
}

Result<std::string> UnwrapORVKey(std::string_view wrapped) {
  KeyState& s = State();
  PKeyPtr key;
  {
    // The lock is held across the file read so that concurrent first callers load the key once. A
    // failed read leaves the slot empty, and the next call tries again.
    std::lock_guard lock(s.mu);
    if (!s.privateKey) {
      auto read = ReadPrivateFromKeyFiles("");
      if (!read.ok()) return read.error();
      s.privateKey = std::move(*read);
    }
    // The local handle keeps the key alive after the lock is released, even if InitORVKeys drops
    // the shared one while the slow RSA work runs.
    key = s.privateKey;
  }
  auto fail = [](std::string why) {
    ErrorT err = New(codes::ErrInternalError, "Failed to decrypt orvKey", ErrorT::Plain(why));
    clog::LogFields(clog::mod::kAuth, clog::op::kCrypt, err).Errorf("Failed to decrypt orvKey");
    return err;
  };
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  // Empties the queue first, so that the errors drained below belong to this operation.
  ERR_clear_error();
  // OAEP with SHA-256 for both the label hash and MGF1. WrapORVKey sets the same values, and
  // changing one side alone makes wrapped keys impossible to open.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1) {
    return fail(platform::tls::DrainOpenSSLErrors("cannot set up RSA-OAEP"));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(wrapped.data());
  std::size_t outLength = 0;
  // With a null output this only asks for an upper bound on the size. For a 2048-bit key that is
  // 256 bytes, while the second call reports the true length, such as 32, which the resize below
  // applies.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLength, in, wrapped.size()) != 1) {
    return fail(platform::tls::DrainOpenSSLErrors("decryption error"));
  }
  std::string out(outLength, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength, in,
                       wrapped.size()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(platform::tls::DrainOpenSSLErrors("decryption error"));
  }
  out.resize(outLength);
  // Decryption can succeed on content of the wrong size, so the length is checked before the value
  // can become the master key.
  if (Status length = CheckMasterKeyLength(out); !length.ok()) {
    OPENSSL_cleanse(out.data(), out.size());
    ErrorT err = New(codes::ErrInternalError, "Invalid orvKey", length.error());
    clog::LogFields(clog::mod::kAuth, clog::op::kCrypt, err).Errorf("Invalid orvKey");
    return err;
  }
  return out;
}

Result<std::string> WrapORVKey(EVP_PKEY* publicKey, std::string_view masterKey) {
  // Applies the same check as UnwrapORVKey, so a key that could not be accepted later is refused
  // before it is wrapped.
  if (Status length = CheckMasterKeyLength(masterKey); !length.ok()) {
    return New(codes::ErrInternalError, "Failed to wrap the key", length.error());
  }
  // `publicKey` is only borrowed and stays with the caller. OAEP is randomised, so wrapping the
  // same master key twice gives different bytes.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(publicKey, nullptr), EVP_PKEY_CTX_free);
  ERR_clear_error();
  const auto* in = reinterpret_cast<const unsigned char*>(masterKey.data());
  std::size_t outLength = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &outLength, in, masterKey.size()) != 1) {
    return New(codes::ErrInternalError, "Failed to wrap the key",
               ErrorT::Plain(platform::tls::DrainOpenSSLErrors("RSA-OAEP")));
  }
  std::string out(outLength, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLength, in,
                       masterKey.size()) != 1) {
    return New(codes::ErrInternalError, "Failed to wrap the key",
               ErrorT::Plain(platform::tls::DrainOpenSSLErrors("RSA-OAEP")));
  }
  out.resize(outLength);
  return out;
}

Status WriteKeyPairFiles(const std::string& directory, int bits) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  ERR_clear_error();
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return New(codes::ErrInternalError, "Failed to generate the key pair",
               ErrorT::Plain(platform::tls::DrainOpenSSLErrors("RSA key generation")));
  }
  PKeyPtr key(raw, PKeyDeleter());
  struct Half {
    std::string_view file;
    const char* label;
    bool isPrivate;
  };
  // The public file is written first. If the private half then fails, the public file stays in
  // place.
  for (const Half& half :
       {Half{kPublicFile, "RSA PUBLIC KEY", false}, Half{kPrivateFile, "RSA PRIVATE KEY", true}}) {
    unsigned char* der = nullptr;
    // With a null `der`, OpenSSL allocates the buffer, which is cleared and freed below. For RSA
    // both calls give the PKCS #1 forms that the labels name and ReadKey parses.
    int length = half.isPrivate ? i2d_PrivateKey(key.get(), &der) : i2d_PublicKey(key.get(), &der);
    if (length <= 0) {
      return New(codes::ErrInternalError, "Failed to encode the key pair",
                 ErrorT::Plain(platform::tls::DrainOpenSSLErrors("DER encoding")));
    }
    std::unique_ptr<BIO, BioDeleter> mem(BIO_new(BIO_s_mem()));
    PEM_write_bio(mem.get(), half.label, "", der, length);
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    char* pem = nullptr;
    // `pem` points into memory owned by `mem`, which must live until the write is done.
    long pemLength = BIO_get_mem_data(mem.get(), &pem);
    const std::string path = directory + "/" + std::string(half.file);
    // O_EXCL makes this fail on an existing file: overwriting a private key would leave everything
    // wrapped for it unreadable. The mode is given at creation, so the private file is at no
    // moment open to other users.
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, half.isPrivate ? 0600 : 0644);
    if (fd < 0) {
      return New(codes::ErrConfigWriteFailed, fmt::format("Failed to write {}", path),
                 ErrorT::Plain(std::strerror(errno)));
    }
    // A short write counts as a failure.
    bool written = ::write(fd, pem, static_cast<std::size_t>(pemLength)) == pemLength;
    // The close stands first in the expression so that it runs even after a failed write, and an
    // error reported only on closing still counts.
    written = ::close(fd) == 0 && written;
    if (!written) {
      return New(codes::ErrConfigWriteFailed, fmt::format("Failed to write {}", path),
                 ErrorT::Plain(std::strerror(errno)));
    }
  }
  return Ok();
}

Status InitORVKeys() {
  KeyState& s = State();
  // Set before any work, so that a failed attempt counts as one too.
  s.attempted = true;
  // A master key already in memory is kept, and neither the store nor the key files are read.
  if (HasMasterKey()) return Ok();
  // The private key only serves to unwrap the master key: it is not kept
  // in memory afterwards, whatever the outcome.
  struct DropPrivateKey {
    KeyState& s;
    // Runs on each return below and takes the lock itself, so no return may happen with `s.mu`
    // held. UnwrapORVKey has released it by then.
    ~DropPrivateKey() {
      std::lock_guard lock(s.mu);
      s.privateKey.reset();
    }
  } dropPrivateKey{s};

  auto fail = [](const ErrorT& cause) -> Status {
    ErrorT err = New(codes::ErrInternalError, "Failed to get the orvKey", cause);
    clog::LogFields(clog::mod::kEncrypt, clog::op::kCrypt, err).Errorf("Failed to get the orvKey");
    return err;
  };
  auto wrapped = ObtainWrappedKey();
  // Returns before `passThrough` is touched, so finding no wrapped key leaves it as it was, unlike
  // a failure to unwrap.
  if (!wrapped.ok()) return fail(wrapped.error());
  auto key = UnwrapORVKey(*wrapped);
  OPENSSL_cleanse(wrapped->data(), wrapped->size());
  // A wrapped key was found: from now on secrets are never passed through,
  // whether or not it could be unwrapped.
  s.passThrough = false;
  if (!key.ok()) {
    // Makes the failed state explicit: no master key, and `passThrough` already false.
    SetMasterKey("");
    return fail(key.error());
  }
  // The local bytes are wiped right after this call, so SetMasterKey must not keep a view of them.
  SetMasterKey(*key);
  OPENSSL_cleanse(key->data(), key->size());
  clog::LogFields(clog::mod::kEncrypt, clog::op::kCrypt)
      .Debugf("Initialized ORV keys successfully");
  return Ok();
}

bool InitORVKeysAttempted() { return State().attempted; }
bool PassThrough() { return State().passThrough; }

// Puts the state back to its initial values and empties the master key. The steps do not form one
// atomic change, so no other thread should be using the keys meanwhile.
void ResetKeyStateForTesting() {
  KeyState& s = State();
  {
    std::lock_guard lock(s.mu);
    s.publicKey.reset();
    s.privateKey.reset();
  }
  s.attempted = false;
  s.passThrough = true;
  SetMasterKey("");
}

}  // namespace tessaline::security
