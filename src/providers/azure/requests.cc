#include "src/providers/azure/requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "src/platform/error.h"
#include "src/platform/log.h"
#include "src/providers/http/url.h"

namespace tessaline::providers::azure {

namespace clog = platform::clog;
using platform::ErrorT;
using platform::Result;

namespace {

// Refuses names that would make the request address another resource (an
// empty blob name turns a blob request into one on the container).
platform::Status CheckNames(std::string_view container, std::string_view blob, bool needBlob) {
  if (container.empty()) return ErrorT::Plain("azblob: container name is empty");
  if (needBlob && blob.empty()) return ErrorT::Plain("azblob: blob name is empty");
  return platform::Ok();
}

// The query is stored decoded and is percent-encoded only in the URL, because the string to sign
// takes decoded values but the path as sent. The pairs keep their order: restype=container and
// comp=list give "?restype=container&comp=list".
BlobRequest Make(const Endpoint& ep, std::string method, std::string escapedPath,
                 std::vector<QueryParam> query) {
  BlobRequest r;
  r.escapedPath = std::move(escapedPath);
  r.query = std::move(query);
  std::string url = ep.origin + r.escapedPath;
  for (std::size_t i = 0; i < r.query.size(); ++i) {
    url += i == 0 ? '?' : '&';
    url += http::UriEncode(r.query[i].first, false);
    url += '=';
    url += http::UriEncode(r.query[i].second, false);
  }
  r.http.method = std::move(method);
  r.http.url = std::move(url);
  // This header starts with "x-ms-", so CanonicalizedHeaders includes it in the signed text;
  // adding or changing it after signing would make the signature wrong.
  r.http.headers.push_back({"x-ms-version", std::string(kServiceVersion)});
  return r;
}

// The container is one path segment under the base path: container "c" gives "/c" when the base is
// empty and "/acct/c" when the base is "/acct".
std::string ContainerPath(const Endpoint& ep, std::string_view container) {
  return ep.basePath + "/" + http::UriEncode(container, false);
}

std::string BlobPath(const Endpoint& ep, std::string_view container, std::string_view blob) {
  // Blob names keep their "/": the service takes them as virtual folders.
  return ContainerPath(ep, container) + "/" + http::UriEncode(blob, true);
}

// An empty marker or a zero maxResults leaves its parameter out altogether, which asks for the
// first page or for the service's own page size.
void AddPaging(std::vector<QueryParam>& query, std::string_view marker, std::uint32_t maxResults) {
  if (!marker.empty()) query.emplace_back("marker", std::string(marker));
  if (maxResults > 0) query.emplace_back("maxresults", std::to_string(maxResults));
}

}  // namespace

bool ValidStorageAccountName(std::string_view account) {
  if (account.size() < 3 || account.size() > 24) return false;
  return std::all_of(account.begin(), account.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

Result<Endpoint> EndpointFor(std::string_view urlTemplate, std::string_view account) {
  if (!ValidStorageAccountName(account)) {
    // The name is the caller's input: quoted with escapes, so that it cannot
    // forge a log line.
    return ErrorT::Plain(fmt::format(
        "azblob: invalid storage account name {} (3 to 24 lower-case letters and digits)",
        clog::Quoted(account)));
  }
  std::string url(urlTemplate);
  constexpr std::string_view kPlaceholder = "{account}";
  for (std::size_t at = url.find(kPlaceholder); at != std::string::npos;
       at = url.find(kPlaceholder, at + account.size())) {
    url.replace(at, kPlaceholder.size(), account);
  }
  std::optional<http::UrlParts> parts = http::ParseUrl(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty() ||
      !parts->query.empty()) {
    return ErrorT::Plain("azblob: invalid Blob endpoint \"" + url + "\"");
  }
  Endpoint ep;
  ep.origin = parts->scheme + "://" + parts->HostHeader();
  ep.basePath = parts->path;
  while (!ep.basePath.empty() && ep.basePath.back() == '/') ep.basePath.pop_back();
  return ep;
}

Result<BlobRequest> BuildListContainers(const Endpoint& ep, std::string_view marker,
                                        std::uint32_t maxResults) {
  std::vector<QueryParam> query = {{"comp", "list"}};
  AddPaging(query, marker, maxResults);
  // A listing of containers addresses the account itself, so the path ends at the base: "/" for an
  // empty base, "/acct/" for "/acct".
  return Make(ep, "GET", ep.basePath + "/", std::move(query));
}

Result<BlobRequest> BuildPutBlob(const Endpoint& ep, std::string_view container,
                                 std::string_view blob, std::span<const std::uint8_t> data,
                                 std::string_view md5Base64) {
  if (platform::Status s = CheckNames(container, blob, true); !s.ok()) return s.error();
  BlobRequest r = Make(ep, "PUT", BlobPath(ep, container, blob), {});
  r.http.headers.push_back({"x-ms-blob-type", "BlockBlob"});
  // The checksum is signed in both places: the metadata header among the x-ms- headers,
  // Content-MD5 on a line of its own in the string to sign.
  r.http.headers.push_back({"x-ms-meta-md5chksum", std::string(md5Base64)});
  r.http.headers.push_back({"Content-MD5", std::string(md5Base64)});
  r.http.body = data;
  return r;
}

Result<BlobRequest> BuildGetBlob(const Endpoint& ep, std::string_view container,
                                 std::string_view blob) {
  if (platform::Status s = CheckNames(container, blob, true); !s.ok()) return s.error();
  return Make(ep, "GET", BlobPath(ep, container, blob), {});
}

Result<BlobRequest> BuildGetBlobProperties(const Endpoint& ep, std::string_view container,
                                           std::string_view blob) {
  if (platform::Status s = CheckNames(container, blob, true); !s.ok()) return s.error();
  return Make(ep, "HEAD", BlobPath(ep, container, blob), {});
}

Result<BlobRequest> BuildDeleteBlob(const Endpoint& ep, std::string_view container,
                                    std::string_view blob) {
  if (platform::Status s = CheckNames(container, blob, true); !s.ok()) return s.error();
  return Make(ep, "DELETE", BlobPath(ep, container, blob), {});
}

Result<BlobRequest> BuildCreateContainer(const Endpoint& ep, std::string_view container) {
  // No blob is involved, so the empty blob name passes and only the container name is checked.
  if (platform::Status s = CheckNames(container, "", false); !s.ok()) return s.error();
  return Make(ep, "PUT", ContainerPath(ep, container), {{"restype", "container"}});
}

Result<BlobRequest> BuildDeleteContainer(const Endpoint& ep, std::string_view container) {
  if (platform::Status s = CheckNames(container, "", false); !s.ok()) return s.error();
  // restype=container tells the service that the path names a container; the same parameter goes
  // with creating and listing.
  return Make(ep, "DELETE", ContainerPath(ep, container), {{"restype", "container"}});
}

Result<BlobRequest> BuildListBlobs(const Endpoint& ep, std::string_view container,
                                   std::string_view marker, std::uint32_t maxResults) {
  if (platform::Status s = CheckNames(container, "", false); !s.ok()) return s.error();
  // The include value is a single parameter whose comma belongs to the value; the signature takes
  // it in this decoded form.
  std::vector<QueryParam> query = {
      {"restype", "container"}, {"comp", "list"}, {"include", "snapshots,versions"}};
  AddPaging(query, marker, maxResults);
  return Make(ep, "GET", ContainerPath(ep, container), std::move(query));
}

}  // namespace tessaline::providers::azure
