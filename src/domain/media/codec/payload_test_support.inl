// Template definitions of payload_test_support.h.
#include <gtest/gtest.h>

namespace corvane::media::codec::testing {

template <typename Decoder, typename Out>
std::vector<Out> DecodeAll(Decoder& decoder, const std::vector<rtp::Packet>& packets) {
  std::vector<Out> out;
  for (const rtp::Packet& p : packets) {
    Out item{};
    auto st = decoder.Decode(p, item);
    if (!st) {
      ADD_FAILURE() << "packet " << p.header.sequence_number << ": " << st.error().Message();
      return out;
    }
    if (*st == DecodeStatus::kComplete) out.push_back(std::move(item));
  }
  return out;
}

}  // namespace corvane::media::codec::testing
