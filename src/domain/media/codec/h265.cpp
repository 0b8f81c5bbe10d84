#include "domain/media/codec/h265.h"

#include <fmt/format.h>

namespace corvane::media::codec::h265 {

std::optional<bool> FirstSliceSegmentInPic(std::span<const std::uint8_t> nalu) {
  if (nalu.size() < 3 || ((nalu[0] >> 1) & 0x3F) > 31) return std::nullopt;
  return (nalu[2] & 0x80) != 0;
}

const std::size_t Encoder::kMinPayloadSize = 8;

Encoder::Encoder(const EncoderOptions& options) : Packetiser(options) {}

base::Result<Encoder> Encoder::New(const EncoderOptions& options) {
  if (options.max_don_diff < 0 || options.max_don_diff > 32767)
    return base::Fail("invalid maximum DON difference");
  return Packetiser::New(options);
}

base::Result<std::vector<rtp::Packet>> Encoder::Encode(const std::vector<Bytes>& au) {
  const bool donl = options_.max_don_diff > 0;
  const std::size_t max = options_.payload_max_size;
  std::size_t total = 0, count = 0;
  for (const Bytes& n : au) {
    if (n.empty()) continue;
    if (n.size() < 2) return base::Fail("NALU is too short");
    total += n.size();
    ++count;
  }
  PayloadArena arena(total + 5 * count + 5 * (total / (max - 5) + 1) + 8);

  struct Item {
    const Bytes* nalu;
    std::uint16_t don;
  };
  std::vector<Item> batch;
  std::size_t batch_size = 0;
  auto flush_batch = [&] {
    if (batch.empty()) return;
    arena.Begin();
    if (batch.size() == 1) {
      const Bytes& n = *batch[0].nalu;
      arena.Put(n[0]);
      arena.Put(n[1]);
      if (donl) arena.Put16(batch[0].don);
      arena.Put(n.span().subspan(2));
    } else {
      // Aggregation header: lowest layer id and temporal id, forbidden bit of any unit.
      std::uint8_t f = 0, layer = 0x3F, tid = 7;
      for (const Item& it : batch) {
        const Bytes& n = *it.nalu;
        f |= n[0] & 0x80;
        layer = std::min<std::uint8_t>(layer, static_cast<std::uint8_t>(((n[0] & 1) << 5) | (n[1] >> 3)));
        tid = std::min<std::uint8_t>(tid, n[1] & 7);
      }
      arena.Put(static_cast<std::uint8_t>(f | (kAggregationUnit << 1) | (layer >> 5)));
      arena.Put(static_cast<std::uint8_t>(((layer & 0x1F) << 3) | tid));
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (donl) {
          if (i == 0)
            arena.Put16(batch[i].don);
          else
            arena.Put(static_cast<std::uint8_t>(batch[i].don - batch[i - 1].don - 1));
        }
        arena.Put16(static_cast<std::uint16_t>(batch[i].nalu->size()));
        arena.Put(batch[i].nalu->span());
      }
    }
    arena.End();
    batch.clear();
    batch_size = 0;
  };

