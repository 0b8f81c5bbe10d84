#include "domain/media/rtsp/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/percent.h"

namespace corvane::media::rtsp {
namespace {

bool IsControlOrSpace(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}

bool IsControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ValidHostChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

}  // namespace

std::string URL::HostPort() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return fmt::format("{}:{}", h, PortNumber());
}

int URL::PortNumber() const { return port.empty() ? kDefaultPort : std::stoi(port); }

std::string URL::WithoutCredentials() const {
  std::string out = scheme + "://";
  out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  out += path;
  if (!query.empty()) out += "?" + query;
  return out;
}

std::string URL::Masked() const {
  if (!has_user) return WithoutCredentials();
  std::string userinfo = base::PercentEncode(user);
  if (has_password) userinfo += ":" + std::string(kPasswordMask);
  const std::string plain = WithoutCredentials();
  const auto at = plain.find("://") + 3;
  return plain.substr(0, at) + userinfo + "@" + plain.substr(at);
}

base::Result<URL> ParseURL(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), IsControlOrSpace)) {
    return base::Fail("invalid character in URL");
  }
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return base::Fail("missing URL scheme");
  URL u;
  u.scheme = Lower(text.substr(0, sep));
  if (u.scheme != "rtsp" && u.scheme != "rtsps") return base::Fail("unsupported URL scheme");

  std::string_view rest = text.substr(sep + 3);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    auto user = base::PercentDecode(userinfo.substr(0, colon), "user name");
    if (!user) return base::Fail(user.error());
    if (std::any_of(user->begin(), user->end(), IsControl))
      return base::Fail("invalid character in user name");
    u.user = std::move(*user);
    u.has_user = true;
    if (colon != std::string_view::npos) {
      auto pass = base::PercentDecode(userinfo.substr(colon + 1), "password");
      if (!pass) return base::Fail(pass.error());
      // Decoded line breaks would end the Authorization header early.
      if (std::any_of(pass->begin(), pass->end(), IsControl))
        return base::Fail("invalid character in password");
      u.password = std::move(*pass);
      u.has_password = true;
    }
  }

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    u.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::Fail("invalid character after host");
      port = after.substr(1);
    }
    if (u.host.empty() || !std::all_of(u.host.begin(), u.host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return base::Fail("invalid IPv6 host");
    }
  } else {
    const auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!std::all_of(u.host.begin(), u.host.end(), ValidHostChar))
      return base::Fail("invalid character in host");
  }
  if (u.host.empty()) return base::Fail("missing host");
  if (!port.empty()) {
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return base::Fail("invalid port");
    }
    const int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return base::Fail("invalid port");
    u.port = std::string(port);
  }

  const auto q = tail.find('?');
  u.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(tail.substr(q + 1));
  return u;
}

std::string MaskURL(std::string_view text) {
  if (auto u = ParseURL(text)) return u->Masked();
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  const std::size_t start = sep + 3;
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const auto colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return fmt::format("{}{}{}", text.substr(0, colon + 1), kPasswordMask, text.substr(at));
}

bool IsRequestURL(std::string_view text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), IsControlOrSpace);
}

std::string ResolveControl(const std::string& base, const std::string& control) {
  if (control.empty() || control == "*") return base;
  const auto sep = control.find("://");
  if (sep != std::string::npos && Lower(control.substr(0, sep)).starts_with("rtsp")) return control;
  if (!base.empty() && base.back() == '/') return base + control;
  return base + "/" + control;
}

}  // namespace corvane::media::rtsp
