// The JSON text of the cloud protocol: how values are written and how received text is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace corvane::message {

// A JSON value carried in an envelope. Objects are written in their stored order: an object that
// comes from a nlohmann::json map (or from a received frame) is in ascending byte order of its
// keys, an ordered_json built from a record keeps the record's declaration order.
using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects accepted in received text. Copying, converting and
// writing a value recurse once per level, so the bound keeps a hostile frame from exhausting a
// thread's stack; protocol payloads nest a few levels.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Appends the compact wire form of `value`: no spaces; "<", ">" and "&" as \u003c, \u003e and
// \u0026; U+2028 and U+2029 escaped; each byte that is not part of valid UTF-8 as \ufffd; numbers
// in their shortest round-trip form (1.0 as 1, exponents from 1e21 and below 1e-6). A NaN or
// infinite number fails with "json: unsupported value: NaN" ("+Inf", "-Inf"); `out` may then hold
// a partial text.
base::Status AppendWireJson(std::string& out, const Json& value);
// `text` as a JSON string in the same form.
void AppendWireString(std::string& out, std::string_view text);
base::Result<std::string> MarshalWire(const Json& value);

// Parses received text. Inside strings, a byte that is not part of valid UTF-8 and an escaped
// surrogate that is not part of a pair read as U+FFFD. Objects come back with their keys in
// ascending byte order; of repeated keys the last wins. Fails on text that is not one JSON value
// or nests deeper than kMaxJsonDepth; error texts never quote the input.
base::Result<nlohmann::json> ParseWire(std::string_view text);

}  // namespace corvane::message
