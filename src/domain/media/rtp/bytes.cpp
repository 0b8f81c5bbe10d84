#include "domain/media/rtp/bytes.h"

namespace corvane::media {

// Out of line: inlined into callers, GCC 12 at -O2 and above reports a false
// -Wfree-nonheap-object on the moved-from vector.
Bytes::Bytes(std::vector<std::uint8_t> data) {
  if (data.empty()) return;
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes Bytes::Copy(std::span<const std::uint8_t> data) {
  return Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
}

}  // namespace corvane::media
