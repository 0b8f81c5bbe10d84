// libFuzzer entry (built with CORVANE_FUZZ and Clang).
#include <cstddef>
#include <cstdint>

#include "domain/media/codec/depacketiser_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::media::codec::FuzzPayloadFormats({data, size});
  return 0;
}
