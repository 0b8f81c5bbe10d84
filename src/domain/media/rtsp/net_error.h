// Network failures of the RTSP client as typed errors. Their texts carry the usual wording
// ("connection refused", "no such host", "i/o timeout", "connection reset by peer") and name
// neither addresses nor host names, so text tests on them cannot mistake a port for a status code.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace corvane::media::rtsp {

// A failed system call, by its number (ECONNREFUSED, ETIMEDOUT, ...).
struct Errno {
  int Value = 0;
  bool Timeout() const;
};

// A failed name resolution.
struct DNSError {
  bool IsNotFound = false;
  bool IsTimeout = false;
};

// A failed network operation ("dial", "read", "write") and what it failed with; the inner error
// is also the cause of the error that carries this.
struct OpError {
  std::string Op{};
  std::string Net{};  // "tcp", "udp"
  bool IsTimeout = false;
  int InnerErrno = 0;  // 0 when the inner error is not a system error
  bool HasDNSError = false;
  DNSError DNS{};
  bool Timeout() const;
};

// "EOF": the peer closed the connection.
const base::Error& ErrEOF();

// "i/o timeout" for an operation that ran past its deadline.
base::Error NewTimeoutError(std::string op, std::string net);
// An operation error around a system error number: "<op> <net>: <text>".
base::Error NewErrnoError(std::string op, std::string net, int value);
// "dial tcp: lookup: no such host" and its kin.
base::Error NewDNSError(DNSError dns, std::string detail);
// Maps an Asio or system error code of `op` to the forms above (EOF for a closed stream).
base::Error FromErrorCode(const boost::system::error_code& ec, std::string op, std::string net);

}  // namespace corvane::media::rtsp
