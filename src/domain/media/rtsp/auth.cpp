#include "domain/media/rtsp/auth.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "base/base64.h"
#include "base/random.h"
#include "domain/media/rtsp/message.h"
#include "infrastructure/openssl/openssl_exit.h"

namespace corvane::media::rtsp {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string Hex(const unsigned char* data, unsigned int size) {
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

std::string HashHex(bool sha256, std::string_view text) {
  openssl::EndPoolWorkersBeforeCleanup();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, sha256 ? EVP_sha256() : EVP_md5(), nullptr) != 1)
    return "";
  return Hex(md, len);
}

// A quoted-string value for a Digest parameter (RFC 7616 3.4): backslash and quote escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

base::Result<Challenge> ParseChallenge(std::string_view value) {
  value = TrimSpace(value);
  Challenge c;
  const auto sp = value.find(' ');
  c.scheme = std::string(value.substr(0, sp));
  if (c.scheme.empty()) return base::Fail("empty authentication challenge");
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : value.substr(sp + 1);
  while (true) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',' || rest.front() == '\t'))
      rest.remove_prefix(1);
    if (rest.empty()) break;
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return base::Fail("invalid authentication challenge");
    std::string name = Lower(TrimSpace(rest.substr(0, eq)));
    rest = rest.substr(eq + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string v;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          v.push_back(rest[++i]);
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          v.push_back(rest[i]);
        }
      }
      if (!closed) return base::Fail("invalid authentication challenge");
      rest = rest.substr(i + 1);
    } else {
      const auto comma = rest.find(',');
      v = std::string(TrimSpace(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma);
    }
    c.params[std::move(name)] = std::move(v);
  }
  return c;
}

base::Result<Sender> Sender::New(const std::vector<std::string>& www_authenticate, std::string user,
                                 std::string password) {
  std::optional<Challenge> basic;
  std::optional<Challenge> digest;
  bool digest_sha256 = false;
  for (const auto& value : www_authenticate) {
    auto c = ParseChallenge(value);
    if (!c) continue;
    // Parameters are echoed in the Authorization header: a control character could end it.
    const bool clean = std::all_of(c->params.begin(), c->params.end(), [](const auto& p) {
      return std::none_of(p.second.begin(), p.second.end(),
                          [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; });
    });
    if (!clean) continue;
    const std::string scheme = Lower(c->scheme);
    if (scheme == "digest") {
      const std::string algorithm = c->params.count("algorithm") ? Lower(c->params["algorithm"]) : "md5";
      if (algorithm != "md5" && algorithm != "sha-256") continue;
      if (!c->params.count("nonce")) continue;
      // The strongest digest offered wins.
      if (!digest || (algorithm == "sha-256" && !digest_sha256)) {
        digest = std::move(*c);
        digest_sha256 = algorithm == "sha-256";
      }
    } else if (scheme == "basic" && !basic) {
      basic = std::move(*c);
    }
  }
  Sender s;
  s.user_ = std::move(user);
  s.password_ = std::move(password);
  if (digest) {
    s.digest_ = true;
    s.realm_ = digest->params["realm"];
    s.nonce_ = digest->params["nonce"];
    if (digest->params.count("opaque")) s.opaque_ = digest->params["opaque"];
    if (digest->params.count("algorithm")) s.algorithm_ = digest->params["algorithm"];
    s.sha256_ = digest_sha256;
    if (auto q = digest->params.find("qop"); q != digest->params.end()) {
      std::string_view list = q->second;
      while (!list.empty()) {
        const auto comma = list.find(',');
        if (EqualsIgnoreCase(TrimSpace(list.substr(0, comma)), "auth")) s.qop_auth_ = true;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    }
    return s;
  }
  if (basic) return s;
  return base::Fail("no supported authentication method offered");
}

std::string Sender::Authorization(std::string_view method, std::string_view url) {
  if (!digest_) return "Basic " + base::EncodeBase64(user_ + ":" + password_);
  const std::string ha1 = HashHex(sha256_, fmt::format("{}:{}:{}", user_, realm_, password_));
  const std::string ha2 = HashHex(sha256_, fmt::format("{}:{}", method, url));
  std::string out = fmt::format("Digest username={}, realm={}, nonce={}, uri={}", Quote(user_), Quote(realm_),
                                Quote(nonce_), Quote(url));
  if (qop_auth_) {
    ++nonce_count_;
    const std::string nc = fmt::format("{:08x}", nonce_count_);
    const std::string raw = base::RandomBytes(8);
    const std::string cnonce = Hex(reinterpret_cast<const unsigned char*>(raw.data()), 8);
    const std::string response =
        HashHex(sha256_, fmt::format("{}:{}:{}:{}:auth:{}", ha1, nonce_, nc, cnonce, ha2));
    out += fmt::format(", response={}, qop=auth, nc={}, cnonce={}", Quote(response), nc, Quote(cnonce));
  } else {
    out += fmt::format(", response={}", Quote(HashHex(sha256_, fmt::format("{}:{}:{}", ha1, nonce_, ha2))));
  }
  if (!opaque_.empty()) out += ", opaque=" + Quote(opaque_);
  if (!algorithm_.empty()) out += ", algorithm=" + algorithm_;
  return out;
}

}  // namespace corvane::media::rtsp
