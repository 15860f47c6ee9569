// The internal account and service endpoints, and the container listing, up
// to the point where they would reach the cloud layer, a store or the
// database: every answer a caller can provoke there, byte for byte, through
// the service's own routes and chains. The handlers are bound to no cloud
// layer, so a request that wrongly got as far as the call would crash the
// test. The paths that reach the stores are covered end to end.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "src/platform/error.h"
#include "src/rest/handlers/account_handlers.h"
#include "src/rest/handlers/container_list_handler.h"
#include "src/rest/http_rest.h"
#include "src/rest/router.h"
#include "src/rest/source_networks.h"
#include "src/security/master_key.h"
#include "tests/unit/rest/test_http.h"
#include "tests/unit/rest/token_maker.h"

namespace tessaline::rest {
namespace {

using testing::Curl;
using testing::ErrorBody;
using testing::HmacToken;
using testing::TestServer;

// SetUp installs this text as the master key and Auth signs tokens with it, so the two must stay
// the same. If they differed, the listing tests would see 401 from the token check instead of the
// handler's own answer.
constexpr std::string_view kKey = "a master key of thirty-two bytes";
constexpr char kValidate[] = "/api/v1/data/cloudaccounts/validate";
constexpr char kValidateName[] = "/api/v2/data/cloudaccounts/validate_cloudstorage_resrc_name";
constexpr char kAnnounce[] = "/api/v1/data/cloudaccounts/add";
constexpr char kGateway[] = "/api/v1/config/dataserver/update";
constexpr char kInitDB[] = "/api/v1/data/initdb";
constexpr char kAlive[] = "/api/v1/data/isalive";
constexpr char kContainers[] = "/api/v1/data/get_container_list";

// Code and generic message go together in pairs. ErrorBody takes the pair plus a detail text, and
// the detail is what tells two failures with the same code apart.
constexpr char kFormat[] = "ErrInvalidInputFormat";
constexpr char kFormatMsg[] = "Input data format is invalid";
constexpr char kInput[] = "ErrInputError";
constexpr char kInputMsg[] = "An error occurred while reading the input request";

class AccountRoutesTest : public ::testing::Test {
 protected:
  // The tests change the members of rest_ first and call this afterwards, so that the routes are
  // built from the changed object. Keep that order when adding a test.
  static Routes AllRoutes(HTTPRest& rest) {
    Routes routes = InternalRoutes(rest);
    for (Route& route : ExternalRoutes(rest)) routes.push_back(std::move(route));
    return routes;
  }
  void SetUp() override { security::SetMasterKey(kKey); }
  // The master key is set through a free function and outlives the fixture, so it is replaced here
  // instead of staying for the next test.
  void TearDown() override { security::SetMasterKey(""); }

  // Returns a whole header line, ready for the header list of Curl. The role is the one claim that
  // varies, so a refusal in the listing test is caused by the role and not by the signature.
  static std::string Auth(const std::string& role) {
    return "Authorization: Bearer " +
           HmacToken({{"type", "uauth"}, {"sub", "admin-1"}, {"roles", role}}, kKey);
  }

