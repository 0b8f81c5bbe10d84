// Media units: one piece of one format's media with the RTP packets that carry it and its times.
//
// A unit is built by its producer and not changed once a stream distributes it: readers receive
// it as `std::shared_ptr<const Unit>` and share it, its packets and its payload bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "domain/media/rtp/bytes.h"
#include "domain/media/rtp/packet.h"

namespace corvane::media::unit {

using Time = std::chrono::system_clock::time_point;

class Unit {
 public:
  virtual ~Unit() = default;
  // Wall-clock time of capture or arrival.
  virtual Time GetNTP() const = 0;
  // Presentation time in ticks of the format's clock rate.
  virtual std::int64_t GetPTS() const = 0;
  // The packets that carry the unit, in sending order (the list itself, not a copy).
  virtual const std::vector<rtp::Packet>& GetRTPPackets() const = 0;
};

struct Base : Unit {
  std::vector<rtp::Packet> RTPPackets;
  Time NTP{};
  std::int64_t PTS = 0;

  Time GetNTP() const override { return NTP; }
  std::int64_t GetPTS() const override { return PTS; }
  const std::vector<rtp::Packet>& GetRTPPackets() const override { return RTPPackets; }
};

struct AC3 : Base {
  std::vector<Bytes> Frames;
};
struct AV1 : Base {
  std::vector<Bytes> TU;
};
struct G711 : Base {
  Bytes Samples;
};
// G.722 code words as carried in RTP: one octet per 8000 Hz tick.
struct G722 : Base {
  Bytes Samples;
};
struct Generic : Base {};
// NAL units of one access unit, without start codes.
struct H264 : Base {
  std::vector<Bytes> AU;
};
struct H265 : Base {
  std::vector<Bytes> AU;
};
// Big-endian samples, channels interleaved.
struct LPCM : Base {
  Bytes Samples;
};
struct MJPEG : Base {
  Bytes Frame;
};
struct MPEG1Audio : Base {
  std::vector<Bytes> Frames;
};
struct MPEG1Video : Base {
  Bytes Frame;
};
struct MPEG4Audio : Base {
  std::vector<Bytes> AUs;
};
struct MPEG4Video : Base {
  Bytes Frame;
};
struct Opus : Base {
  std::vector<Bytes> Packets;
};
struct VP8 : Base {
  Bytes Frame;
};
struct VP9 : Base {
  Bytes Frame;
};

}  // namespace corvane::media::unit
