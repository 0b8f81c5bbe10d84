// libFuzzer entry (Clang, -fsanitize=fuzzer).
#include <cstddef>
#include <cstdint>

#include "domain/media/fuzz/media_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  corvane::media::fuzz::FuzzDepacketisers({data, size});
  return 0;
}
