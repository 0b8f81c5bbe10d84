#include "infrastructure/http/cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include <fmt/format.h>

#include "infrastructure/openssl/openssl_exit.h"

namespace corvane::http {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string OpenSSLError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return code != 0 ? fmt::format("{}: {}", what, buf) : std::string(what);
}

bool AddName(X509_NAME* name, const char* field, std::string_view value) {
  // An empty value needs an explicit string type: the ASCII conversion refuses empty L and ST.
  return X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

bool AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string ToPem(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

base::Result<Certificate> GenerateSelfSignedCertificate(std::string_view mdns_host) {
  openssl::EndPoolWorkersBeforeCleanup();
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) return base::Fail(OpenSSLError("failed to generate private key"));
  CertPtr cert(X509_new());
  if (!cert) return base::Fail(OpenSSLError("failed to create certificate"));
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!AddName(name, "C", "US") || !AddName(name, "O", "Corvane Agent") || !AddName(name, "L", "") ||
      !AddName(name, "ST", "") || !AddName(name, "street", "") || !AddName(name, "postalCode", "")) {
    return base::Fail(OpenSSLError("failed to set certificate subject"));
  }
  X509_set_issuer_name(cert.get(), name);
  const std::string san =
      fmt::format("DNS:{},DNS:localhost,DNS:*.local,IP:127.0.0.1,IP:192.168.0.0", mdns_host);
  if (!AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_subject_alt_name, san)) {
    return base::Fail(OpenSSLError("failed to add certificate extensions"));
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return base::Fail(OpenSSLError("failed to sign certificate"));
  }
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(OpenSSLError("failed to encode certificate"));
  }
  return Certificate{ToPem(cert_bio.get()), ToPem(key_bio.get())};
}

}  // namespace corvane::http
