#include "domain/media/codec/av1.h"

#include <fmt/format.h>

namespace corvane::media::codec::av1 {
namespace {

constexpr std::uint8_t kContinuation = 0x80;  // Z: the first element continues an OBU
constexpr std::uint8_t kContinues = 0x40;     // Y: the last element continues in the next packet
constexpr std::uint8_t kNewSequence = 0x08;   // N
constexpr std::uint8_t kHasSizeField = 0x02;
constexpr std::uint8_t kExtensionFlag = 0x04;

// One OBU to send: its header bytes without the size field, and its payload.
struct OBU {
  std::uint8_t header[2] = {0, 0};
  std::size_t header_size = 1;
  Bytes payload;
  std::size_t Size() const { return header_size + payload.size(); }
};

base::Status SplitOBUs(const Bytes& element, std::vector<OBU>& out) {
  std::size_t pos = 0;
  while (pos < element.size()) {
    const std::uint8_t h = element[pos];
    if (h & 0x80) return base::Fail("invalid OBU header (forbidden bit set)");
    OBU obu;
    obu.header_size = (h & kExtensionFlag) ? 2 : 1;
    if (element.size() - pos < obu.header_size) return base::Fail("OBU header is truncated");
    obu.header[0] = static_cast<std::uint8_t>(h & ~kHasSizeField);
    if (obu.header_size == 2) obu.header[1] = element[pos + 1];
    pos += obu.header_size;
    if (h & kHasSizeField) {
      auto size = ReadLEB128(element.span().subspan(pos));
      if (!size) return base::Fail(size.error());
      pos += size->second;
      if (size->first > element.size() - pos) return base::Fail("OBU size exceeds its element");
      obu.payload = element.Slice(pos, size->first);
      pos += size->first;
    } else {
      obu.payload = element.Slice(pos);
      pos = element.size();
    }
    const std::uint8_t type = (h >> 3) & 0x0F;
    if (type == kTemporalDelimiter || type == kTileList) continue;
    out.push_back(std::move(obu));
  }
  return base::Ok();
}

void PutLEB128(PayloadArena& arena, std::uint32_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    arena.Put(b);
  } while (v != 0);
}

}  // namespace

base::Result<std::pair<std::uint32_t, std::size_t>> ReadLEB128(std::span<const std::uint8_t> data) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i >= data.size()) return base::Fail("LEB128 value is truncated");
    value |= static_cast<std::uint64_t>(data[i] & 0x7F) << (7 * i);
    if ((data[i] & 0x80) == 0) {
      if (value > 0xFFFFFFFFull) return base::Fail("LEB128 value is too large");
      return std::pair{static_cast<std::uint32_t>(value), i + 1};
    }
  }
  return base::Fail("LEB128 value is too long");
}

