#pragma once
// NullTime: the reader of every time column of the layer.
//
// From a cell: a time value is taken unchanged; a text (the MySQL driver's
// form) is parsed as "2006-01-02 15:04:05" with an optional fraction of up to
// six digits, taken as UTC; NULL leaves Valid false without an error. A text
// that does not parse is an error and leaves Valid false.

#include <string>
#include <string_view>

#include "src/db/value.h"
#include "src/platform/result.h"

namespace tessaline::db {

struct NullTime {
  TimePoint Time{};
  bool Valid = false;

  platform::Status Scan(const Value& v);
  // The time for a record: the value when valid, the zero time otherwise.
  TimePoint OrZero() const { return Valid ? Time : kZeroTime; }
};

// Parses "YYYY-MM-DD hh:mm:ss[.ffffff]" as UTC.
platform::Result<TimePoint> ParseDBTime(std::string_view text);
// "YYYY-MM-DD hh:mm:ss" (UTC), with ".ffffff" when the time has a fraction.
std::string FormatDBTime(TimePoint t);
// RFC 3339 with the zone offset: "2024-03-01T10:00:00Z".
std::string FormatRFC3339(TimePoint t);
// Parses RFC 3339: "YYYY-MM-DDThh:mm:ss[.fffffffff]" followed by "Z" or a
// "+hh:mm" / "-hh:mm" offset; fractions beyond microseconds are cut.
platform::Result<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace tessaline::db
