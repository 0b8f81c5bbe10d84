// Server-sent event streams of the web UI: the stream's headers and one JSON event at a time.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "infrastructure/http/server.h"

namespace corvane::webui {

// Sends the headers of an event stream and lifts the response's write deadline: the stream ends
// by its own limit, when the client goes away, or when the server closes it.
base::Status StartEventStream(http::ResponseWriter& w);
// Writes "data: <json>\n\n" and flushes it. Bytes that are not UTF-8 (an SSID, an error text) are
// replaced, never thrown on.
base::Status WriteEvent(http::ResponseWriter& w, const nlohmann::ordered_json& event);

}  // namespace corvane::webui
