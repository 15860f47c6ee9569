/*
 * Fixes what callers see of an error: the HTTP status and message looked up by code, the text an
 * ErrorT builds from its message and causes, and the record filled for REST replies. The two
 * lookup tests work from code strings alone, while the later ones build errors with New,
 * ErrorT::Plain or the constructor and read them back. Texts are compared whole, so a changed
 * separator or word fails here. The last test covers Result and Status, which carry such an error
 * in place of success.
 */
#include "src/platform/error.h"

#include <gtest/gtest.h>

#include "src/platform/error_codes.h"
#include "src/platform/result.h"

namespace tessaline::platform {
namespace {

// A code without a status of its own gives 500, and the match is exact in letter case:
// ErrDBAccessFailed gives 429 but ErrDbAccessFailed gives 500.
TEST(ErrorCodeTest, HttpStatusOfCodes) {
  struct Case {
    std::string_view code;
    int status;
  };
  const Case cases[] = {
      {"ErrAccessDenied", 401},          {"ErrTokenInvalidOrExpired", 401},
      {"ErrInvalidDN", 403},             {"ErrInvalidUser", 403},
      {"ErrInputError", 400},            {"ErrInvalidInput", 400},
      {"ErrInvalidInputFormat", 400},    {"ErrInvalidRoleType", 400},
      {"ErrMarshallingFailed", 400},     {"ErrUnmarshallingFailed", 400},
      {"ErrDBAccessFailed", 429},        {"ErrDBUpdateFailed", 429},
      {"ErrS3ConnectionFailed", 429},    {"ErrObjectCorrupted", 503},
      // In the message table but not in the status table.
      {"ErrInternalError", 500},         {"ErrTokenExpired", 500},
      {"ErrUnknown", 500},               {"ErrDBCorrupted", 500},
      {"ErrServiceBusy", 503},
      // Unknown codes, and a letter-case variant of a listed one.
      {"ErrNoSuchCode", 500},            {"errinputerror", 500},
      {"ErrDbAccessFailed", 500},        {"", 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorCodeT(c.code).GetHTTPError(), c.status) << c.code;
  }
}

// The count notices entries added or lost outside the sampled rows below, so it has to change
// together with the table.
TEST(ErrorMessageTableTest, HoldsTheFixedEntries) {
  // The shared table's 106 entries and our ErrServiceBusy.
  EXPECT_EQ(ErrorMessageCount(), 107u);
  struct Case {
    std::string_view code;
    const char* message;  // nullptr: no entry
  };
  const Case cases[] = {
      {"ErrAccessDenied", "Access denied"},
      {"ErrUnknown", "An unknown error occurred"},
      {"ErrUndefined", "An unknown error occurred"},
      {"ErrConfigWriteFailed", "An error occured while writing the configuration into config store"},
      {"ErrClAccountInUse",
       "Unable to perform the operation because the cloud account is already in use."},
      {"ErrReloginRequired",
       "Unable to find valid LDAP connection for the admin, relogin required."},
      {"ErrDashAgentFailedToFetchHealth", "Error while fetching service health"},
      {"ErrUnsupportedAgentCapability", "Failed"},
      {"ErrServiceBusy", "The service is busy, try again later"},
      // Raised by this service without an entry.
      {"ErrTokenInvalidOrExpired", nullptr},
      {"ErrObjectCorrupted", nullptr},
      {"ErrInvalidCloudStorageResrcName", nullptr},
      {"ErrCodeProviderConnectionFailed", nullptr},
      {"ErrDBDeleteFailed", nullptr},
      {"ErrInitFailed", nullptr},
      {"ErrCreateFailed", nullptr},
      {"ErrS3ConnectionFailed", nullptr},
      {"erraccessdenied", nullptr},
  };
  for (const auto& c : cases) {
    const std::string* got = LookupErrorMessage(c.code);
    // A code without an entry gives a null pointer, not a default text. The default "Unknown
    // internal error occurred" first appears in PopulateRestError, as the ErrObjectCorrupted row
    // of the next test shows.
    if (c.message == nullptr) {
      EXPECT_EQ(got, nullptr) << c.code;
    } else {
      // Stops the test on null, because the next line dereferences the pointer.
      ASSERT_NE(got, nullptr) << c.code;
      EXPECT_EQ(*got, c.message) << c.code;
    }
  }
}

// Cause texts are run together first, and the result follows the message after a comma and blank
// only if it is not empty: causes a and b give "m, ab", a single empty cause gives plain "m".
// Detail is that same text without the leading code.
TEST(ErrorTest, TextAndRestRecordFromMessageAndCauses) {
  struct Case {
    const char* name;
    ErrorT err;
    std::string text;
    RestErrorT rest;
  };
  const Case cases[] = {
      {"no cause", New(codes::ErrInputError, "Invalid run id in the request"),
       "ErrInputError: Invalid run id in the request",
       {"ErrInputError", "An error occurred while reading the input request",
        "Invalid run id in the request"}},
      {"one cause", New(codes::ErrDBAccessFailed, "query failed", ErrorT::Plain("EOF")),
       "ErrDBAccessFailed: query failed, EOF",
       {"ErrDBAccessFailed", "An unknown error occurred while accessing the database",
        "query failed, EOF"}},
      {"two causes joined with nothing between",
       ErrorT(codes::ErrUnknown, "m", {ErrorT::Plain("a"), ErrorT::Plain("b")}),
       "ErrUnknown: m, ab",
       {"ErrUnknown", "An unknown error occurred", "m, ab"}},
      {"empty cause text gives the short form",
       New(codes::ErrInternalError, "m", ErrorT::Plain("")), "ErrInternalError: m",
       {"ErrInternalError", "An internal error occurred", "m"}},
      {"coded cause contributes its whole text",
       New(codes::ErrObjectCorrupted, "bad chunk", New(codes::ErrInvalidInput, "inner")),
       "ErrObjectCorrupted: bad chunk, ErrInvalidInput: inner",
       {"ErrObjectCorrupted", "Unknown internal error occurred",
        "bad chunk, ErrInvalidInput: inner"}},
      {"case variant of a code is unknown", New("errinputerror", "x"), "errinputerror: x",
       {"errinputerror", "Unknown internal error occurred", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Error(), c.text);
    EXPECT_EQ(c.err.String(), c.text);
    // Starts from stale texts so that a field PopulateRestError failed to overwrite would show up.
    RestErrorT rest{"stale", "stale", "stale"};
    c.err.PopulateRestError(rest);
    EXPECT_EQ(rest.Code, c.rest.Code);
    EXPECT_EQ(rest.Message, c.rest.Message);
    EXPECT_EQ(rest.Detail, c.rest.Detail);
  }
}

// The formatted text goes in front of the old message, not behind it: "{}" with 5 turns M into "5
// <-> M". Code and causes carry over, and the original stays as it was.
TEST(ErrorTest, AppendMessageReturnsChangedCopy) {
  const ErrorT original = New(codes::ErrDBUpdateFailed, "M", ErrorT::Plain("EOF"));
  const ErrorT appended = original.AppendMessage("{}", 5);
  EXPECT_EQ(appended.Message(), "5 <-> M");
  EXPECT_EQ(appended.Code(), original.Code());
  EXPECT_EQ(appended.Error(), "ErrDBUpdateFailed: 5 <-> M, EOF");
  EXPECT_EQ(original.Message(), "M");
  EXPECT_EQ(original.Error(), "ErrDBUpdateFailed: M, EOF");
}

TEST(ResultTest, CarriesValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad(New(codes::ErrNoSuchEntry, "no row"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(codes::ErrNoSuchEntry));
  // One extra letter must be enough to fail, so a match on the prefix alone would not do.
  EXPECT_FALSE(bad.error().Is("ErrNoSuchEntryX"));
  Status s = New(codes::ErrUnknown, "x");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(Ok().ok());
}

}  // namespace
}  // namespace tessaline::platform
