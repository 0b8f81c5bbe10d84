// Failures of the cloud link as the transport reports them: fixed error values compared by
// identity, and typed errors (refused upgrade, close frame, network failure) found with
// base::As<T>() anywhere in a cause chain.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "base/error.h"

namespace corvane::websocket {

// "connection is closed": a write or loop met a closed connection.
const base::Error& ErrConnectionClosed();
// "close message received": the server closed the connection normally (code 1000 or 1001).
const base::Error& ErrCloseMessageReceived();
// "maximum retry attempts exceeded": the link gave up after too many failures in a row.
const base::Error& ErrMaxRetriesExceeded();
// "unexpected EOF": the stream ended in the middle of an exchange (outside the read loop, which
// turns an end of stream into a close with code 1006).
const base::Error& ErrUnexpectedEOF();
// "io: read/write on closed pipe": an in-process pipe was used after it was closed.
const base::Error& ErrClosedPipe();

// The server answered the upgrade with a status other than 101.
struct HTTPError {
  int StatusCode = 0;
  std::string Status;  // code and reason phrase, e.g. "401 Unauthorized"
};
// "HTTP <code> (<status>): <err>", with `err` (the transport's handshake error) as the cause.
base::Error NewHTTPError(int status_code, std::string status, const base::Error& err);

// The server sent a close frame, or the stream ended without one (code 1006).
struct CloseError {
  int Code = 0;
  std::string Text;
};
// "websocket: close <code>" followed by ": <text>" when there is a text.
base::Error NewCloseError(int code, std::string text);

// A socket, name-resolution or connect failure, or a deadline of ours passing on one.
struct NetError {
  std::string Op;        // "dial tcp host:port", "read", "write", ...
  std::error_code Code;  // the system's or resolver's code; empty for our own deadlines
  bool Timeout = false;  // a deadline passed, or the code is a timed-out or try-again code
};
// "<op>: <text of code>", Timeout derived from the code.
base::Error NewNetError(std::string op, std::error_code code);
// "<op>: i/o timeout", for a deadline of ours.
base::Error NewTimeoutError(std::string op);
// "<op>: use of closed network connection", for an operation our own Close aborted.
base::Error NewClosedConnError(std::string op);

// True for the codes that report a time-out: timed out, try again / would block, and the
// resolver's temporary failure.
bool IsTimeoutCode(const std::error_code& code);

}  // namespace corvane::websocket
