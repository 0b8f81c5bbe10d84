// RTSP authentication (RFC 2617 / RFC 7616 on RTSP): Basic and Digest from a server's challenges.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::media::rtsp {

// One WWW-Authenticate challenge: its scheme and parameters (names in lower case).
struct Challenge {
  std::string scheme;  // "Basic", "Digest", as the server wrote it
  std::map<std::string, std::string> params;
};

base::Result<Challenge> ParseChallenge(std::string_view value);

// Builds the Authorization header of every request once a server has challenged the client.
// Digest is chosen when offered (MD5 or SHA-256), else Basic. Holds the password: never logged.
class Sender {
 public:
  // Fails when no challenge offers a scheme the client supports.
  static base::Result<Sender> New(const std::vector<std::string>& www_authenticate, std::string user,
                                  std::string password);

  // The Authorization value for `method` on `url`; each call counts one more use of the nonce.
  std::string Authorization(std::string_view method, std::string_view url);
  bool IsDigest() const { return digest_; }

 private:
  Sender() = default;

  bool digest_ = false;
  std::string user_;
  std::string password_;
  std::string realm_;
  std::string nonce_;
  std::string opaque_;
  std::string algorithm_;  // as the server wrote it, empty when it gave none
  bool sha256_ = false;
  bool qop_auth_ = false;
  std::uint32_t nonce_count_ = 0;
};

}  // namespace corvane::media::rtsp