  // GoogleTest builds a fresh fixture for each test, so the paths, networks and admissions a test
  // puts into this object do not reach the next one.
  std::shared_ptr<HTTPRest> rest_ = NewHTTPRest(nullptr);
};

TEST_F(AccountRoutesTest, AnswersBeforeTheCloudLayerCall) {
  TestServer server{NewRouter(AllRoutes(*rest_))};
  // The two validations and the announcement answer a missing argument with the same body, so it
  // is built once.
  const std::string noArg = ErrorBody(kInput, kInputMsg, "No argument header in the request");
  struct Case {
    const char* name;
    const char* path;
    // The validations and the announcement take their input from this header, while the gateway
    // update reads the body. A gateway case therefore leaves the header out and fills in the body.
    std::optional<std::string> arg;  // the HLX-Arg header; nullopt: none
    std::string body;
    long status;
    std::string response;
  } cases[] = {
      {"validate without argument", kValidate, std::nullopt, "", 400, noArg},
      {"validate with an empty argument", kValidate, "", "", 400, noArg},
      {"validate argument not JSON", kValidate, "{name:1}", "", 400,
       ErrorBody(kFormat, kFormatMsg,
                 "Error decoding(JSON) validate cloud account request, invalid JSON")},
      {"validate argument with a second value", kValidate, R"({"type":"AWSS3"} {})", "", 400,
       ErrorBody(kFormat, kFormatMsg,
                 "Error decoding(JSON) validate cloud account request, invalid JSON")},
      {"validate type a number", kValidate, R"({"type":1})", "", 400,
       ErrorBody(kFormat, kFormatMsg,
                 "Error decoding(JSON) validate cloud account request, json: cannot unmarshal "
                 "number into field type of type string")},
      {"validate name without argument", kValidateName, std::nullopt, "", 400, noArg},
      {"validate name account id negative", kValidateName, R"({"cloudAccountId":-1})", "", 400,
       ErrorBody(kFormat, kFormatMsg,
                 "Error decoding(JSON) validate cloud storage resource  name request, json: "
                 "cannot unmarshal number into field cloudAccountId of type uint32")},
      {"announce without argument", kAnnounce, std::nullopt, "", 400, noArg},
      {"announce id as a text", kAnnounce, R"({"cloudAccountId":"7"})", "", 400,
       ErrorBody(kFormat, kFormatMsg,
                 "Error decoding(JSON) add/modify cloud account request, json: cannot "
                 "unmarshal string into field cloudAccountId of type uint32")},
      {"announce isAdd as a number", kAnnounce, R"({"isAdd":1,"cloudAccountId":7})", "", 400,
       ErrorBody(kFormat, kFormatMsg,
                 "Error decoding(JSON) add/modify cloud account request, json: cannot "
                 "unmarshal number into field isAdd of type bool")},
      {"gateway with an empty body", kGateway, std::nullopt, "", 400,
       ErrorBody(kFormat, kFormatMsg,
                 "Error decoding(JSON) UpdateDataServerGatewayRequest, "
                 "unexpected end of JSON input")},
      {"gateway uri a number", kGateway, std::nullopt, R"({"gatewayuri":5})", 400,
       ErrorBody(kFormat, kFormatMsg,
                 "Error decoding(JSON) UpdateDataServerGatewayRequest, json: cannot unmarshal "
                 "number into field gatewayuri of type string")},
      {"alive with an empty body", kAlive, std::nullopt, "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers;
    if (c.arg) headers.push_back("HLX-Arg: " + *c.arg);
    auto res = Curl("POST", server.URL(c.path), c.body, headers);
    // A failed transfer has no meaningful status or body, so the test stops here instead of
    // reporting misleading differences below.
    ASSERT_EQ(res.error, "");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.response);
  }
}

TEST_F(AccountRoutesTest, DatabaseReopening) {
  struct Case {
    const char* name;
    // Stands in for the real reopening, so no database is contacted. The text of a returned error
    // must appear in the answer behind a fixed prefix: "Access denied for user" becomes "Error
    // initializing the database, Access denied for user".
    std::function<platform::Status()> reopen;
    long status;
    std::string response;
  } cases[] = {
      {"opened again", [] { return platform::Ok(); }, 200, ""},
      {"refused",
       [] { return platform::Status(platform::ErrorT::Plain("Access denied for user")); }, 500,
       ErrorBody("ErrInitDBFailed", "An error occurred during initialization of database",
                 "Error initializing the database, Access denied for user")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the routes are built. The server of the previous round was destroyed at the end
    // of its loop body, so nothing is serving requests while the function is replaced.
    rest_->InitializeDBConnection.reopen = c.reopen;
    TestServer server{NewRouter(AllRoutes(*rest_))};
    auto res = Curl("POST", server.URL(kInitDB));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.response);
  }
}

// A gateway address reaches the restart script as one argument and lands in
// the configuration file as written; a URI with shell syntax is refused with
// ErrConfigWriteFailed before the script runs, and the file stays as it was.
TEST_F(AccountRoutesTest, GatewayUriReachesTheScriptOnlyInItsPlainForm) {
  const std::string dir = ::testing::TempDir() + "/gateway-" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  const std::string script = dir + "/restart.sh";
  // The script writes its arguments to this file. The file thus serves two checks: its content
  // shows how the arguments were split, and its absence shows that the script did not run.
  const std::string args = dir + "/args";
  {
    // The inner block closes the stream, so the script is completely written before anything can
    // run it.
    std::ofstream out(script);
    // The quoted "$@" keeps each argument whole, and printf puts each on a line of its own. An
    // argument split at a space would show up as an additional line.
    out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << args << "\n";
  }
  // A file created through ofstream has no execute permission, so it is added here.
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // Starting content for every case. The gateway line is the one an accepted request replaces; the
  // LOCAL_ADDR value must survive, and it is also expected, behind "data-", as the script's second
  // argument.
  const std::string before = "SCALE_GATEWAY_SERVER=old\nLOCAL_ADDR=10.0.0.5\n";
  // Returns the file byte for byte, line ends included. A file that cannot be opened gives an
  // empty string, so the comparison fails instead of the test crashing.
  auto readAll = [](const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Directs the handler to the folder of this test, so neither a real configuration nor a real
  // restart script is involved. It has to happen before the routes are built.
  rest_->UpdateDataServerGateway.paths = cal::GatewayPaths{dir + "/config", script, {}};
  TestServer server{NewRouter(AllRoutes(*rest_))};
  // One address is accepted and two are refused by different checks. The first refused one has no
  // scheme at all; the second has a valid scheme but shell syntax in the host, so it gets past the
  // scheme check and fails at the host.
  struct Case {
    std::string uri;
    long status;
    std::string response;
  } cases[] = {
      {"https://gw.example:443/edge", 200, ""},
      {"gw.example:443;touch " + dir + "/pwned $(id) `id`", 500,
       ErrorBody("ErrConfigWriteFailed",
                 "An error occured while writing the configuration into config store",
                 "Error processing gateway info, ErrInputError: Invalid gateway URI, the gateway "
                 "URI: the scheme is not http:// or https://")},
      {"http://x$(touch${IFS}" + dir + "/pwned)y:1", 500,
       ErrorBody("ErrConfigWriteFailed",
                 "An error occured while writing the configuration into config store",
                 "Error processing gateway info, ErrInputError: Invalid gateway URI, the gateway "
                 "URI: the host is not a host name or an IP address")},
  };
  // Each round starts from the original configuration and without an arguments file, so no result
  // can be left over from the round before. In the first round there is nothing to unlink, and
  // that failure is ignored on purpose.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    { std::ofstream(dir + "/config") << before; }
    ::unlink(args.c_str());
    nlohmann::json body = {{"gatewayuri", c.uri}};
    // The handler decodes the first JSON value and leaves the rest unread: the accepted case still
    // gets 200 with this text behind its body.
    auto res = Curl("POST", server.URL(kGateway), body.dump() + " trailing text is not read");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.response);
    // access returns 0 for an existing file. The two refused addresses carry a touch command for
    // this name, so the file would appear if a shell ever interpreted them.
    EXPECT_NE(::access((dir + "/pwned").c_str(), F_OK), 0);
    if (c.status != 200) {
      EXPECT_NE(::access(args.c_str(), F_OK), 0) << "the script ran";
      EXPECT_EQ(readAll(dir + "/config"), before);
      continue;
    }
    // Exactly two lines mean exactly two arguments: the address unchanged, then the name made with
    // the local address.
    EXPECT_EQ(readAll(args), c.uri + "\ndata-10.0.0.5\n");
    // The old gateway value is replaced in its line, and the line after it keeps its content and
    // place.
    EXPECT_EQ(readAll(dir + "/config"),
              "SCALE_GATEWAY_SERVER=" + c.uri + "\nLOCAL_ADDR=10.0.0.5\n");
  }
  // Each run writes a folder of its own (by pid); it goes with the test.
  std::filesystem::remove_all(dir);
}

TEST_F(AccountRoutesTest, InternalRoutesRefusePublicSources) {
  auto only = SourceNetworks::Parse("10.0.0.0/8");
  ASSERT_TRUE(only.ok());
  // The test client connects over loopback, which lies outside the one permitted range, so the
  // source check must refuse it. The networks are installed before the routes are built.
  rest_->internalNetworks = std::make_shared<const SourceNetworks>(*only);
  TestServer server{NewRouter(AllRoutes(*rest_))};
  // The last path answers 200 to an empty body when the source is permitted, so a 401 here shows
  // that the check runs ahead of the handler. The container listing is absent because it is
  // guarded by a token check instead.
  for (const char* path : {kValidate, kValidateName, kAnnounce, kGateway, kInitDB, kAlive}) {
    SCOPED_TRACE(path);
    auto res = Curl("POST", server.URL(path), "", {"HLX-Arg: {}"});
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body,
              ErrorBody("ErrAccessDenied", "Access denied", "Source address not allowed"));
  }
}

