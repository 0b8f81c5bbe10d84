// libFuzzer entry (built with CORVANE_FUZZ and Clang).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "domain/media/camera/listing_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto s = corvane::media::FuzzCameraListings({data, size}); !s) {
    std::fprintf(stderr, "camera listing fuzz: %s\n", s.error().Message().c_str());
    std::abort();
  }
  return 0;
}
