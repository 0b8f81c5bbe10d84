#include "domain/media/rtp/rtcp.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::media::rtcp {
namespace {

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Get32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Writes the common header; `size` is the whole packet's length in bytes (a multiple of 4).
base::Status PutHeader(std::vector<std::uint8_t>& out, std::size_t count, std::uint8_t type,
                       std::size_t size) {
  if (count > 31) return base::Fail("too many RTCP report blocks or chunks");
  if (size % 4 != 0 || size / 4 - 1 > 0xFFFF) return base::Fail("invalid RTCP packet length");
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  out.push_back(type);
  Put16(out, static_cast<std::uint16_t>(size / 4 - 1));
  return base::Ok();
}

void PutReport(std::vector<std::uint8_t>& out, const ReceptionReport& r) {
  Put32(out, r.ssrc);
  out.push_back(r.fraction_lost);
  out.push_back(static_cast<std::uint8_t>(r.total_lost >> 16));
  out.push_back(static_cast<std::uint8_t>(r.total_lost >> 8));
  out.push_back(static_cast<std::uint8_t>(r.total_lost));
  Put32(out, r.last_sequence_number);
  Put32(out, r.jitter);
  Put32(out, r.last_sender_report);
  Put32(out, r.delay);
}

ReceptionReport GetReport(const std::uint8_t* p) {
  ReceptionReport r;
  r.ssrc = Get32(p);
  r.fraction_lost = p[4];
  r.total_lost = (static_cast<std::uint32_t>(p[5]) << 16) | (static_cast<std::uint32_t>(p[6]) << 8) | p[7];
  r.last_sequence_number = Get32(p + 8);
  r.jitter = Get32(p + 12);
  r.last_sender_report = Get32(p + 16);
  r.delay = Get32(p + 20);
  return r;
}

std::size_t ChunkSize(const SourceDescriptionChunk& c) {
  std::size_t n = 4;
  for (const auto& item : c.items) n += 2 + item.text.size();
  n += 1;  // the terminating null item
  return (n + 3) / 4 * 4;
}

}  // namespace

base::Result<std::vector<std::uint8_t>> SenderReport::Marshal() const {
  std::vector<std::uint8_t> out;
  out.reserve(MarshalSize());
  if (auto s = PutHeader(out, reports.size(), kTypeSenderReport, MarshalSize()); !s)
    return base::Fail(s.error());
  Put32(out, ssrc);
  Put32(out, static_cast<std::uint32_t>(ntp_time >> 32));
  Put32(out, static_cast<std::uint32_t>(ntp_time));
  Put32(out, rtp_time);
  Put32(out, packet_count);
  Put32(out, octet_count);
  for (const auto& r : reports) PutReport(out, r);
  return out;
}

base::Result<std::vector<std::uint8_t>> ReceiverReport::Marshal() const {
  std::vector<std::uint8_t> out;
  out.reserve(MarshalSize());
  if (auto s = PutHeader(out, reports.size(), kTypeReceiverReport, MarshalSize()); !s)
    return base::Fail(s.error());
  Put32(out, ssrc);
  for (const auto& r : reports) PutReport(out, r);
  return out;
}

std::size_t SourceDescription::MarshalSize() const {
  std::size_t n = 4;
  for (const auto& c : chunks) n += ChunkSize(c);
  return n;
}

base::Result<std::vector<std::uint8_t>> SourceDescription::Marshal() const {
  std::vector<std::uint8_t> out;
  out.reserve(MarshalSize());
  if (auto s = PutHeader(out, chunks.size(), kTypeSourceDescription, MarshalSize()); !s) {
    return base::Fail(s.error());
  }
  for (const auto& c : chunks) {
    const std::size_t start = out.size();
    Put32(out, c.source);
    for (const auto& item : c.items) {
      if (item.type == 0) return base::Fail("SDES item type 0 is reserved for the end of a chunk");
      if (item.text.size() > 255) return base::Fail("SDES item text too long");
      out.push_back(item.type);
      out.push_back(static_cast<std::uint8_t>(item.text.size()));
      out.insert(out.end(), item.text.begin(), item.text.end());
    }
    out.push_back(0);
    while ((out.size() - start) % 4 != 0) out.push_back(0);
  }
  return out;
}

std::size_t Goodbye::MarshalSize() const {
  std::size_t n = 4 + 4 * sources.size();
  if (!reason.empty()) n += (1 + reason.size() + 3) / 4 * 4;
  return n;
}

base::Result<std::vector<std::uint8_t>> Goodbye::Marshal() const {
  if (reason.size() > 255) return base::Fail("goodbye reason too long");
  std::vector<std::uint8_t> out;
  out.reserve(MarshalSize());
  if (auto s = PutHeader(out, sources.size(), kTypeGoodbye, MarshalSize()); !s) return base::Fail(s.error());
  for (std::uint32_t s : sources) Put32(out, s);
  if (!reason.empty()) {
    out.push_back(static_cast<std::uint8_t>(reason.size()));
    out.insert(out.end(), reason.begin(), reason.end());
    while (out.size() % 4 != 0) out.push_back(0);
  }
  return out;
}

