// The envelopes of the cloud protocol: one JSON object per WebSocket text frame, of four kinds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "message/wire_json.h"

namespace corvane::message {

// The words of the `type` key.
inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeResponse = "response";
inline constexpr std::string_view kTypeEvent = "event";
inline constexpr std::string_view kTypeError = "error";

// The body of an "error" envelope. `Code` is an upper-snake-case error code, `Message` text for
// the user; the agent never fills `Details`.
struct ErrorResponse {
  std::string Code;
  std::string Message;
  std::optional<Json> Details;
};

// Keys are written in member order after "type". An optional text is left out when empty; an
// optional value slot is left out when it holds nothing at all (a held null is written).
struct RequestMessage {
  std::string Action;
  std::optional<Json> Payload;  // optional
  std::string Source;
  std::string RequestID;
  std::string SessionID;  // optional
};

struct ResponseMessage {
  std::string Action;
  std::optional<Json> Payload;  // optional
  std::string Source;
  std::string SessionID;  // optional
  std::string ReplyTo;    // the answered request's RequestID
};

struct EventMessage {
  std::string Action;
  std::optional<Json> Payload;  // optional
  std::string Source;
  std::string SessionID;  // optional; for an event the agent sends, its addressee
};

struct ErrorMessage {
  std::string Action;
  std::string Source;
  std::string SessionID;  // optional
  ErrorResponse Error;
  std::string ReplyTo;
};

// One envelope of any kind.
using Envelope = std::variant<RequestMessage, ResponseMessage, EventMessage, ErrorMessage>;

// "request", "response", "event" or "error".
std::string_view TypeOf(const Envelope& envelope);
const std::string& ActionOf(const Envelope& envelope);
const std::string& SessionIDOf(const Envelope& envelope);
void SetSessionID(Envelope& envelope, std::string session_id);

// Parses one received frame: a JSON object (the text null counts as an empty one), then the
// envelope checks in order (each failure "message validation failed: <check>"), then the typed
// decode of the kind named by `type` (unknown keys ignored, a key that differs from a field's key
// only in letter case fills that field, null leaves a field empty). Errors never quote payloads.
base::Result<Envelope> UnmarshalMessage(std::string_view bytes);

// The compact wire text of `envelope`, "type" first (see wire_json.h for the form). Fails only for
// a payload value that JSON cannot express.
base::Result<std::string> MarshalMessage(const Envelope& envelope);
// The same with `session_id` written in place of the envelope's own.
base::Result<std::string> MarshalMessage(const Envelope& envelope, std::string_view session_id);

}  // namespace corvane::message
