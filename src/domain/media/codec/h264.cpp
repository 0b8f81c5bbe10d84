#include "domain/media/codec/h264.h"

#include <fmt/format.h>

#include <cstring>

namespace corvane::media::codec::h264 {

std::optional<std::uint32_t> FirstMbInSlice(std::span<const std::uint8_t> nalu) {
  if (nalu.empty()) return std::nullopt;
  const std::uint8_t type = nalu[0] & 0x1F;
  if (type != kNonIDR && type != 2 && type != kIDR) return std::nullopt;
  return RbspReader(nalu.subspan(1)).UE();
}

const std::size_t Encoder::kMinPayloadSize = 3;

Encoder::Encoder(const EncoderOptions& options) : Packetiser(options) {}

base::Result<Encoder> Encoder::New(const EncoderOptions& options) {
  if (options.packetization_mode >= 2) return base::Fail("PacketizationMode >= 2 is not supported");
  return Packetiser::New(options);
}

base::Result<std::vector<rtp::Packet>> Encoder::Encode(const std::vector<Bytes>& au) {
  const std::size_t max = options_.payload_max_size;
  std::size_t total = 0, count = 0;
  for (const Bytes& n : au) {
    total += n.size();
    if (!n.empty()) ++count;
  }
  PayloadArena arena(total + 3 * count + 2 * (total / (max - 2) + 1) + 8);

  // Pending small NAL units that may share one aggregation packet.
  std::vector<const Bytes*> batch;
  std::size_t batch_size = 1;  // STAP-A header
  auto flush_batch = [&] {
    if (batch.empty()) return;
    arena.Begin();
    if (batch.size() == 1) {
      arena.Put(batch[0]->span());
    } else {
      std::uint8_t f = 0, nri = 0;
      for (const Bytes* n : batch) {
        f |= (*n)[0] & 0x80;
        nri = std::max<std::uint8_t>(nri, (*n)[0] & 0x60);
      }
      arena.Put(static_cast<std::uint8_t>(f | nri | kSTAPA));
      for (const Bytes* n : batch) {
        arena.Put16(static_cast<std::uint16_t>(n->size()));
        arena.Put(n->span());
      }
    }
    arena.End();
    batch.clear();
    batch_size = 1;
  };

  for (const Bytes& nalu : au) {
    if (nalu.empty()) continue;
    if (nalu.size() <= max) {
      const bool aggregate = options_.packetization_mode == 1 && nalu.size() <= 0xFFFF;
      if (!aggregate) {
        flush_batch();
        batch.push_back(&nalu);
        flush_batch();
        continue;
      }
      // A STAP-A of the batch and this unit: one header byte, then a 2-byte size before each unit.
      if (!batch.empty() && batch_size + 2 + nalu.size() > max) flush_batch();
      if (batch.empty())
        batch_size = 1 + 2 + nalu.size();
      else
        batch_size += 2 + nalu.size();
      batch.push_back(&nalu);
      continue;
    }
    flush_batch();
    // FU-A: indicator and header, then the unit's body in pieces.
    const std::uint8_t header = nalu[0];
    const std::size_t piece = max - 2;
    std::size_t pos = 1;
    while (pos < nalu.size()) {
      const std::size_t len = std::min(piece, nalu.size() - pos);
      const bool start = pos == 1;
      const bool end = pos + len == nalu.size();
      arena.Begin();
      arena.Put(static_cast<std::uint8_t>((header & 0xE0) | kFUA));
      arena.Put(static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (header & 0x1F)));
      arena.Put(nalu.span().subspan(pos, len));
      arena.End();
      pos += len;
    }
  }
  flush_batch();

  return numbering_.MakeAll(arena.Finish());
}

base::Result<DecodeStatus> Decoder::Decode(const rtp::Packet& packet, std::vector<Bytes>& au) {
  const Bytes& payload = packet.payload;
  const bool continues =
      !fragments_.Empty() && payload.size() >= 2 && (payload[0] & 0x1F) == kFUA && (payload[1] & 0x80) == 0;
  return au_.Step(
      packet, continues, [this] { fragments_.Reset(); }, [this](const rtp::Packet& p) { return Read(p); },
      au);
}

base::Result<std::optional<DecodeStatus>> Decoder::Read(const rtp::Packet& packet) {
  const std::uint32_t timestamp = packet.header.timestamp;
  const Bytes& payload = packet.payload;
  if (payload.empty()) return base::Fail("payload is too short");
  const std::uint8_t type = payload[0] & 0x1F;

  if (type == kFUA) {
    if (payload.size() < 2) return base::Fail("invalid FU-A packet (invalid size)");
    const bool start = (payload[1] & 0x80) != 0;
    const bool end = (payload[1] & 0x40) != 0;
    if (start) {
      if (end) {
        fragments_.Reset();
        return base::Fail("invalid FU-A packet (can't contain both a start and end bit)");
      }
      // The NAL header rebuilt from the FU indicator and the FU header.
      const auto header = static_cast<std::uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F));
      if (auto s = fragments_.Begin(Bytes::Of({header}), payload.Slice(2), packet.header.sequence_number); !s)
        return base::Fail(s.error());
      return DecodeStatus::kNeedMore;
    }
    Bytes nalu;
    auto got = fragments_.Continue(payload.Slice(2), packet.header.sequence_number, end, nalu);
    if (!got) return base::Fail(got.error());
    if (*got != DecodeStatus::kComplete) return *got;
    if (auto s = au_.Append(std::move(nalu), timestamp); !s) return base::Fail(s.error());
  } else {
    // A unit that is not a fragment ends any fragmented one left incomplete.
    fragments_.Reset();
    switch (type) {
      case kSTAPA: {
        std::size_t pos = 1;
        bool any = false;
        while (pos < payload.size()) {
          if (payload.size() - pos < 2) return base::Fail("invalid STAP-A packet (invalid size)");
          const std::size_t size = (static_cast<std::size_t>(payload[pos]) << 8) | payload[pos + 1];
          pos += 2;
          if (size == 0) {
            // Some encoders pad aggregation packets with zeroes.
            break;
          }
          if (size > payload.size() - pos) return base::Fail("invalid STAP-A packet (invalid size)");
          if (auto s = au_.Append(payload.Slice(pos, size), timestamp); !s) return base::Fail(s.error());
          any = true;
          pos += size;
        }
        if (!any) return base::Fail("STAP-A packet doesn't contain any NALU");
        break;
      }
      case kSTAPB:
      case kMTAP16:
      case kMTAP24:
      case kFUB:
        return base::Fail(fmt::format("packet type not supported ({})", type));
      case 0:
      case 30:
      case 31:
        return base::Fail(fmt::format("invalid NALU type ({})", type));
      default:
        if (auto s = au_.Append(payload, timestamp); !s) return base::Fail(s.error());
        break;
    }
  }

  return std::nullopt;
}

}  // namespace corvane::media::codec::h264
