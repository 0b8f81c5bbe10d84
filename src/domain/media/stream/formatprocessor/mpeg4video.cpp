#include <algorithm>

#include "domain/media/stream/formatprocessor/more.h"

namespace corvane::media::formatprocessor {
namespace {

constexpr std::uint8_t kVisualObjectSequence[] = {0, 0, 1, 0xB0};
constexpr std::uint8_t kGroupOfVOP[] = {0, 0, 1, 0xB3};

// Offset of the first group-of-VOP start code at or after `from`, or npos.
std::size_t FindGroupOfVOP(const Bytes& data, std::size_t from) {
  if (data.size() < from + 4) return std::string_view::npos;
  auto it = std::search(data.begin() + from, data.end(), std::begin(kGroupOfVOP), std::end(kGroupOfVOP));
  return it == data.end() ? std::string_view::npos : static_cast<std::size_t>(it - data.begin());
}

bool StartsWithVisualObjectSequence(const Bytes& data) {
  return data.size() >= 4 &&
         std::equal(std::begin(kVisualObjectSequence), std::end(kVisualObjectSequence), data.begin());
}

}  // namespace

void mpeg4Video::updateTrackParameters(const Bytes& data) {
  if (!StartsWithVisualObjectSequence(data)) return;
  const std::size_t gov = FindGroupOfVOP(data, 4);
  if (gov == std::string_view::npos) return;
  const Bytes config = data.Slice(0, gov);
  // A copy: the configuration outlives the packet it came in.
  if (!(config == Format->SafeConfig())) Format->SafeSetParams(Bytes::Copy(config.span()));
}

Bytes mpeg4Video::remuxFrame(const Bytes& frame) const {
  Bytes out = frame;
  if (StartsWithVisualObjectSequence(out)) {
    if (const std::size_t gov = FindGroupOfVOP(out, 4); gov != std::string_view::npos) out = out.Slice(gov);
  }
  if (FindGroupOfVOP(out, 0) == std::string_view::npos) return out;
  const Bytes config = Format->SafeConfig();
  if (config.empty()) return out;
  std::vector<std::uint8_t> joined;
  joined.reserve(config.size() + out.size());
  joined.insert(joined.end(), config.begin(), config.end());
  joined.insert(joined.end(), out.begin(), out.end());
  return Bytes(std::move(joined));
}

base::Status mpeg4Video::initialize() {
  if (GenerateRTPPackets) {
    codec::mpeg4video::EncoderOptions o;
    o.payload_type = Format->PayloadType();
    o.payload_max_size = UDPMaxPayloadSize - rtp::kHeaderSize;
    auto e = codec::mpeg4video::Encoder::New(o);
    if (!e) return base::Fail(e.error());
    encoder.emplace(std::move(*e));
  }
  return DrawRandomStart();
}

base::Result<std::shared_ptr<unit::Unit>> mpeg4Video::ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                                       std::int64_t pts, bool decode) {
  auto u = std::make_shared<unit::MPEG4Video>();
  u->NTP = ntp;
  u->PTS = pts;
  updateTrackParameters(packet.payload);
  if (auto s = CheckSize(packet); !s) return base::Fail(s.error());
  if (decode || decoder) {
    if (!decoder) decoder.emplace();
    Bytes frame;
    auto st = decoder->Decode(packet, frame);
    if (!st) return base::Fail(st.error());
    if (*st == codec::DecodeStatus::kNonStartingFragment) {
      return base::Fail("received a non-starting fragment without any previous starting fragment");
    }
    if (*st == codec::DecodeStatus::kComplete) u->Frame = remuxFrame(frame);
  }
  u->RTPPackets.push_back(std::move(packet));
  return u;
}

base::Status mpeg4Video::ProcessUnit(unit::Unit& unit) {
  auto* u = dynamic_cast<unit::MPEG4Video*>(&unit);
  if (u == nullptr) return base::Fail("unit is not an MPEG-4 video unit");
  if (!encoder) return base::Fail("RTP packetiser is not available");
  updateTrackParameters(u->Frame);
  u->Frame = remuxFrame(u->Frame);
  if (u->Frame.empty()) return base::Ok();
  auto packets = encoder->Encode(u->Frame);
  if (!packets) return base::Fail(packets.error());
  for (auto& p : *packets) p.header.timestamp = Stamp(u->PTS, p.header.timestamp);
  u->RTPPackets = std::move(*packets);
  return base::Ok();
}

}  // namespace corvane::media::formatprocessor