base::Result<std::vector<std::uint8_t>> PictureLossIndication::Marshal() const {
  std::vector<std::uint8_t> out;
  out.reserve(MarshalSize());
  if (auto s = PutHeader(out, kFormatPictureLossIndication, kTypePayloadSpecificFeedback, MarshalSize()); !s)
    return base::Fail(s.error());
  Put32(out, sender_ssrc);
  Put32(out, media_ssrc);
  return out;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> GenericNack::Entries() const {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> entries;
  for (const std::uint16_t seq : lost) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [seq](const auto& e) { return static_cast<std::uint16_t>(seq - e.first) <= 16; });
    if (it == entries.end()) {
      entries.emplace_back(seq, 0);
    } else if (const auto d = static_cast<std::uint16_t>(seq - it->first); d > 0) {
      it->second = static_cast<std::uint16_t>(it->second | (1u << (d - 1)));
    }
  }
  return entries;
}

base::Result<std::vector<std::uint8_t>> GenericNack::Marshal() const {
  const auto entries = Entries();
  if (entries.empty()) return base::Fail("a NACK needs at least one number");
  std::vector<std::uint8_t> out;
  out.reserve(MarshalSize());
  if (auto s = PutHeader(out, kFormatGenericNack, kTypeTransportFeedback, 12 + 4 * entries.size()); !s)
    return base::Fail(s.error());
  Put32(out, sender_ssrc);
  Put32(out, media_ssrc);
  for (const auto& [pid, mask] : entries) {
    Put32(out, (static_cast<std::uint32_t>(pid) << 16) | mask);
  }
  return out;
}

base::Result<std::vector<std::shared_ptr<Packet>>> Unmarshal(std::span<const std::uint8_t> data) {
  std::vector<std::shared_ptr<Packet>> packets;
  if (data.empty()) return base::Fail("empty RTCP packet");
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return base::Fail("RTCP packet too short");
    const std::uint8_t* p = data.data() + pos;
    if ((p[0] >> 6) != 2) return base::Fail("invalid RTCP version");
    const std::size_t count = p[0] & 0x1F;
    const std::uint8_t type = p[1];
    const std::size_t len = (static_cast<std::size_t>(Get16(p + 2)) + 1) * 4;
    if (len > data.size() - pos) return base::Fail("RTCP packet length exceeds the data");
    std::size_t end = len;
    if ((p[0] & 0x20) != 0) {
      const std::size_t pad = p[len - 1];
      if (pad == 0 || pad > len - 4) return base::Fail("invalid RTCP padding");
      end -= pad;
    }
    switch (type) {
      case kTypeSenderReport: {
        if (end < 28 + 24 * count) return base::Fail("sender report too short");
        auto sr = std::make_shared<SenderReport>();
        sr->ssrc = Get32(p + 4);
        sr->ntp_time = (static_cast<std::uint64_t>(Get32(p + 8)) << 32) | Get32(p + 12);
        sr->rtp_time = Get32(p + 16);
        sr->packet_count = Get32(p + 20);
        sr->octet_count = Get32(p + 24);
        for (std::size_t i = 0; i < count; ++i) sr->reports.push_back(GetReport(p + 28 + 24 * i));
        packets.push_back(std::move(sr));
        break;
      }
      case kTypeReceiverReport: {
        if (end < 8 + 24 * count) return base::Fail("receiver report too short");
        auto rr = std::make_shared<ReceiverReport>();
        rr->ssrc = Get32(p + 4);
        for (std::size_t i = 0; i < count; ++i) rr->reports.push_back(GetReport(p + 8 + 24 * i));
        packets.push_back(std::move(rr));
        break;
      }
      case kTypeSourceDescription: {
        auto sdes = std::make_shared<SourceDescription>();
        std::size_t q = 4;
        for (std::size_t i = 0; i < count; ++i) {
          if (end < q + 4) return base::Fail("source description chunk too short");
          SourceDescriptionChunk chunk;
          chunk.source = Get32(p + q);
          q += 4;
          const std::size_t chunk_start = q - 4;
          for (;;) {
            if (q >= end) return base::Fail("source description chunk not terminated");
            const std::uint8_t item_type = p[q];
            if (item_type == 0) {
              ++q;
              break;
            }
            if (q + 2 > end || q + 2 + p[q + 1] > end) return base::Fail("source description item too long");
            chunk.items.push_back(
                {item_type, std::string(reinterpret_cast<const char*>(p + q + 2), p[q + 1])});
            q += 2 + p[q + 1];
          }
          q = chunk_start + (q - chunk_start + 3) / 4 * 4;
          sdes->chunks.push_back(std::move(chunk));
        }
        packets.push_back(std::move(sdes));
        break;
      }
      case kTypeGoodbye: {
        if (end < 4 + 4 * count) return base::Fail("goodbye too short");
        auto bye = std::make_shared<Goodbye>();
        for (std::size_t i = 0; i < count; ++i) bye->sources.push_back(Get32(p + 4 + 4 * i));
        const std::size_t q = 4 + 4 * count;
        if (q < end) {
          const std::size_t n = p[q];
          if (q + 1 + n > end) return base::Fail("goodbye reason too long");
          bye->reason.assign(reinterpret_cast<const char*>(p + q + 1), n);
        }
        packets.push_back(std::move(bye));
        break;
      }
      default: {
        auto raw = std::make_shared<RawPacket>();
        raw->data.assign(p, p + len);
        packets.push_back(std::move(raw));
        break;
      }
    }
    pos += len;
  }
  return packets;
}

base::Result<std::vector<std::uint8_t>> MarshalCompound(const std::vector<std::shared_ptr<Packet>>& packets) {
  std::vector<std::uint8_t> out;
  for (const auto& p : packets) {
    if (!p) return base::Fail("nil RTCP packet");
    auto b = p->Marshal();
    if (!b) return base::Fail(b.error());
    out.insert(out.end(), b->begin(), b->end());
  }
  return out;
}

}  // namespace corvane::media::rtcp