std::size_t LEB128Size(std::uint32_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

const std::size_t Encoder::kMinPayloadSize = 4;

base::Result<std::vector<rtp::Packet>> Encoder::Encode(const std::vector<Bytes>& tu) {
  std::vector<OBU> obus;
  obus.reserve(tu.size());
  for (const Bytes& element : tu) {
    if (auto s = SplitOBUs(element, obus); !s) return base::Fail(s.error());
  }
  if (obus.empty()) return base::Fail("temporal unit contains no OBUs");
  std::size_t total = 0;
  bool new_sequence = false;
  for (const OBU& o : obus) {
    total += o.Size();
    if (((o.header[0] >> 3) & 0x0F) == kSequenceHeader) new_sequence = true;
  }
  if (total > kMaxTemporalUnitSize) return base::Fail("temporal unit is too big");

  // Lay the OBUs out over packets, every element with its length (W = 0): an OBU that does not
  // fit the rest of a packet fills it and continues in the next one.
  struct Piece {
    std::size_t obu, offset, length;
  };
  const std::size_t max = options_.payload_max_size;
  std::vector<std::vector<Piece>> layout(1);
  std::size_t used = 1;
  for (std::size_t i = 0; i < obus.size(); ++i) {
    const std::size_t size = obus[i].Size();
    std::size_t off = 0;
    while (off < size) {
      const std::size_t rest = size - off;
      const std::size_t space = max - used;
      if (LEB128Size(static_cast<std::uint32_t>(rest)) + rest <= space) {
        layout.back().push_back({i, off, rest});
        used += LEB128Size(static_cast<std::uint32_t>(rest)) + rest;
        break;
      }
      const std::size_t fits = space > LEB128Size(static_cast<std::uint32_t>(space))
                                   ? space - LEB128Size(static_cast<std::uint32_t>(space))
                                   : 0;
      if (fits > 0) {
        layout.back().push_back({i, off, fits});
        off += fits;
      }
      layout.emplace_back();
      used = 1;
    }
  }
  if (layout.back().empty()) layout.pop_back();

  PayloadArena arena(total + layout.size() * 8);
  for (std::size_t p = 0; p < layout.size(); ++p) {
    const auto& pieces = layout[p];
    const Piece& first = pieces.front();
    const Piece& last = pieces.back();
    std::uint8_t agg = 0;
    if (first.offset > 0) agg |= kContinuation;
    if (last.offset + last.length < obus[last.obu].Size()) agg |= kContinues;
    if (p == 0 && new_sequence) agg |= kNewSequence;
    arena.Begin();
    arena.Put(agg);
    for (const Piece& piece : pieces) {
      const OBU& o = obus[piece.obu];
      PutLEB128(arena, static_cast<std::uint32_t>(piece.length));
      std::size_t off = piece.offset, left = piece.length;
      for (; off < o.header_size && left > 0; ++off, --left) arena.Put(o.header[off]);
      if (left > 0) arena.Put(o.payload.span().subspan(off - o.header_size, left));
    }
    arena.End();
  }
  return numbering_.MakeAll(arena.Finish());
}

void Decoder::Reset() {
  fragment_.Reset();
  tu_.clear();
  tu_size_ = 0;
  in_unit_ = false;
}

base::Status Decoder::push(Bytes obu) {
  const std::uint8_t type = Type(obu);
  if (type == kTemporalDelimiter || type == kTileList) return base::Ok();
  if (tu_.size() >= kMaxOBUsPerTemporalUnit) {
    return base::Fail(fmt::format("OBU count exceeds maximum allowed ({})", kMaxOBUsPerTemporalUnit));
  }
  if (obu.size() > kMaxTemporalUnitSize - tu_size_) {
    return base::Fail(fmt::format("temporal unit size exceeds maximum allowed ({})", kMaxTemporalUnitSize));
  }
  tu_size_ += obu.size();
  tu_.push_back(std::move(obu));
  return base::Ok();
}

base::Result<DecodeStatus> Decoder::Decode(const rtp::Packet& packet, std::vector<Bytes>& tu) {
  const Bytes& payload = packet.payload;
  const bool marker = packet.header.marker;
  const std::uint16_t seq = packet.header.sequence_number;
  const std::uint32_t ts = packet.header.timestamp;
  const bool continuation = !payload.empty() && (payload[0] & kContinuation) != 0;

  // Drops what was gathered and skips the rest of this packet's unit.
  auto abandon = [&](std::string message) -> base::Result<DecodeStatus> {
    Reset();
    skipping_ = !marker;
    skip_timestamp_ = ts;
    return base::Fail(std::move(message));
  };

  if (skipping_) {
    if (ts == skip_timestamp_ || continuation) {
      skip_timestamp_ = ts;
      skipping_ = !marker;
      return DecodeStatus::kNonStartingFragment;
    }
    skipping_ = false;
  }
  if (in_unit_ && (seq != next_seq_ || ts != unit_timestamp_)) {
    // A packet of a later unit that starts cleanly begins that unit; the unfinished one is dropped.
    const bool new_unit = ts != unit_timestamp_ && !continuation;
    Reset();
    if (!new_unit) return abandon("discarding frame since a RTP packet is missing");
  }
  if (payload.size() < 2) return abandon("payload is too short");

  const std::uint8_t agg = payload[0];
  const std::size_t count = (agg >> 4) & 3;
  std::vector<Bytes> elements;
  std::size_t pos = 1;
  while (pos < payload.size()) {
    std::size_t length = payload.size() - pos;
    if (count == 0 || elements.size() + 1 < count) {
      auto l = ReadLEB128(payload.span().subspan(pos));
      if (!l) return abandon(l.error().Message());
      pos += l->second;
      if (l->first > payload.size() - pos) return abandon("OBU element length exceeds the payload");
      length = l->first;
    }
    if (length == 0) return abandon("OBU element is empty");
    elements.push_back(payload.Slice(pos, length));
    pos += length;
  }
  if (elements.empty() || (count != 0 && elements.size() != count))
    return abandon("invalid aggregation header");

  const bool continues = (agg & kContinues) != 0;
  if (continuation && fragment_.Empty()) {
    if (in_unit_) return abandon("received an OBU continuation without its first fragment");
    // The unit's start was not seen: skip to its end.
    skipping_ = !marker;
    skip_timestamp_ = ts;
    return DecodeStatus::kNonStartingFragment;
  }
  if (!continuation && !fragment_.Empty()) return abandon("OBU fragment is not continued");
  if (!in_unit_) {
    in_unit_ = true;
    unit_timestamp_ = ts;
  }
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const bool last = i + 1 == elements.size();
    if ((i == 0 && continuation) || (last && continues)) {
      if (auto s = fragment_.Append(std::move(elements[i])); !s) return abandon(s.error().Message());
      if (last && continues) break;
      elements[i] = fragment_.Take();
    }
    if (auto s = push(std::move(elements[i])); !s) return abandon(s.error().Message());
  }
  next_seq_ = static_cast<std::uint16_t>(seq + 1);

  if (!marker) return DecodeStatus::kNeedMore;
  if (continues) return abandon("temporal unit ends inside an OBU");
  if (tu_.empty()) return abandon("temporal unit contains no OBUs");
  tu = std::move(tu_);
  Reset();
  return DecodeStatus::kComplete;
}

}  // namespace corvane::media::codec::av1
