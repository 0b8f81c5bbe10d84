#include "infrastructure/http/https_redirect.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "infrastructure/http/cert.h"
#include "infrastructure/http/test_client.h"
#include "support/log_capture.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;

Request Req(std::string host, std::string path, std::string query = "") {
  Request r;
  r.method = "GET";
  r.host = std::move(host);
  r.path = std::move(path);
  r.raw_query = std::move(query);
  return r;
}

// Only a Host the HTTP side serves becomes a Location; the path and query are re-encoded.
TEST(HTTPSRedirectTest, Targets) {
  struct Case {
    std::string host, path, query, want;  // want "": refused
  };
  const Case cases[] = {
      {"127.0.0.1", "/wifi/configure", "step=2", "http://127.0.0.1/wifi/configure?step=2"},
      {"127.0.0.1:443", "/", "", "http://127.0.0.1/"},
      {"localhost:8443", "/a b", "", "http://localhost/a%20b"},
      {"LOCALHOST.", "/", "", "http://localhost/"},
      {"corvane.local", "/", "", "http://corvane.local/"},
      {"drone-7.local:443", "/", "", "http://drone-7.local/"},
      {"[::1]:443", "/", "", "http://[::1]/"},
      {"[::1]", "/", "", "http://[::1]/"},
      // A decoded CR LF, "?" or "#" in the path stays escaped: no header, query or fragment appears.
      {"localhost", "/x\r\nSet-Cookie: a=b", "", "http://localhost/x%0D%0ASet-Cookie:%20a=b"},
      {"localhost", "/a?b#c", "q=1", "http://localhost/a%3Fb%23c?q=1"},
      // Names of others, and values no name or address spells.
      {"evil.example", "/", "", ""},
      {"evil.example:443", "/", "", ""},
      {"corvane.local.evil.example", "/", "", ""},
      {"other.local", "/", "", ""},
      {"[fe80::dead:beef]", "/", "", ""},
      {"10.255.255.254", "/", "", ""},
      {"a:b:c", "/", "", ""},
      {"[", "/", "", ""},
      {"[::1", "/", "", ""},
      {"127.0.0.1:x", "/", "", ""},
      {":443", "/", "", ""},
      {"", "/", "", ""},
      {"evil.com\r\nX: y", "/", "", ""},
      {"a b", "/", "", ""},
      {"evil.com/path", "/", "", ""},
      {"x\"><script>", "/", "", ""},
      {"_.local", "/", "", ""},
  };
  for (const auto& c : cases) {
    auto t = RedirectTarget(Req(c.host, c.path, c.query), "drone-7.local");
    if (c.want.empty()) {
      EXPECT_FALSE(t) << c.host << " -> " << (t ? *t : "");
      continue;
    }
    ASSERT_TRUE(t) << c.host;
    EXPECT_EQ(*t, c.want) << c.host << c.path;
  }
}

// A burst of handshakes per client address, then two a second; other addresses keep theirs.
TEST(HTTPSRedirectTest, HandshakesAreBoundedPerClientAddress) {
  auto now = std::chrono::steady_clock::now();
  HandshakeBudget budget([&] { return now; });
  int admitted = 0;
  for (int i = 0; i < 100; ++i) admitted += budget.Take("192.168.4.20") ? 1 : 0;
  EXPECT_EQ(admitted, static_cast<int>(kHandshakeBurst));
  EXPECT_TRUE(budget.Take("192.168.4.21"));
  now += std::chrono::seconds(1);
  admitted = 0;
  for (int i = 0; i < 100; ++i) admitted += budget.Take("192.168.4.20") ? 1 : 0;
  EXPECT_EQ(admitted, static_cast<int>(kHandshakesPerSecond));
}

TEST(HTTPSRedirectTest, CertificateFields) {
  auto cert = GenerateSelfSignedCertificate("corvane.local");
  ASSERT_TRUE(cert) << cert.error().Message();
  BIO* bio = BIO_new_mem_buf(cert->cert_pem.data(), static_cast<int>(cert->cert_pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get_serialNumber(x)), 1);
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(x), subject, sizeof subject);
  EXPECT_STREQ(subject, "/C=US/O=Corvane Agent/L=/ST=/street=/postalCode=");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_check_ca(x), 0);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_host(x, "corvane.local", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "192.168.0.0", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(x, "192.168.0.1", 0), 0);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 2048);
  // Valid from now for 365 days.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 365);
  X509_free(x);
}

