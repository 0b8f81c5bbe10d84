#include "message/envelope_fuzz.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "message/envelope.h"
#include "message/wire_json.h"

namespace corvane::message {
namespace {

// A first write may normalise a value (a negative zero is written "-0", which reads back as the
// integer 0), so the text must settle from the second write on; every read must give an equal value.
base::Status CheckWireJson(std::string_view text) {
  auto value = ParseWire(text);
  if (!value) return base::Ok();
  std::string written[3];
  for (auto& w : written) {
    auto out = MarshalWire(Json(*value));
    if (!out) return base::Fail("a parsed value cannot be written: " + out.error().Message());
    auto again = ParseWire(*out);
    if (!again) return base::Fail("written JSON does not parse: " + again.error().Message());
    if (*again != *value) return base::Fail("written JSON reads back to another value");
    w = std::move(*out);
    value = std::move(again);
  }
  if (written[2] != written[1]) return base::Fail("written JSON does not settle");
  return base::Ok();
}

const std::optional<Json>* PayloadOf(const Envelope& e) {
  return std::visit(
      [](const auto& m) -> const std::optional<Json>* {
        if constexpr (requires { m.Payload; }) {
          return &m.Payload;
        } else {
          return nullptr;
        }
      },
      e);
}

// The keys and texts of `value` of at least 8 bytes: long enough not to occur in an error text by
// chance.
void LongTexts(const nlohmann::json& value, std::vector<std::string>& out) {
  if (value.is_string() && value.get_ref<const std::string&>().size() >= 8) {
    out.push_back(value.get<std::string>());
  } else if (value.is_structured()) {
    for (const auto& [key, item] : value.items()) {
      if (value.is_object() && key.size() >= 8) out.push_back(key);
      LongTexts(item, out);
    }
  }
}

// `value` with every key and text of at least 8 bytes replaced by a new one of our own, recorded
// in `made`.
nlohmann::json WithOtherTexts(const nlohmann::json& value, std::vector<std::string>& made) {
  auto fresh = [&made] {
    made.push_back("replaced-text-" + std::to_string(made.size()));
    return made.back();
  };
  if (value.is_string())
    return value.get_ref<const std::string&>().size() >= 8 ? nlohmann::json(fresh()) : value;
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(WithOtherTexts(item, made));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items())
      out[key.size() >= 8 ? fresh() : key] = WithOtherTexts(item, made);
    return out;
  }
  return value;
}

// The envelope's payload field, whatever the case of its name.
bool IsPayloadKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "payload";
}

// The reader's error for the frame `value` with its payload's texts replaced (recorded in `made`);
// nullopt when that frame is not refused.
std::optional<std::string> ErrorWithOtherPayloadTexts(const nlohmann::json& value,
                                                      std::vector<std::string>& made) {
  nlohmann::json changed = value;
  for (auto& [key, item] : changed.items())
    if (IsPayloadKey(key)) item = WithOtherTexts(item, made);
  auto text = MarshalWire(Json(changed));
  if (!text) return std::nullopt;
  auto refused = UnmarshalMessage(*text);
  if (refused) return std::nullopt;
  return refused.error().Message();
}

// A frame the envelope reader refuses may carry secrets in its payload: the error must not quote them.
base::Status CheckRefusal(std::string_view text, const base::Error& error) {
  auto value = ParseWire(text);
  if (!value || !value->is_object()) return base::Ok();
  std::vector<std::string> texts;
  std::vector<std::string> others;  // the texts of the other fields, which an error may quote
  for (const auto& [key, item] : value->items()) {
    if (IsPayloadKey(key)) {
      LongTexts(item, texts);
    } else {
      others.push_back(key);
      if (item.is_string()) others.push_back(item.get<std::string>());
    }
  }
  const std::string message = error.Message();
  // The error of the same frame with other payload texts, asked for once when needed: what it
  // still holds of a text found in the first error is the error's own wording, not the payload.
  bool asked = false;
  std::optional<std::string> second;
  std::vector<std::string> made;
  for (const auto& t : texts) {
    // A payload text that is also part of a field the error names (a long type made of the same
    // repeated character, say) says nothing about the payload.
    const bool elsewhere = std::any_of(others.begin(), others.end(),
                                       [&](const std::string& o) { return o.find(t) != std::string::npos; });
    if (elsewhere) continue;
    if (message.find(t) == std::string::npos) continue;
    // Nor does one that is part of the error's own words ("... type according to protocol").
    if (!asked) {
      asked = true;
      second = ErrorWithOtherPayloadTexts(*value, made);
    }
    const bool own_words = second && second->find(t) != std::string::npos &&
                           std::none_of(made.begin(), made.end(),
                                        [&](const std::string& m) { return m.find(t) != std::string::npos; });
    if (!own_words) return base::Fail("an envelope error quotes the payload");
  }
  return base::Ok();
}

base::Status CheckEnvelope(std::string_view text) {
  auto envelope = UnmarshalMessage(text);
  if (!envelope) return CheckRefusal(text, envelope.error());
  std::string written[3];
  const Envelope* current = &*envelope;
  std::optional<Envelope> again;
  for (auto& w : written) {
    auto out = MarshalMessage(*current);
    if (!out) return base::Fail("a parsed envelope cannot be written: " + out.error().Message());
    auto read = UnmarshalMessage(*out);
    if (!read) return base::Fail("written envelope does not parse: " + read.error().Message());
    if (TypeOf(*read) != TypeOf(*envelope) || ActionOf(*read) != ActionOf(*envelope) ||
        SessionIDOf(*read) != SessionIDOf(*envelope)) {
      return base::Fail("written envelope reads back with another type, action or session");
    }
    const auto* before = PayloadOf(*envelope);
    const auto* after = PayloadOf(*read);
    if (before && (before->has_value() != after->has_value() || (before->has_value() && **before != **after)))
      return base::Fail("written envelope reads back with another payload");
    w = std::move(*out);
    again = std::move(*read);
    current = &*again;
  }
  if (written[2] != written[1]) return base::Fail("written envelope does not settle");
  auto addressed = MarshalMessage(*envelope, "fuzz-session");
  if (!addressed) return base::Fail("envelope cannot be written with another session");
  auto readdressed = UnmarshalMessage(*addressed);
  if (!readdressed || SessionIDOf(*readdressed) != "fuzz-session")
    return base::Fail("envelope written with another session does not read back with it");
  return base::Ok();
}

}  // namespace

base::Status FuzzEnvelope(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto s = CheckWireJson(text); !s) return s;
  return CheckEnvelope(text);
}

}  // namespace corvane::message