  for (const Bytes& nalu : au) {
    if (nalu.empty()) continue;
    const std::uint16_t don = don_++;
    const std::size_t single = nalu.size() + (donl ? 2 : 0);
    if (single <= max) {
      // Cost inside an aggregation packet: DONL (first) or DOND (later), size, unit.
      const std::size_t item = (donl ? (batch.empty() ? 2 : 1) : 0) + 2 + nalu.size();
      if (!batch.empty() && 2 + batch_size + item > max) flush_batch();
      const std::size_t item_now = (donl ? (batch.empty() ? 2 : 1) : 0) + 2 + nalu.size();
      batch.push_back({&nalu, don});
      batch_size += item_now;
      continue;
    }
    flush_batch();
    const std::uint8_t type = Type(nalu);
    const std::size_t overhead = 3 + (donl ? 2 : 0);
    std::size_t pos = 2;
    while (pos < nalu.size()) {
      const bool start = pos == 2;
      const std::size_t room = max - (start ? overhead : 3);
      const std::size_t len = std::min(room, nalu.size() - pos);
      const bool end = pos + len == nalu.size();
      arena.Begin();
      arena.Put(static_cast<std::uint8_t>((nalu[0] & 0x81) | (kFragmentationUnit << 1)));
      arena.Put(nalu[1]);
      arena.Put(static_cast<std::uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | type));
      if (start && donl) arena.Put16(don);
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
  const bool continues = !fragments_.Empty() && payload.size() >= 3 &&
                         ((payload[0] >> 1) & 0x3F) == kFragmentationUnit && (payload[2] & 0x80) == 0;
  return au_.Step(
      packet, continues, [this] { fragments_.Reset(); }, [this](const rtp::Packet& p) { return Read(p); },
      au);
}

base::Result<std::optional<DecodeStatus>> Decoder::Read(const rtp::Packet& packet) {
  const std::uint32_t timestamp = packet.header.timestamp;
  const Bytes& payload = packet.payload;
  if (payload.size() < 2) return base::Fail("payload is too short");
  const std::uint8_t type = (payload[0] >> 1) & 0x3F;

  if (type == kFragmentationUnit) {
    const std::size_t head = 3;
    if (payload.size() < head) return base::Fail("invalid FU packet (invalid size)");
    const bool start = (payload[2] & 0x80) != 0;
    const bool end = (payload[2] & 0x40) != 0;
    if (start) {
      if (end) {
        fragments_.Reset();
        return base::Fail("invalid FU packet (can't contain both a start and end bit)");
      }
      std::size_t pos = head;
      if (donl_) {
        if (payload.size() < head + 2) return base::Fail("invalid FU packet (invalid size)");
        pos += 2;
      }
      const std::uint8_t fu_type = payload[2] & 0x3F;
      auto header = Bytes::Of({static_cast<std::uint8_t>((payload[0] & 0x81) | (fu_type << 1)), payload[1]});
      if (auto s = fragments_.Begin(std::move(header), payload.Slice(pos), packet.header.sequence_number); !s)
        return base::Fail(s.error());
      return DecodeStatus::kNeedMore;
    }
    Bytes nalu;
    auto got = fragments_.Continue(payload.Slice(head), packet.header.sequence_number, end, nalu);
    if (!got) return base::Fail(got.error());
    if (*got != DecodeStatus::kComplete) return *got;
    if (auto s = au_.Append(std::move(nalu), timestamp); !s) return base::Fail(s.error());
  } else {
    fragments_.Reset();
    if (type == kAggregationUnit) {
      std::size_t pos = 2;
      bool first = true;
      bool any = false;
      while (pos < payload.size()) {
        if (donl_) {
          const std::size_t don_size = first ? 2 : 1;
          if (payload.size() - pos < don_size) return base::Fail("invalid aggregation packet (invalid size)");
          pos += don_size;
        }
        if (payload.size() - pos < 2) return base::Fail("invalid aggregation packet (invalid size)");
        const std::size_t size = (static_cast<std::size_t>(payload[pos]) << 8) | payload[pos + 1];
        pos += 2;
        if (size == 0 || size > payload.size() - pos)
          return base::Fail("invalid aggregation packet (invalid size)");
        if (auto s = au_.Append(payload.Slice(pos, size), timestamp); !s) return base::Fail(s.error());
        any = true;
        first = false;
        pos += size;
      }
      if (!any) return base::Fail("aggregation packet doesn't contain any NALU");
    } else if (type == kPACI) {
      return base::Fail("PACI packets are not supported");
    } else if (type > kPACI) {
      return base::Fail(fmt::format("invalid NALU type ({})", type));
    } else if (donl_) {
      if (payload.size() < 4) return base::Fail("payload is too short");
      std::vector<std::uint8_t> nalu;
      nalu.reserve(payload.size() - 2);
      nalu.push_back(payload[0]);
      nalu.push_back(payload[1]);
      nalu.insert(nalu.end(), payload.begin() + 4, payload.end());
      if (auto s = au_.Append(Bytes(std::move(nalu)), timestamp); !s) return base::Fail(s.error());
    } else {
      if (auto s = au_.Append(payload, timestamp); !s) return base::Fail(s.error());
    }
  }

  return std::nullopt;
}

}  // namespace corvane::media::codec::h265
