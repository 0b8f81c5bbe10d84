#include "domain/media/codec/mjpeg.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace corvane::media::codec::mjpeg {
namespace {

constexpr std::size_t kMainHeaderSize = 8;
constexpr std::size_t kRestartHeaderSize = 4;
constexpr std::size_t kTablesHeaderSize = 4;
constexpr std::uint8_t kRestartTypes = 64;
constexpr std::uint8_t kInBandQ = 255;

enum Marker : std::uint8_t {
  kSOF0 = 0xC0,
  kSOF1 = 0xC1,
  kDHT = 0xC4,
  kSOI = 0xD8,
  kEOI = 0xD9,
  kSOS = 0xDA,
  kDQT = 0xDB,
  kDRI = 0xDD,
};

constexpr std::uint8_t kLumaQuantizer[64] = {
    16, 11,  12, 14, 12, 10, 16,  14,  13,  14, 18, 17,  16,  19,  24,  40,  26, 24,  22,  22, 24, 49,
    35, 37,  29, 40, 58, 51, 61,  60,  57,  51, 56, 55,  64,  72,  92,  78,  64, 68,  87,  69, 55, 56,
    80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
constexpr std::uint8_t kChromaQuantizer[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The standard Huffman tables (ITU-T T.81 Annex K.3): code counts by length, then the symbols.
struct HuffmanTable {
  std::uint8_t klass;  // 0 DC, 1 AC
  std::uint8_t id;     // 0 luma, 1 chroma
  std::uint8_t counts[16];
  std::vector<std::uint8_t> symbols;
};

const std::vector<HuffmanTable>& StandardHuffmanTables() {
  static const std::vector<HuffmanTable> tables = {
      {0, 0, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {1,
       0,
       {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
       {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22,
        0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33,
        0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34,
        0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55,
        0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76,
        0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96,
        0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5,
        0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4,
        0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1,
        0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}},
      {0, 1, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {1,
       1,
       {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
       {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13,
        0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62,
        0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29,
        0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54,
        0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
        0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94,
        0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3,
        0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2,
        0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea,
        0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}},
  };
  return tables;
}

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void Put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Checks that every table of a DHT segment is the standard one of its class and id.
base::Status CheckHuffmanTables(std::span<const std::uint8_t> seg) {
  std::size_t pos = 0;
  while (pos < seg.size()) {
    if (seg.size() - pos < 17) return base::Fail("invalid JPEG Huffman table");
    const std::uint8_t klass = seg[pos] >> 4, id = seg[pos] & 0x0F;
    std::size_t count = 0;
    for (int i = 0; i < 16; ++i) count += seg[pos + 1 + i];
    if (seg.size() - pos - 17 < count) return base::Fail("invalid JPEG Huffman table");
    bool standard = false;
    for (const HuffmanTable& t : StandardHuffmanTables()) {
      if (t.klass == klass && t.id == id && std::memcmp(t.counts, &seg[pos + 1], 16) == 0 &&
          t.symbols.size() == count && std::memcmp(t.symbols.data(), &seg[pos + 17], count) == 0) {
        standard = true;
      }
    }
    if (!standard)
      return base::Fail("JPEG frames with other than the standard Huffman tables are not supported");
    pos += 17 + count;
  }
  return base::Ok();
}

}  // namespace

QuantizationTables MakeTables(int q) {
  const int factor = std::clamp(q, 1, 99);
  const int scale = factor < 50 ? 5000 / factor : 200 - factor * 2;
  QuantizationTables t;
  for (int i = 0; i < 64; ++i) {
    t.luma[i] = static_cast<std::uint8_t>(std::clamp((kLumaQuantizer[i] * scale + 50) / 100, 1, 255));
    t.chroma[i] = static_cast<std::uint8_t>(std::clamp((kChromaQuantizer[i] * scale + 50) / 100, 1, 255));
  }
  return t;
}

// The first packet carries the headers and two 16-bit tables.
const std::size_t Encoder::kMinPayloadSize =
    kMainHeaderSize + kRestartHeaderSize + kTablesHeaderSize + 256 + 1;

base::Result<std::vector<rtp::Packet>> Encoder::Encode(const Bytes& jpeg) {
  const std::uint8_t* d = jpeg.data();
  const std::size_t size = jpeg.size();
  if (size < 4 || d[0] != 0xFF || d[1] != kSOI) return base::Fail("JPEG frame does not start with SOI");

  struct Table {
    std::span<const std::uint8_t> data;
    bool wide = false;
  };
  std::array<std::optional<Table>, 4> tables;
  int width = 0, height = 0;
  std::uint8_t type = 0xFF;
  std::uint8_t table_ids[3] = {0, 0, 0};
  std::uint16_t restart_interval = 0;
  std::size_t scan = 0;

  std::size_t pos = 2;
  while (scan == 0) {
    if (pos >= size || d[pos] != 0xFF) return base::Fail("invalid JPEG marker");
    while (pos < size && d[pos] == 0xFF) ++pos;
    if (pos >= size) return base::Fail("JPEG frame is truncated");
    const std::uint8_t marker = d[pos++];
    if (marker == kSOI || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == kEOI) return base::Fail("JPEG frame has no image data");
    if (size - pos < 2) return base::Fail("JPEG frame is truncated");
    const std::size_t length = Get16(d + pos);
    if (length < 2 || length > size - pos) return base::Fail("JPEG frame is truncated");
    std::span<const std::uint8_t> seg(d + pos + 2, length - 2);
    switch (marker) {
      case kDQT:
        for (std::size_t i = 0; i < seg.size();) {
          const bool wide = (seg[i] >> 4) != 0;
          const std::size_t id = seg[i] & 0x0F, n = wide ? 128 : 64;
          if (id > 3 || seg.size() - i - 1 < n) return base::Fail("invalid JPEG quantization table");
          tables[id] = Table{seg.subspan(i + 1, n), wide};
          i += 1 + n;
        }
        break;
      case kSOF0:
      case kSOF1: {
        if (seg.size() < 15 || seg[0] != 8 || seg[5] != 3) {
          return base::Fail("only 8-bit JPEG frames of three components are supported");
        }
        height = Get16(&seg[1]);
        width = Get16(&seg[3]);
        if (seg[7] == 0x21)
          type = 0;
        else if (seg[7] == 0x22)
          type = 1;
        if (type == 0xFF || seg[10] != 0x11 || seg[13] != 0x11) {
          return base::Fail("only 4:2:2 and 4:2:0 JPEG frames are supported");
        }
        table_ids[0] = seg[8];
        table_ids[1] = seg[11];
        table_ids[2] = seg[14];
        break;
      }
      case kDHT:
        if (auto s = CheckHuffmanTables(seg); !s) return base::Fail(s.error());
        break;
      case kDRI:
        if (seg.size() < 2) return base::Fail("invalid JPEG restart interval");
        restart_interval = Get16(seg.data());
        break;
      case kSOS:
        if (seg.size() < 10 || seg[0] != 3 || seg[2] != 0x00 || seg[4] != 0x11 || seg[6] != 0x11) {
          return base::Fail("JPEG scan does not use the standard table assignment");
        }
        scan = pos + length;
        break;
      default:
        if ((marker & 0xF0) == 0xC0 && marker != 0xC8 && marker != 0xCC) {
          return base::Fail("only baseline JPEG frames are supported");
        }
        break;  // application data, comments
    }
    pos += length;
  }
  if (type == 0xFF) return base::Fail("JPEG frame has no frame header");
  if (width == 0 || height == 0 || width > 2040 || height > 2040) {
    return base::Fail(fmt::format("JPEG frame size {}x{} is not supported", width, height));
  }
  if (table_ids[1] != table_ids[2])
    return base::Fail("JPEG chroma components use different quantization tables");
  if (table_ids[0] > 3 || table_ids[1] > 3 || !tables[table_ids[0]] || !tables[table_ids[1]]) {
    return base::Fail("JPEG frame lacks its quantization tables");
  }
  const Table& luma = *tables[table_ids[0]];
  const Table& chroma = *tables[table_ids[1]];
  const std::size_t data_size = size - scan;
  if (data_size == 0) return base::Fail("JPEG frame has no image data");
  if (data_size >= (1u << 24)) return base::Fail("JPEG frame is too big");

  std::uint8_t header[kMainHeaderSize + kRestartHeaderSize] = {
      0,
      0,
      0,
      0,
      static_cast<std::uint8_t>(type + (restart_interval != 0 ? kRestartTypes : 0)),
      kInBandQ,
      static_cast<std::uint8_t>((width + 7) / 8),
      static_cast<std::uint8_t>((height + 7) / 8),
      static_cast<std::uint8_t>(restart_interval >> 8),
      static_cast<std::uint8_t>(restart_interval),
      0xFF,  // F = L = 1 and count 0x3FFF: restart intervals are not aligned with packets
      0xFF,
  };
  const std::size_t header_size = kMainHeaderSize + (restart_interval != 0 ? kRestartHeaderSize : 0);
  const std::size_t tables_size = luma.data.size() + chroma.data.size();
  const std::size_t max = options_.payload_max_size;

  PayloadArena arena(data_size + kTablesHeaderSize + tables_size +
                     (data_size / (max - header_size) + 2) * header_size);
  for (std::size_t off = 0; off < data_size;) {
    arena.Begin();
    header[1] = static_cast<std::uint8_t>(off >> 16);
    header[2] = static_cast<std::uint8_t>(off >> 8);
    header[3] = static_cast<std::uint8_t>(off);
    arena.Put(std::span<const std::uint8_t>(header, header_size));
    if (off == 0) {
      arena.Put(0);
      arena.Put(static_cast<std::uint8_t>((luma.wide ? 1 : 0) | (chroma.wide ? 2 : 0)));
      arena.Put16(static_cast<std::uint16_t>(tables_size));
      arena.Put(luma.data);
      arena.Put(chroma.data);
    }
    const std::size_t len = std::min(max - arena.Current(), data_size - off);
    arena.Put(std::span<const std::uint8_t>(d + scan + off, len));
    arena.End();
    off += len;
  }
  return numbering_.MakeAll(arena.Finish());
}

base::Result<DecodeStatus> Decoder::Decode(const rtp::Packet& packet, Bytes& jpeg) {
  const Bytes& p = packet.payload;
  if (p.size() < kMainHeaderSize) return base::Fail("payload is too short");
  const std::size_t offset =
      (static_cast<std::size_t>(p[1]) << 16) | (static_cast<std::size_t>(p[2]) << 8) | p[3];
  const std::uint8_t type = p[4];
  const std::uint8_t q = p[5];
  std::size_t pos = kMainHeaderSize;
  std::uint16_t restart_interval = 0;
  if (type >= kRestartTypes && type < 128) {
    if (p.size() < pos + kRestartHeaderSize) return base::Fail("payload is too short");
    restart_interval = Get16(p.data() + pos);
    pos += kRestartHeaderSize;
  }
  if ((type & 0x3F) > 1 || type >= 128) return base::Fail(fmt::format("JPEG type {} is not supported", type));
  const std::uint16_t seq = packet.header.sequence_number;

  if (offset == 0) {
    fragments_.Reset();
    Frame f;
    f.type = type & 0x3F;
    f.width = p[6] * 8;
    f.height = p[7] * 8;
    f.restart_interval = restart_interval;
    if (f.width == 0 || f.height == 0) return base::Fail("invalid JPEG frame size");
    if (q >= 128) {
      if (p.size() < pos + kTablesHeaderSize) return base::Fail("payload is too short");
      const std::uint8_t precision = p[pos + 1];
      const std::size_t length = Get16(p.data() + pos + 2);
      pos += kTablesHeaderSize;
      if (length > p.size() - pos) return base::Fail("payload is too short");
      if (length == 0) {
        if (!cached_[q - 128])
          return base::Fail(fmt::format("quantization tables of Q {} were not received", q));
        f.tables = *cached_[q - 128];
      } else {
        const std::size_t luma = (precision & 1) ? 128 : 64, chroma = (precision & 2) ? 128 : 64;
        if (length < luma + chroma) return base::Fail("invalid quantization table length");
        const std::uint8_t* t = p.data() + pos;
        f.tables.luma.assign(t, t + luma);
        f.tables.chroma.assign(t + luma, t + luma + chroma);
        if (q != kInBandQ) cached_[q - 128] = f.tables;
        pos += length;
      }
    } else if (q == 0 || q >= 100) {
      return base::Fail(fmt::format("invalid JPEG Q value {}", q));
    } else {
      const QuantizationTables t = MakeTables(q);
      f.tables.luma.assign(t.luma.begin(), t.luma.end());
      f.tables.chroma.assign(t.chroma.begin(), t.chroma.end());
    }
    if (p.size() <= pos) return base::Fail("payload is too short");
    frame_ = std::move(f);
  } else {
    if (fragments_.Empty()) return DecodeStatus::kNonStartingFragment;
    if (seq != next_seq_ || offset != fragments_.Size()) {
      fragments_.Reset();
      return FailMissingPacket();
    }
    if (p.size() <= pos) return base::Fail("payload is too short");
  }
  if (auto s = fragments_.Append(p.Slice(pos)); !s) return base::Fail(s.error());
  next_seq_ = static_cast<std::uint16_t>(seq + 1);
  if (!packet.header.marker) return DecodeStatus::kNeedMore;
  jpeg = build();
  fragments_.Reset();
  return DecodeStatus::kComplete;
}

Bytes Decoder::build() const {
  const Frame& f = frame_;
  const bool wide = f.tables.luma.size() == 128 || f.tables.chroma.size() == 128;
  std::vector<std::uint8_t> out;
  out.reserve(fragments_.Size() + 700);
  out.insert(out.end(), {0xFF, kSOI});

  out.insert(out.end(), {0xFF, kDQT});
  Put16(out, 2 + 2 + f.tables.luma.size() + f.tables.chroma.size());
  out.push_back(static_cast<std::uint8_t>(f.tables.luma.size() == 128 ? 0x10 : 0x00));
  out.insert(out.end(), f.tables.luma.begin(), f.tables.luma.end());
  out.push_back(static_cast<std::uint8_t>(f.tables.chroma.size() == 128 ? 0x11 : 0x01));
  out.insert(out.end(), f.tables.chroma.begin(), f.tables.chroma.end());

  // 16-bit tables are outside the baseline process: extended sequential then.
  out.insert(out.end(), {0xFF, wide ? kSOF1 : kSOF0});
  Put16(out, 17);
  out.push_back(8);
  Put16(out, static_cast<std::size_t>(f.height));
  Put16(out, static_cast<std::size_t>(f.width));
  out.push_back(3);
  out.insert(out.end(), {0, static_cast<std::uint8_t>(f.type == 0 ? 0x21 : 0x22), 0, 1, 0x11, 1, 2, 0x11, 1});

  if (f.restart_interval != 0) {
    out.insert(out.end(), {0xFF, kDRI, 0, 4});
    Put16(out, f.restart_interval);
  }

  for (const HuffmanTable& t : StandardHuffmanTables()) {
    out.insert(out.end(), {0xFF, kDHT});
    Put16(out, 2 + 1 + 16 + t.symbols.size());
    out.push_back(static_cast<std::uint8_t>((t.klass << 4) | t.id));
    out.insert(out.end(), std::begin(t.counts), std::end(t.counts));
    out.insert(out.end(), t.symbols.begin(), t.symbols.end());
  }

  out.insert(out.end(), {0xFF, kSOS, 0, 12, 3, 0, 0x00, 1, 0x11, 2, 0x11, 0, 63, 0});

  // The data itself, then EOI unless the sender sent it.
  fragments_.CopyTo(out);
  if (out[out.size() - 2] != 0xFF || out[out.size() - 1] != kEOI) out.insert(out.end(), {0xFF, kEOI});
  return Bytes(std::move(out));
}

}  // namespace corvane::media::codec::mjpeg
