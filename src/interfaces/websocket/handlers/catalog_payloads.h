// Payload helpers of the catalogue families: configuration objects inside decoded records, their
// compact JSON text, and keys read straight from the payload object.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "interfaces/websocket/handlers/relay/router.h"
#include "message/wire_json.h"

namespace corvane::handlers {

// A record's "config" must be an object or absent/null; otherwise answers INVALID_PAYLOAD with the
// reader's form of the failure and returns false with the send's result in `replied`.
bool ObjectOrNull(const nlohmann::ordered_json& config, const char* record, const relay::Response& response,
                  base::Status& replied);

// `value` as compact JSON text; fails on text that is not valid UTF-8.
base::Result<std::string> CompactJSON(const nlohmann::ordered_json& value);

// A key of the payload object as received: nullptr when the payload, or the key, is absent or
// null. Keys match without regard to letter case, an exact match first.
const message::Json* PayloadKey(const relay::Request& request, const std::string& key);

}  // namespace corvane::handlers
