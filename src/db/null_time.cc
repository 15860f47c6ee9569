/*
 * Converts time values to and from text, in UTC and with microsecond precision. The parsers read
 * fixed character positions through one shared digit reader. The RFC 3339 functions build on the
 * plain database form: they swap the separator at index 10, and the parser also strips the zone
 * and subtracts its offset. Scan fills a time from a cell, sending text through the same
 * database-form parser.
 */
#include "src/db/null_time.h"

#include <fmt/format.h>

#include <cctype>

namespace tessaline::db {
namespace {

// Returned by Scan for a cell that is neither null, a time nor text, such as an integer.
constexpr std::string_view kUnsupported = "Unsupported datatime format from DB";

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    // The cast matters because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    if (std::isdigit(static_cast<unsigned char>(s[i])) == 0) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

platform::Result<TimePoint> ParseDBTime(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] {
    return platform::ErrorT::Plain(
        fmt::format("parsing time \"{}\" as \"2006-01-02 15:04:05.999999\": cannot parse", s));
  };
  int y, mo, d, h, mi, sec;
  // The size test stands before the first direct index, so s[4] to s[16] exist when they are read.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != ' ' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  long micros = 0;
  if (s.size() > 19) {
    std::size_t digits = s.size() - 20;
    if (s[19] != '.' || digits < 1 || digits > 6) return bad();
    int frac = 0;
    if (!Digits(s, 20, digits, frac)) return bad();
    micros = frac;
    // Scales the fraction to microseconds: ".5" reads as 5 and is multiplied five times to 500000.
    for (std::size_t i = digits; i < 6; ++i) micros *= 10;
  }
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Rejects dates not in the calendar, such as February 30 or a zero month, and also second 60.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  return TimePoint{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros};
}

std::string FormatDBTime(TimePoint t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> hms{t - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (hms.subseconds().count() != 0) out += fmt::format(".{:06}", hms.subseconds().count());
  return out;
}

std::string FormatRFC3339(TimePoint t) {
  std::string s = FormatDBTime(t);
  // Index 10 is the space after a ten-character date, which holds for four-character years.
  s[10] = 'T';
  return s + "Z";
}

namespace {

// The zone of an RFC 3339 text at `at`: "Z" or "+hh:mm" / "-hh:mm", to the
// end of the text.
bool ZoneOffset(std::string_view s, std::size_t at, std::chrono::minutes& offset) {
  std::string_view zone = s.substr(at);
  if (zone == "Z" || zone == "z") {
    offset = std::chrono::minutes{0};
    return true;
  }
  int h = 0, m = 0;
  if (zone.size() != 6 || zone[3] != ':' || !Digits(zone, 1, 2, h) || !Digits(zone, 4, 2, m) ||
      h > 23 || m > 59) {
    return false;
  }
  offset = std::chrono::minutes{h * 60 + m};
  // "+05:30" gives 330 minutes and "-05:30" gives -330. The caller has already ensured that the
  // first character is a sign or a Z.
  if (zone[0] == '-') offset = -offset;
  return true;
}

}  // namespace

platform::Result<TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return platform::ErrorT::Plain(
        fmt::format("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", s));
  };
  // The search starts after the seconds, so the hyphens of the date are not taken for a zone sign.
  std::size_t zone = s.size() < 19 ? std::string_view::npos : s.find_first_of("Zz+-", 19);
  std::chrono::minutes offset{0};
  if (zone == std::string_view::npos || s[10] != 'T' || !ZoneOffset(s, zone, offset)) return bad();
  std::string local(s.substr(0, zone));
  local[10] = ' ';
  // Up to nine fraction digits are allowed; the layer keeps microseconds.
  constexpr std::size_t kMicrosEnd = 26;
  // 26 is 19 characters, the dot and six digits. With nine digits the last three are checked and
  // cut; longer fractions stay whole and are refused by ParseDBTime.
  if (local.size() > kMicrosEnd && local.size() <= kMicrosEnd + 3) {
    int rest = 0;
    if (!Digits(local, kMicrosEnd, local.size() - kMicrosEnd, rest)) return bad();
    local.resize(kMicrosEnd);
  }
  auto t = ParseDBTime(local);
  // The error is built anew so that it quotes the caller's text, not the rewritten copy.
  if (!t.ok()) return bad();
  // Local time minus offset is UTC: 10:00 at +05:30 becomes 04:30.
  return *t - offset;
}

platform::Status NullTime::Scan(const Value& v) {
  // Cleared first, so that null and every error path leave it false; Time then keeps its earlier
  // value.
  Valid = false;
  if (IsNull(v)) return platform::Ok();
  if (const auto* tp = std::get_if<TimePoint>(&v)) {
    Time = *tp;
    Valid = true;
    return platform::Ok();
  }
  if (const auto* text = std::get_if<std::string>(&v)) {
    auto parsed = ParseDBTime(*text);
    if (!parsed.ok()) return parsed.error();
    Time = *parsed;
    Valid = true;
    return platform::Ok();
  }
  return platform::ErrorT::Plain(std::string(kUnsupported));
}

}  // namespace tessaline::db
