/*
 * Turns the small value records of the database layer into text and back: UUIDs to and from hex,
 * the encryption policy to and from JSON, and records into brace-wrapped log text. Parsing reports
 * bad input through a Result, and the nil-returning variant builds on it by swapping a failure for
 * the zero UUID. New random ids take their bytes from a per-thread buffer, so they need no lock,
 * and then get their version bits set. The policy decoder starts from a default record and
 * overwrites just the fields its JSON names.
 */
#include "src/db/records.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "src/db/null_time.h"
#include "src/platform/strings.h"

namespace tessaline::db {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = platform::LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string TimeText(TimePoint t) { return FormatDBTime(t) + " +0000 UTC"; }

}  // namespace

platform::Result<UUID> UUID::Parse(std::string_view text) {
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Rejects both a missing dash at 8, 13, 18 or 23 and a dash anywhere else, so exactly 32
      // characters reach `hex` and the pair loop below stays in bounds.
      if (dash != (text[i] == '-')) {
        return platform::ErrorT::Plain("invalid UUID format");
      }
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return platform::ErrorT::Plain(fmt::format("invalid UUID length: {}", text.size()));
  }
  UUID u;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = HexDigit(hex[2 * i]);
    int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return platform::ErrorT::Plain("invalid UUID format");
    // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
    u.bytes_[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return u;
}

UUID UUID::ParseOrNil(std::string_view text) {
  auto u = Parse(text);
  return u.ok() ? *u : UUID();
}

namespace {

// Random bytes for new ids, drawn from OpenSSL's generator a batch at a time
// per thread: each draw has a fixed cost several times that of 16 bytes. A
// forked child draws its own batch, so that it never repeats its parent's.
class RandomBatch {
 public:
  void Take(std::uint8_t* out, std::size_t n) {
    const pid_t pid = ::getpid();
    // left_ starts at 0, so the first call on a thread draws a batch too. `n` must not exceed the
    // 512 bytes of a batch; at 16 bytes per id one batch serves 32 ids.
    if (left_ < n || pid != pid_) {
      // A failed draw ends the process, since ids made from unfilled bytes would repeat.
      if (RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) != 1) std::abort();
      left_ = bytes_.size();
      pid_ = pid;
    }
    // The unused bytes sit at the end of the array: with 496 left, the next ones start at 512 -
    // 496 = 16.
    std::uint8_t* from = bytes_.data() + (bytes_.size() - left_);
    std::memcpy(out, from, n);
    // Bytes handed out are not kept.
    std::memset(from, 0, n);
    left_ -= n;
  }

 private:
  std::array<std::uint8_t, 512> bytes_{};
  std::size_t left_ = 0;
  pid_t pid_ = 0;
};

}  // namespace

UUID UUID::Random() {
  UUID u;
  thread_local RandomBatch batch;
  batch.Take(u.bytes_.data(), u.bytes_.size());
  // Sets the version nibble to 4 here and the top two bits of byte 8 to binary 10 below: 0xff
  // becomes 0x4f and 0xbf. The other 122 bits stay random.
  u.bytes_[6] = static_cast<std::uint8_t>((u.bytes_[6] & 0x0f) | 0x40);
  u.bytes_[8] = static_cast<std::uint8_t>((u.bytes_[8] & 0x3f) | 0x80);
  return u;
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 lands at text positions 8, 13, 18 and 23, where Parse
    // expects it.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0f];
  }
  return out;
}

bool UUID::IsNil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

std::string EncodeCryptPolicy(const CryptPolicy& p) {
  return fmt::format(
      R"({{"encMgmtType":{},"version":{},"encryptKeySize":{},"encryptPoolSize":{}}})",
      p.EncMgmtType, p.Version, p.EncKeySize, p.Poolsize);
}

platform::Result<CryptPolicy> DecodeCryptPolicy(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return platform::ErrorT::Plain("invalid character in policy JSON");
  if (!doc.is_object()) {
    return platform::ErrorT::Plain("cannot unmarshal policy JSON that is not an object");
  }
  CryptPolicy p;
  // Reads one unsigned field of at most `max`.
  auto field = [&](const nlohmann::json& v, std::string_view key, std::uint64_t max,
                   std::uint64_t& out) -> platform::Status {
    if (v.is_null()) return platform::Ok();  // null leaves the field as it is
    // Only a non-negative integer literal counts as unsigned, so -1, 2.0 and "2" fail, as does
    // 70000 for a 16-bit field.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
      return platform::ErrorT::Plain(
          fmt::format("json: cannot unmarshal {} into field {} of the policy", v.dump(), key));
    }
    out = v.get<std::uint64_t>();
    return platform::Ok();
  };
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // nlohmann keeps object keys in byte order, so when both "Version" and "version" are present
    // the lower-case one is read last and wins.
    std::string key = platform::ToLower(it.key());
    std::uint64_t value = 0;
    platform::Status s = platform::Ok();
    if (key == "encmgmttype") {
      // `value` starts as the field's present content, so a JSON null writes the same number back.
      value = p.EncMgmtType;
      s = field(it.value(), "encMgmtType", std::numeric_limits<std::uint8_t>::max(), value);
      p.EncMgmtType = static_cast<std::uint8_t>(value);
    } else if (key == "version") {
      value = p.Version;
      s = field(it.value(), "version", std::numeric_limits<std::uint16_t>::max(), value);
      p.Version = static_cast<std::uint16_t>(value);
    } else if (key == "encryptkeysize") {
      value = p.EncKeySize;
      s = field(it.value(), "encryptKeySize", std::numeric_limits<std::uint16_t>::max(), value);
      p.EncKeySize = static_cast<std::uint16_t>(value);
    } else if (key == "encryptpoolsize") {
      value = p.Poolsize;
      s = field(it.value(), "encryptPoolSize", std::numeric_limits<std::uint16_t>::max(), value);
      p.Poolsize = static_cast<std::uint16_t>(value);
    }
    if (!s.ok()) return s.error();
  }
  return p;
}

std::string RecordText(const DbTierView& v) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {}}}", v.ID, v.AgentName,
                     v.PrimaryVolume, v.SecondaryVolume, v.TargetName, v.CloudStorageResrcName,
                     v.Region, v.Encryption, v.Active, v.PolicyName, v.IsRecall, v.Schedule,
                     v.ShadowVol);
}

std::string RecordText(const ModifyTierRequestT& r) {
  return fmt::format(
      "{{{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}}}",
      r.SecondaryVolume, r.SecondaryVolumeChangeRequired, r.CloudAccountID,
      r.CloudAccountChangeRequired, r.CloudStorageResrcName, r.CloudStorageResrcNameChangeRequired,
      r.Region, r.RegionNameChangeRequired, r.Encryption, r.EncryptionChangeRequired, r.Active,
      r.ActiveChangeRequired, r.PolicyID, r.PolicyChangeRequired, r.IsRecall,
      r.IsRecallChangeRequired, r.Schedule, r.ScheduleChangeRequired, TimeText(r.NextRun),
      r.NextRunChangeRequired, TimeText(r.NextStopRun), r.NextStopRunChangeRequired, r.ShadowVolume,
      r.ShadowVolumeChangeRequired, r.Epoch, r.EpochChangeRequired);
}

std::string RecordText(const CryptPolicy& p) {
  return fmt::format("{{{} {} {} {}}}", p.EncMgmtType, p.Version, p.EncKeySize, p.Poolsize);
}

}  // namespace tessaline::db
