#include "infrastructure/websocket/errors.h"

#include <fmt/format.h>

#include <boost/asio/error.hpp>

namespace corvane::websocket {

const base::Error& ErrConnectionClosed() {
  static const base::Error err = base::Error::Sentinel("connection is closed");
  return err;
}

const base::Error& ErrCloseMessageReceived() {
  static const base::Error err = base::Error::Sentinel("close message received");
  return err;
}

const base::Error& ErrMaxRetriesExceeded() {
  static const base::Error err = base::Error::Sentinel("maximum retry attempts exceeded");
  return err;
}

const base::Error& ErrUnexpectedEOF() {
  static const base::Error err = base::Error::Sentinel("unexpected EOF");
  return err;
}

const base::Error& ErrClosedPipe() {
  static const base::Error err = base::Error::Sentinel("io: read/write on closed pipe");
  return err;
}

base::Error NewHTTPError(int status_code, std::string status, const base::Error& err) {
  std::string text = fmt::format("HTTP {} ({}): {}", status_code, status, err.Message());
  return base::Error::Typed(HTTPError{status_code, std::move(status)}, std::move(text), err);
}

base::Error NewCloseError(int code, std::string text) {
  std::string message = fmt::format("websocket: close {}", code);
  if (!text.empty()) message += ": " + text;
  return base::Error::Typed(CloseError{code, std::move(text)}, std::move(message));
}

bool IsTimeoutCode(const std::error_code& code) {
  if (!code) return false;
  if (code == std::errc::timed_out || code == std::errc::resource_unavailable_try_again ||
      code == std::errc::operation_would_block) {
    return true;
  }
  // The resolver's temporary failure, in Asio's netdb category (converted from Boost).
  const boost::system::error_code try_again = boost::asio::error::host_not_found_try_again;
  return code == static_cast<std::error_code>(try_again) ||
         (code.category().name() == std::string_view(try_again.category().name()) &&
          code.value() == try_again.value());
}

base::Error NewNetError(std::string op, std::error_code code) {
  std::string text = fmt::format("{}: {}", op, code.message());
  bool timeout = IsTimeoutCode(code);
  return base::Error::Typed(NetError{std::move(op), code, timeout}, std::move(text));
}

base::Error NewTimeoutError(std::string op) {
  std::string text = op + ": i/o timeout";
  return base::Error::Typed(NetError{std::move(op), std::make_error_code(std::errc::timed_out), true},
                            std::move(text));
}

base::Error NewClosedConnError(std::string op) {
  std::string text = op + ": use of closed network connection";
  return base::Error::Typed(
      NetError{std::move(op), std::make_error_code(std::errc::bad_file_descriptor), false}, std::move(text));
}

}  // namespace corvane::websocket
