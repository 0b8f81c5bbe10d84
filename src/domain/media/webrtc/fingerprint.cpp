#include "domain/media/webrtc/fingerprint.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <memory>

#include "infrastructure/openssl/openssl_exit.h"

namespace corvane::media::webrtc {
namespace {

const EVP_MD* Digest(std::string_view algorithm) {
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

base::Result<std::string> CertificateFingerprint(std::string_view pem, std::string_view algorithm) {
  openssl::EndPoolWorkersBeforeCleanup();
  const EVP_MD* md = Digest(algorithm);
  if (md == nullptr) return base::Fail(fmt::format("unsupported fingerprint algorithm {}", algorithm));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return base::Fail("failed to read the certificate");
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  if (!cert) return base::Fail("failed to read the certificate");
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert.get(), md, buf, &len) != 1) return base::Fail("failed to digest the certificate");
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i > 0) out.push_back(':');
    out += fmt::format("{:02X}", buf[i]);
  }
  return out;
}

base::Status VerifyRemoteCertificate(std::string_view pem,
                                     const std::vector<std::vector<sdp::Fingerprint>>& transports) {
  if (transports.empty()) return base::Fail("remote description has no fingerprint");
  for (const auto& fingerprints : transports) {
    bool matched = false;
    bool usable = false;
    for (const auto& fp : fingerprints) {
      if (Digest(fp.algorithm) == nullptr) continue;
      usable = true;
      auto ours = CertificateFingerprint(pem, fp.algorithm);
      if (!ours) return base::Fail(ours.error());
      if (*ours == fp.value) {
        matched = true;
        break;
      }
    }
    if (!usable) return base::Fail("remote description has no usable fingerprint");
    if (!matched)
      return base::Fail("remote DTLS certificate does not match the remote description's fingerprint");
  }
  return base::Ok();
}

}  // namespace corvane::media::webrtc
