// The redirect listener's self-signed certificate, made in memory and never written to disk.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::http {

// The device's own multicast-DNS host name, named in the certificate.
inline constexpr std::string_view kMDNSHostname = "corvane.local";

struct Certificate {
  std::string cert_pem;
  std::string key_pem;  // held in memory only
};

// RSA 2048, serial 1, subject = issuer (O "Corvane Agent", C "US", empty L, ST, street and postal
// code, no CN), valid for 365 days from now, digital signature and key encipherment, server
// authentication, not a CA; DNS names `mdns_host`, "localhost", "*.local"; IP addresses 127.0.0.1
// and 192.168.0.0.
base::Result<Certificate> GenerateSelfSignedCertificate(std::string_view mdns_host = kMDNSHostname);

}  // namespace corvane::http
