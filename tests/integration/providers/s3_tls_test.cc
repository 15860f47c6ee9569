// The TLS side of the S3 clients against a local HTTPS store: the extra CA
// file (and the variable that moves it), the site-wide TLS versions, and
// TLS connections kept alive between calls.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "src/providers/s3/errors.h"
#include "src/providers/s3/s3_connecter.h"
#include "tests/integration/providers/s3_env.h"
#include "tests/integration/providers/tls_server.h"
#include "tests/support/tcp_proxy.h"

namespace tessaline::providers::s3 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Context;
using providers::testing::LogCapture;
using providers::testing::ScopedEnv;
using providers::testing::TlsServer;
using providers::testing::UniqueName;
using tessaline::testing::HttpAnswer;

// Answers Ping and ListBuckets alike. An exact Content-Length and no "Connection: close" let the
// client see where the body ends and reuse the connection, which the handshake count relies on.
std::string KeepAliveBucketList() {
  const std::string body =
      "<ListAllMyBucketsResult><Buckets><Bucket><Name>b</Name></Bucket></Buckets>"
      "</ListAllMyBucketsResult>";
  return "HTTP/1.1 200 OK\r\nx-amz-request-id: TLS1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Needs no S3 peer: each test runs its own TlsServer and keeps its certificates and settings in a
// temporary directory of its own, removed afterwards.
class S3TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / UniqueName("tls");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is handed out.
    std::ofstream(p) << text;
    return p.string();
  }

  // The store settings are read from the environment during this call, so a test must set its
  // ScopedEnv variables first.
  std::shared_ptr<S3Connecter> Connector(const std::string& endpoint) {
    const Credentials creds{"AKIATEST", "secret", ""};
    auto c = S3Connecter::InitializeS3Connector(endpoint, "us-east-1", "b", &creds,
                                                StoreEndpoints::FromEnvironment());
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : nullptr;
  }

  fs::path dir_;
  Context ctx_;
};

TEST_F(S3TlsTest, TrustsTheExtraCaFileAndKeepsTheTlsConnection) {
  TlsServer server(KeepAliveBucketList(), TLS1_3_VERSION);
  // The server's own certificate serves as the extra CA, which lets the client verify it.
  ScopedEnv ca(kRootCaFileEnv, Write("SSCert.pem", server.CertPem()));
  ScopedEnv tls("TESSALINE_TLS_CONFIG", Write("tls.config", "min_version=TLS12\n"));
  auto connector = Connector(server.Url());
  for (int i = 0; i < 5; ++i) {
    auto r = connector->PingWithTimeOut(ctx_, 20s);
    ASSERT_TRUE(r.ok()) << r.error().Error();
  }
  auto names = connector->ListBuckets(ctx_);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"b"});
  // Five pings and one bucket listing make 6 requests, all over a single connection with a single
  // handshake.
  EXPECT_EQ(server.Requests(), 6);
  EXPECT_EQ(server.Handshakes(), 1);
  EXPECT_EQ(connector->S3().ConnectionsOpened(), 1);
}

TEST_F(S3TlsTest, UntrustedCertificateFailsTheHandshake) {
  TlsServer server(KeepAliveBucketList(), TLS1_3_VERSION);
  struct Case {
    const char* name;
    std::string caFile;
    const char* line;
  };
  const std::string missing = (dir_ / "absent.pem").string();
  // A bad CA file does not stop the connector from being built. It is logged, and the failure
  // shows only when the ping meets a certificate that nothing vouches for.
  const Case cases[] = {
      {"missing file", missing, "Failed to append \\\"" /* the logger escapes the quotes of %q */},
      {"file without certificates", Write("empty.pem", "no certificate here\n"),
       "No RootCA certificates found to be appended."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv ca(kRootCaFileEnv, c.caFile);
    LogCapture log;
    auto connector = Connector(server.Url());
    auto r = connector->PingWithTimeOut(ctx_, 20s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(StoreErrorCode(r.error()), kErrRequestError) << r.error().Error();
    EXPECT_TRUE(log.Has(c.line)) << log.Dump();
  }
  // The missing file's line names the path and the reason.
  ScopedEnv ca(kRootCaFileEnv, missing);
  // No request is made this time: building the connector is enough to write the line.
  LogCapture log;
  (void)Connector(server.Url());
  EXPECT_TRUE(log.Has("Failed to append \\\"" + missing + "\\\" to RootCAs: open " + missing +
                      ": No such file or directory"))
      << log.Dump();
  // The handshake failed in both cases, so no HTTP request ever reached the server.
  EXPECT_EQ(server.Requests(), 0);
}

TEST_F(S3TlsTest, VersionsComeFromTheTlsSettings) {
  TlsServer server(KeepAliveBucketList(), TLS1_2_VERSION);
  // The certificate is trusted in both blocks, so the version setting is all that differs between
  // them.
  ScopedEnv ca(kRootCaFileEnv, Write("SSCert.pem", server.CertPem()));
  {
    // The client wants at least TLS 1.3 and the server is set to 1.2, so they share no version.
    ScopedEnv tls("TESSALINE_TLS_CONFIG", Write("tls13.config", "min_version=TLS13\n"));
    auto r = Connector(server.Url())->PingWithTimeOut(ctx_, 20s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(StoreErrorCode(r.error()), kErrRequestError);
  }
  {
    ScopedEnv tls("TESSALINE_TLS_CONFIG", Write("tls12.config", "min_version=TLS12\n"));
    auto r = Connector(server.Url())->PingWithTimeOut(ctx_, 20s);
    ASSERT_TRUE(r.ok()) << r.error().Error();
  }
  // Only the second ping counts; the first ended during the handshake.
  EXPECT_EQ(server.Requests(), 1);
}

}  // namespace
}  // namespace tessaline::providers::s3