// A real TLS client (curl) on the listener: 301 to plain HTTP, Location exact.
TEST(HTTPSRedirectTest, RealTLSClientIsRedirected) {
  corvane::testing::CapturedLog log;
  HTTPSRedirectService service(log.logger(), "127.0.0.1:0");
  ASSERT_TRUE(service.Start(base::Context::Background()));
  const int port = service.WaitListening(10s);
  ASSERT_GT(port, 0);
  auto curl = [&](const std::string& host_header, const std::string& target) {
    corvane::testing::ProcessOptions options;
    options.argv = {"/usr/bin/curl",
                    "-k",
                    "-sS",
                    "-o",
                    "/dev/null",
                    "-D",
                    "-",
                    "--max-time",
                    "20",
                    "-H",
                    "Host: " + host_header,
                    "https://127.0.0.1:" + std::to_string(port) + target};
    options.env = {{"PATH", "/usr/bin:/bin"}};
    return corvane::testing::RunProcess(options);
  };
  auto r = curl("127.0.0.1", "/wifi/configure?step=2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 301 Moved Permanently"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Location: http://127.0.0.1/wifi/configure?step=2\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(log.Count({"Redirecting HTTPS to HTTP", "http://127.0.0.1/wifi/configure?step=2"}), 1u);

  auto injected = curl("corvane.local", "/x%0d%0aSet-Cookie:%20a=b");
  ASSERT_EQ(injected.status, 0) << injected.err;
  EXPECT_NE(injected.out.find("Location: http://corvane.local/x%0D%0ASet-Cookie:%20a=b\r\n"),
            std::string::npos)
      << injected.out;
  EXPECT_EQ(injected.out.find("\nSet-Cookie"), std::string::npos);

  for (const char* other : {"bad host", "evil.example", "a:b:c"}) {
    auto bad = curl(other, "/");
    ASSERT_EQ(bad.status, 0) << bad.err;
    EXPECT_NE(bad.out.find("HTTP/1.1 421"), std::string::npos) << other << bad.out;
    EXPECT_EQ(bad.out.find("Location:"), std::string::npos) << other << bad.out;
  }

  EXPECT_TRUE(service.Stop());
  EXPECT_TRUE(log.Has("Stopping HTTPS redirect server"));
}

// A client address that opens connection after connection gets its burst of handshakes; the
// connections beyond it are closed before any handshake, and another address is still served.
TEST(HTTPSRedirectTest, ConnectionsBeyondTheHandshakeBudgetAreClosedAtOnce) {
  corvane::testing::CapturedLog log;
  HTTPSRedirectService service(log.logger(), "127.0.0.1:0");
  ASSERT_TRUE(service.Start(base::Context::Background()));
  const int port = service.WaitListening(10s);
  ASSERT_GT(port, 0);
  std::vector<std::unique_ptr<testing::RawClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<testing::RawClient>());
    ASSERT_TRUE(clients.back()->Connect(port));
  }
  int closed = 0;
  for (auto& c : clients) closed += c->WaitClosed(300ms) ? 1 : 0;
  // The bucket may refill by a handshake or two while the connections are accepted.
  EXPECT_LE(closed, 20 - static_cast<int>(kHandshakeBurst));
  EXPECT_GE(closed, 20 - static_cast<int>(kHandshakeBurst) - 3);
  testing::RawClient other;
  ASSERT_TRUE(other.Connect(port, "127.0.0.2"));
  EXPECT_FALSE(other.WaitClosed(300ms));
  EXPECT_TRUE(log.Has("HTTPS connection refused: too many TLS handshakes from one address"));
  EXPECT_TRUE(service.Stop());
}

TEST(HTTPSRedirectTest, PortInUseIsOnlyADebugLine) {
  corvane::testing::CapturedLog log;
  HTTPSRedirectService first(log.logger(), "127.0.0.1:0");
  ASSERT_TRUE(first.Start(base::Context::Background()));
  const int port = first.WaitListening(10s);
  ASSERT_GT(port, 0);
  HTTPSRedirectService second(log.logger(), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(second.Start(base::Context::Background()));
  EXPECT_EQ(second.WaitListening(10s), 0);
  EXPECT_TRUE(corvane::testing::WaitUntil([&] {
    return log.Count({"HTTPS redirect server stopped", "level=debug", "Address already in use"}) == 1;
  })) << log.All();
}

}  // namespace
}  // namespace corvane::http
