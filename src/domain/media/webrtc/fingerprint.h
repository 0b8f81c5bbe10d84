// Checks the remote DTLS certificate against the fingerprints of the remote description.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/media/webrtc/sdp_text.h"

namespace corvane::media::webrtc {

// The certificate's digest ("sha-256", "sha-384" or "sha-512") in SDP form: upper-case hex pairs
// joined by ":". `pem` holds one PEM certificate.
base::Result<std::string> CertificateFingerprint(std::string_view pem, std::string_view algorithm);

// Succeeds when every list of `transports` (one per bundled media line, see
// sdp::TransportFingerprints) holds a fingerprint of a supported algorithm that matches the
// certificate. No fingerprint at all, weak or unknown algorithms only, and an unreadable
// certificate all fail.
base::Status VerifyRemoteCertificate(std::string_view pem,
                                     const std::vector<std::vector<sdp::Fingerprint>>& transports);

}  // namespace corvane::media::webrtc
