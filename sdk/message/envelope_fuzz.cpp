#include "message/envelope_fuzz.h"

#include <string>
#include <string_view>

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

base::Status CheckEnvelope(std::string_view text) {
  auto envelope = UnmarshalMessage(text);
  if (!envelope) return base::Ok();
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