TEST(SourceNetworksTest, ParsesAndMatches) {
  // Blanks around the entries are accepted. An address without a prefix length stands for that
  // single host, which is why its neighbour, one higher, is refused below.
  auto nets = SourceNetworks::Parse(" 10.0.0.0/8 ,172.16.0.0/12, 192.168.1.7, ::1/128, fc00::/7");
  ASSERT_TRUE(nets.ok()) << nets.error().Error();
  // Remotes have the form address:port, with IPv6 in brackets; text without an address matches
  // nothing. The cases sit at the range edges: the /12 covers second octets 16 to 31, so 31 is in
  // and 32 is out. The /7 fixes seven bits and so takes in both fc and fd, but not fe80. An IPv4
  // address mapped into IPv6 is matched against the IPv4 ranges.
  struct Case {
    const char* remote;
    bool allowed;
  } cases[] = {
      {"10.255.1.2:5000", true},
      {"11.0.0.1:5000", false},
      {"172.31.255.255:1", true},
      {"172.32.0.1:1", false},
      {"192.168.1.7:80", true},
      {"192.168.1.8:80", false},
      {"[::1]:8080", true},
      {"[::2]:8080", false},
      {"[fd12:3456::1]:443", true},
      {"[fe80::1]:443", false},
      {"[::ffff:10.1.1.1]:9", true},
      {"8.8.8.8:53", false},
      {"unknown", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(nets->Allows(c.remote), c.allowed) << c.remote;

  // One bad entry fails the parse. A list of blanks counts as empty, the prefix may not exceed 32
  // bits for IPv4 or 128 for IPv6, it must be a plain number, and host names are not resolved.
  for (const char* bad : {"", " , ", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x",
                          "example.com/8", "10.0.0.0/-1"}) {
    EXPECT_FALSE(SourceNetworks::Parse(bad).ok()) << bad;
  }
  // The defaults keep every internal caller and refuse public ones.
  auto defaults = DefaultInternalNetworks();
  for (const char* in :
       {"127.0.0.1:1", "10.1.2.3:1", "172.20.0.1:1", "192.168.0.1:1", "[::1]:1", "[fd00::5]:1"}) {
    EXPECT_TRUE(defaults->Allows(in)) << in;
  }
  // The last one lies in the shared range for carrier-grade NAT. It is not public in the strict
  // sense, yet it is not among the defaults either.
  for (const char* out : {"203.0.113.5:1", "[2001:db8::1]:1", "100.64.0.1:1"}) {
    EXPECT_FALSE(defaults->Allows(out)) << out;
  }
}

TEST_F(AccountRoutesTest, ContainerListingBeforeTheStore) {
  TestServer server{NewRouter(AllRoutes(*rest_))};
  struct Case {
    const char* name;
    std::string role;
    std::string body;
    long status;
    // The message repeats the received body, so its quotes appear escaped within the JSON answer.
    // The raw literal holds those backslashes as they are sent. An empty text means that the body
    // is not compared.
    std::string response;
  } cases[] = {
      {"body not JSON", "readadmin", "{id:7", 400,
       ErrorBody(kFormat, kFormatMsg,
                 "Error decoding container list request, data: {id:7, invalid JSON")},
      {"id as a text", "executeadmin", R"({"id":"7"})", 400,
       ErrorBody(kFormat, kFormatMsg,
                 R"(Error decoding container list request, data: {\"id\":\"7\"}, json: cannot )"
                 "unmarshal string into field id of type uint32")},
      {"role below readadmin", "server", R"({"id":7})", 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Curl("POST", server.URL(kContainers), c.body, {Auth(c.role)});
    EXPECT_EQ(res.status, c.status);
    if (!c.response.empty()) {
      EXPECT_EQ(res.body, c.response);
    }
  }
}

// The validations and the container listing share one admission, taken
// after the source check (internal routes) or the token check (the
// listing), before the handler runs; the chunk path's is not touched.
TEST_F(AccountRoutesTest, ValidationAdmissionIsFullOrFree) {
  // With a limit of 1, a single held place is enough to make every further request fail. The name
  // given here returns in the refusal text, followed by the limit.
  auto admission = std::make_shared<Admission>(1, std::string(kValidationsWhat));
  rest_->validationAdmission = admission;
  // Loopback is permitted explicitly, so the requests pass the source check and the 503 can come
  // from the admission.
  auto only = SourceNetworks::Parse("127.0.0.0/8");
  ASSERT_TRUE(only.ok());
  rest_->internalNetworks = std::make_shared<const SourceNetworks>(*only);
  TestServer server{NewRouter(AllRoutes(*rest_))};
  // The test takes the place itself, so it needs no slow request running in parallel and has no
  // timing to get right.
  ASSERT_TRUE(admission->TryEnter());  // a validation in progress

  const std::string busy =
      ErrorBody("ErrServiceBusy", "The service is busy, try again later",
                "Too many validations and container listings in progress (limit 1)");
  for (const auto& [path, headers] : std::vector<std::pair<const char*, std::vector<std::string>>>{
           {kValidate, {"HLX-Arg: {\"type\":\"AWSS3\"}"}},
           {kValidateName, {"HLX-Arg: {\"cloudAccountId\":7}"}},
           {kContainers, {Auth("readadmin")}}}) {
    SCOPED_TRACE(path);
    // The conversion to std::string makes this a comparison of the text; two plain char pointers
    // would be compared by address.
    auto res = Curl("POST", server.URL(path), path == std::string(kContainers) ? R"({"id":7})" : "",
                    headers);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.Header("Retry-After"), "1");
    EXPECT_EQ(res.body, busy);
  }
  // One refusal for each of the three paths. The other counter staying at 0 shows that the chunk
  // routes have an admission of their own.
  EXPECT_EQ(admission->Refused(), 3u);
  EXPECT_EQ(rest_->chunkAdmission->Refused(), 0u);
  // A listing without a token is refused by the token check: it takes no
  // place and is not counted.
  EXPECT_EQ(Curl("POST", server.URL(kContainers), R"({"id":7})").status, 401);
  EXPECT_EQ(admission->Refused(), 3u);

  // Once the place is free, requests reach their handlers again (which
  // answer these before any store), and leave the place free.
  admission->Leave();
  // These inputs are rejected by the handlers, so a 400 proves that the request was admitted. They
  // run one after another against a limit of 1: if one failed to give its place back, the next
  // would get 503.
  EXPECT_EQ(Curl("POST", server.URL(kValidate)).status, 400);
  EXPECT_EQ(Curl("POST", server.URL(kValidateName)).status, 400);
  EXPECT_EQ(Curl("POST", server.URL(kContainers), "{id:7", {Auth("readadmin")}).status, 400);
  EXPECT_EQ(admission->InUse(), 0u);
  EXPECT_EQ(admission->Refused(), 3u);
}

// An empty list is written as null, not as []. The order of the input is kept, so "b-2" stays
// ahead of "a-1", and a line end closes the body.
TEST(ContainerListBodyTest, ArrayInStoreOrderOrNull) {
  EXPECT_EQ(ContainerListBody({}), "null\n");
  EXPECT_EQ(ContainerListBody({"b-2", "a-1"}),
            R"([{"storageresourcename":"b-2"},{"storageresourcename":"a-1"}])"
            "\n");
}

// Names are the store's: written as every JSON of the service is, inert in
// HTML and in a script, with bytes that are not UTF-8 replaced.
TEST(ContainerListBodyTest, NamesAreEscapedAsEveryJsonOfTheService) {
  struct Case {
    std::string name;
    std::string written;
  };
  // The second name holds U+2028 and U+2029 as UTF-8 bytes; scripts may treat them as line ends,
  // so they are escaped. The literal with the stray byte is split because the b of "byte" is a hex
  // digit and would otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      {"<script>&", R"(\u003cscript\u003e\u0026)"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"(line\u2028para\u2029)"},
      {"quote\"back\\slash\n", R"(quote\"back\\slash\n)"},
      {"bad\xff"
       "byte",
       R"(bad\ufffdbyte)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(ContainerListBody({c.name}), "[{\"storageresourcename\":\"" + c.written + "\"}]\n");
  }
}

}  // namespace
}  // namespace tessaline::rest
