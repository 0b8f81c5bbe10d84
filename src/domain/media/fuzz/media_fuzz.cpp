#include "domain/media/fuzz/media_fuzz.h"

#include <string_view>
#include <vector>

#include "domain/media/codec/h264.h"
#include "domain/media/codec/h265.h"
#include "domain/media/codec/lpcm.h"
#include "domain/media/codec/mpeg4audio.h"
#include "domain/media/description/session.h"
#include "domain/media/rtp/rtcp.h"
#include "domain/media/stream/formatprocessor/internal.h"

namespace corvane::media::fuzz {
namespace {

std::vector<rtp::Packet> SplitPackets(std::span<const std::uint8_t> data) {
  std::vector<rtp::Packet> out;
  std::uint16_t seq = 0;
  std::size_t pos = 0;
  while (pos + 3 <= data.size() && out.size() < 4096) {
    const std::uint8_t flags = data[pos];
    const std::size_t len = (static_cast<std::size_t>(data[pos + 1]) << 8) | data[pos + 2];
    pos += 3;
    const std::size_t n = std::min(len, data.size() - pos);
    rtp::Packet p;
    p.header.marker = (flags & 1) != 0;
    seq = static_cast<std::uint16_t>(seq + (flags >> 1));
    p.header.sequence_number = seq;
    p.payload = Bytes::Copy(data.subspan(pos, n));
    out.push_back(std::move(p));
    pos += n;
  }
  return out;
}

template <typename Decoder, typename Out>
void Feed(Decoder& d, const std::vector<rtp::Packet>& packets) {
  for (const auto& p : packets) {
    Out out{};
    (void)d.Decode(p, out);
  }
}

}  // namespace

void FuzzDepacketisers(std::span<const std::uint8_t> data) {
  const auto packets = SplitPackets(data);
  codec::h264::Decoder h264;
  Feed<codec::h264::Decoder, std::vector<Bytes>>(h264, packets);
  for (int don : {0, 1}) {
    codec::h265::Decoder h265(don);
    Feed<codec::h265::Decoder, std::vector<Bytes>>(h265, packets);
  }
  codec::mpeg4audio::Layout generic;
  for (auto [size, index] : {std::pair{13, 3}, std::pair{1, 0}, std::pair{32, 32}}) {
    generic.size_length = size;
    generic.index_length = index;
    generic.index_delta_length = index;
    auto d = codec::mpeg4audio::Decoder::New(generic);
    if (d) Feed<codec::mpeg4audio::Decoder, std::vector<Bytes>>(*d, packets);
  }
  codec::mpeg4audio::Layout latm;
  latm.latm = true;
  if (auto d = codec::mpeg4audio::Decoder::New(latm))
    Feed<codec::mpeg4audio::Decoder, std::vector<Bytes>>(*d, packets);
  if (auto d = codec::lpcm::Decoder::New(24, 2)) Feed<codec::lpcm::Decoder, Bytes>(*d, packets);
  for (const auto& p : packets) {
    (void)formatprocessor::rtpH264ExtractParams(p.payload);
    (void)formatprocessor::rtpH265ExtractParams(p.payload, false);
    (void)formatprocessor::rtpH265ExtractParams(p.payload, true);
  }
}

void FuzzRTPAndRTCP(std::span<const std::uint8_t> data) {
  if (auto p = rtp::Packet::Unmarshal(Bytes::Copy(data))) (void)p->Marshal();
  if (auto r = rtcp::Unmarshal(data)) (void)rtcp::MarshalCompound(*r);
}

void FuzzSDP(std::span<const std::uint8_t> data) {
  (void)description::ParseSDP(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace corvane::media::fuzz
