#include "domain/media/rtsp/net_error.h"

#include <fmt/format.h>

#include <cerrno>

#include <boost/asio/error.hpp>

namespace corvane::media::rtsp {
namespace {

// The usual texts of the errors a network client meets; others use the system's text.
std::string ErrnoText(int value) {
  switch (value) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case ETIMEDOUT:
      return "connection timed out";
    case EPIPE:
      return "broken pipe";
    case ECONNABORTED:
      return "software caused connection abort";
    case EADDRINUSE:
      return "address already in use";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    default:
      return boost::system::error_code(value, boost::system::system_category()).message();
  }
}

}  // namespace

bool Errno::Timeout() const { return Value == ETIMEDOUT || Value == EAGAIN || Value == EWOULDBLOCK; }

bool OpError::Timeout() const {
  if (IsTimeout) return true;
  if (HasDNSError) return DNS.IsTimeout;
  return Errno{InnerErrno}.Timeout();
}

const base::Error& ErrEOF() {
  static const base::Error err = base::Error::Sentinel("EOF");
  return err;
}

base::Error NewTimeoutError(std::string op, std::string net) {
  OpError e{.Op = std::move(op), .Net = std::move(net), .IsTimeout = true};
  std::string text = fmt::format("{} {}: i/o timeout", e.Op, e.Net);
  return base::Error::Typed<OpError>(std::move(e), std::move(text));
}

base::Error NewErrnoError(std::string op, std::string net, int value) {
  const std::string inner_text = ErrnoText(value);
  base::Error inner = base::Error::Typed<Errno>(Errno{value}, inner_text);
  OpError e{.Op = std::move(op), .Net = std::move(net), .InnerErrno = value};
  std::string text = fmt::format("{} {}: {}", e.Op, e.Net, inner_text);
  return base::Error::Typed<OpError>(std::move(e), std::move(text), inner);
}

base::Error NewDNSError(DNSError dns, std::string detail) {
  const std::string inner_text = fmt::format("lookup: {}", detail);
  base::Error inner = base::Error::Typed<DNSError>(dns, inner_text);
  OpError e{.Op = "dial", .Net = "tcp", .HasDNSError = true, .DNS = dns};
  return base::Error::Typed<OpError>(std::move(e), fmt::format("dial tcp: {}", inner_text), inner);
}

base::Error FromErrorCode(const boost::system::error_code& ec, std::string op, std::string net) {
  namespace ae = boost::asio::error;
  if (ec == ae::eof) return ErrEOF();
  if (ec.category() == ae::get_netdb_category()) {
    if (ec == ae::host_not_found || ec == ae::no_data) {
      return NewDNSError({.IsNotFound = true}, "no such host");
    }
    if (ec == ae::host_not_found_try_again) return NewDNSError({}, "temporary failure in name resolution");
    return NewDNSError({}, ec.message());
  }
  if (ec.category() == ae::get_addrinfo_category()) return NewDNSError({}, ec.message());
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return NewErrnoError(std::move(op), std::move(net), ec.value());
  }
  return base::Error(fmt::format("{} {}: {}", op, net, ec.message()));
}

}  // namespace corvane::media::rtsp
