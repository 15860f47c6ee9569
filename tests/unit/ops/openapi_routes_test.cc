// docs/openapi.yaml against the routes the service registers: every route
// is described under its method, path and name (operationId), every
// described operation is a registered route, every operation states its
// security (none only on internal routes), and every reference in the
// document names a component it defines. The document is read line by line
// (two-space indentation, as written), not by a YAML library; whether it is
// valid OpenAPI 3.0.3 is the validator's test (ops.openapi_validator).

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "src/rest/http_rest.h"

namespace tessaline::rest {
namespace {

struct Described {
  std::string method;  // upper case
  std::string path;
  std::string operationId;
  // "" when the operation has no security key, "[]" when it declares none,
  // "schemes" when it lists requirements.
  std::string security;
};

// A file that cannot be opened yields an empty string, not an error, which is why both tests
// assert that the text is not empty before using it.
std::string ReadDocument() {
  std::ifstream in(std::string(TESSALINE_SOURCE_DIR) + "/docs/openapi.yaml");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The operations of the top-level "paths" section.
std::vector<Described> DescribedOperations(const std::string& document) {
  static const std::regex kPath(R"(^  (/\S*):\s*$)");
  static const std::regex kMethod(R"(^    (get|put|post|delete|options|head|patch|trace):\s*$)");
  static const std::regex kOperationId(R"(^      operationId:\s*(\S+)\s*$)");
  static const std::regex kSecurity(R"(^      security:\s*(\[\])?\s*$)");
  std::vector<Described> out;
  std::istringstream lines(document);
  std::string line, path;
  bool inPaths = false;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ' && line[0] != '#') {
      inPaths = line.rfind("paths:", 0) == 0;
      continue;
    }
    if (!inPaths) continue;
    if (std::regex_match(line, m, kPath)) {
      path = m[1];
    } else if (std::regex_match(line, m, kMethod)) {
      std::string method = m[1];
      for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.push_back({method, path, "", ""});
    } else if (std::regex_match(line, m, kOperationId) && !out.empty()) {
      out.back().operationId = m[1];
    } else if (std::regex_match(line, m, kSecurity) && !out.empty()) {
      out.back().security = m[1].matched ? "[]" : "schemes";
    }
  }
  return out;
}

TEST(OpenAPI, DescribesExactlyTheRegisteredRoutes) {
  std::string document = ReadDocument();
  ASSERT_FALSE(document.empty()) << "docs/openapi.yaml not found or empty";
  std::vector<Described> described = DescribedOperations(document);
  ASSERT_FALSE(described.empty()) << "no operations under paths:";

  std::shared_ptr<HTTPRest> rest = NewHTTPRest(nullptr);
  Routes routes = InternalRoutes(*rest);
  for (Route& r : ExternalRoutes(*rest)) routes.push_back(std::move(r));
  ASSERT_FALSE(routes.empty());

  std::map<std::pair<std::string, std::string>, std::string> byRoute;
  for (const Described& d : described) {
    // emplace does not overwrite, so a second description of the same method and path is reported
    // and the first operationId stays in the map.
    EXPECT_TRUE(byRoute.emplace(std::make_pair(d.method, d.path), d.operationId).second)
        << d.method << " " << d.path << " is described twice";
  }
  std::set<std::pair<std::string, std::string>> registered;
  for (const Route& r : routes) {
    registered.emplace(r.Method, r.Pattern);
    auto it = byRoute.find({r.Method, r.Pattern});
    if (it == byRoute.end()) {
      ADD_FAILURE() << "route " << r.Name << " (" << r.Method << " " << r.Pattern
                    << ") is not described in docs/openapi.yaml";
    } else {
      EXPECT_EQ(it->second, r.Name) << "operationId of " << r.Method << " " << r.Pattern;
    }
  }
  // The loop above finds routes without a description; this one finds descriptions without a
  // route.
  for (const Described& d : described) {
    EXPECT_TRUE(registered.count({d.method, d.path}))
        << d.method << " " << d.path << " (" << d.operationId
        << ") is described in docs/openapi.yaml but not registered";
  }
}

// A client generated from the document sends a token where the document
// asks for one: each operation says so, and only internal routes, which
// trust the caller's network instead, may say that they take none.
TEST(OpenAPI, EveryOperationStatesItsSecurity) {
  std::vector<Described> described = DescribedOperations(ReadDocument());
  ASSERT_FALSE(described.empty());
  std::shared_ptr<HTTPRest> rest = NewHTTPRest(nullptr);
  std::set<std::string> internal;
  for (const Route& r : InternalRoutes(*rest)) internal.insert(r.Name);
  int none = 0;
  for (const Described& d : described) {
    EXPECT_NE(d.security, "") << d.operationId << " (" << d.path << ") declares no security";
    if (d.security == "[]") {
      ++none;
      EXPECT_TRUE(internal.count(d.operationId))
          << d.operationId << " (" << d.path << ") is external but declares security: []";
    }
  }
  EXPECT_GT(none, 0) << "no internal operation declares security: []";
}

TEST(OpenAPI, EveryReferenceNamesADefinedComponent) {
  std::string document = ReadDocument();
  ASSERT_FALSE(document.empty());
  // The components: "  schemas:" and the like at two spaces, their entries
  // at four, under the top-level "components:".
  static const std::regex kSection(R"(^  (\w+):\s*$)");
  static const std::regex kEntry(R"(^    (\w+):\s*$)");
  // Only references in single quotes are counted, in the form '#/components/schemas/ErrResponse',
  // which yields the pair "schemas" and "ErrResponse".
  static const std::regex kRef(R"(\$ref:\s*'#/components/(\w+)/(\w+)')");
  std::set<std::pair<std::string, std::string>> defined;
  std::istringstream lines(document);
  std::string line, section;
  bool inComponents = false;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] != ' ') {
      inComponents = line.rfind("components:", 0) == 0;
      continue;
    }
    if (!inComponents) continue;
    if (std::regex_match(line, m, kSection)) {
      section = m[1];
    } else if (std::regex_match(line, m, kEntry)) {
      defined.emplace(section, m[1]);
    }
  }
  // One known schema is looked up first, so if the scan collected nothing the test stops here
  // instead of reporting every reference as undefined.
  ASSERT_TRUE(defined.count({"schemas", "ErrResponse"})) << "no ErrResponse schema";
  int refs = 0;
  // The search covers the whole text, so references from one component to another are checked as
  // well as those under the paths.
  for (auto it = std::sregex_iterator(document.begin(), document.end(), kRef);
       it != std::sregex_iterator(); ++it, ++refs) {
    EXPECT_TRUE(defined.count({(*it)[1], (*it)[2]}))
        << "$ref to undefined #/components/" << (*it)[1] << "/" << (*it)[2];
  }
  // Without this check, a pattern that matched nothing would let the test pass with no reference
  // examined.
  EXPECT_GT(refs, 0);
}

}  // namespace
}  // namespace tessaline::rest
