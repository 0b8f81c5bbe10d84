#include "message/envelope_fuzz.h"

#include <string>
#include <string_view>
#include <vector>

#include "message/envelope.h"
#include "message/wire_json.h"

namespace corvane::message {
namespace {

base::Status CheckWireJson(std::string_view text) {
  auto value = ParseWire(text);
  if (!value) return base::Ok();
  auto written = MarshalWire(Json(*value));
  if (!written) return base::Fail("a parsed value cannot be written: " + written.error().Message());
  auto again = ParseWire(*written);
  if (!again) return base::Fail("written JSON does not parse: " + again.error().Message());
  if (*again != *value) return base::Fail("written JSON reads back to another value");
  auto rewritten = MarshalWire(Json(*again));
  if (!rewritten || *rewritten != *written)
    return base::Fail("written JSON is not written the same way twice");
  return base::Ok();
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

// A frame the envelope reader refuses may carry secrets in its payload: the error must not quote them.
base::Status CheckRefusal(std::string_view text, const base::Error& error) {
  auto value = ParseWire(text);
  if (!value || !value->is_object()) return base::Ok();
  std::vector<std::string> texts;
  for (const auto& [key, item] : value->items()) {
    std::string lower = key;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == "payload") LongTexts(item, texts);
  }
  const std::string message = error.Message();
  for (const auto& t : texts) {
    if (message.find(t) != std::string::npos) return base::Fail("an envelope error quotes the payload");
  }
  return base::Ok();
}

base::Status CheckEnvelope(std::string_view text) {
  auto envelope = UnmarshalMessage(text);
  if (!envelope) return CheckRefusal(text, envelope.error());
  auto written = MarshalMessage(*envelope);
  if (!written) return base::Fail("a parsed envelope cannot be written: " + written.error().Message());
  auto again = UnmarshalMessage(*written);
  if (!again) return base::Fail("written envelope does not parse: " + again.error().Message());
  if (TypeOf(*again) != TypeOf(*envelope) || ActionOf(*again) != ActionOf(*envelope) ||
      SessionIDOf(*again) != SessionIDOf(*envelope)) {
    return base::Fail("written envelope reads back with another type, action or session");
  }
  auto rewritten = MarshalMessage(*again);
  if (!rewritten || *rewritten != *written) return base::Fail("envelope is not written the same way twice");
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
