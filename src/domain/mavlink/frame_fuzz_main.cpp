// libFuzzer entry (built with CORVANE_FUZZ and Clang).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "domain/mavlink/frame_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto s = corvane::mavlink::FuzzFrameParser({data, size}); !s) {
    std::fprintf(stderr, "mavlink frame fuzz: %s\n", s.error().Message().c_str());
    std::abort();
  }
  return 0;
}
