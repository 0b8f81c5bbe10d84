#include "domain/media/camera/listing_fuzz.h"

#include <set>
#include <string_view>

#include "domain/media/camera/camera_discovery.h"

namespace corvane::media {

base::Status FuzzCameraListings(std::span<const std::uint8_t> data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  for (const auto& camera : ParseLibCameraOutput(text)) {
    if (camera.Name.empty()) return base::Fail("a camera without a name");
    if (camera.Type != kCameraTypeRaspberryPi) return base::Fail("a camera of another type");
    if (!camera.Properties.contains("model")) return base::Fail("a camera without its model");
    for (const auto& mode : camera.Modes) {
      if (mode.Width <= 0 || mode.Height <= 0) return base::Fail("a mode without a size");
    }
  }
  std::set<std::string> seen;
  for (const auto& format : ParseV4L2Formats(text)) {
    if (format.empty()) return base::Fail("an empty format");
    if (!seen.insert(format).second) return base::Fail("a format listed twice");
    if (text.find(format) == std::string_view::npos) return base::Fail("a format not in the text");
  }
  if (auto card = ParseV4L2CardType(text); card && text.find(*card) == std::string_view::npos) {
    return base::Fail("a card type not in the text");
  }
  return base::Ok();
}

}  // namespace corvane::media
