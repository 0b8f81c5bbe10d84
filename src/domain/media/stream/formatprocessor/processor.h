// Format processors: turn one format's RTP packets, or the units of a non-RTP source, into units
// whose packets fit the stream's size limit.
//
// A processor is driven by one thread at a time and holds no lock of its own; the format record
// it updates carries its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "domain/media/format/format.h"
#include "domain/media/rtp/packet.h"
#include "domain/media/stream/unit/unit.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media::formatprocessor {

class Processor {
 public:
  virtual ~Processor() = default;

  // Wraps one received packet in a unit (NTP = ntp, PTS = pts) and, when `decode` is set or
  // decoding has begun, fills the unit's payload. H.264 and H.265 re-packetise every complete
  // access unit; their units carry no packets until an access unit completes.
  virtual base::Result<std::shared_ptr<unit::Unit>> ProcessRTPPacket(rtp::Packet packet, unit::Time ntp,
                                                                     std::int64_t pts, bool decode) = 0;

  // Packetises a unit of this processor's codec made by a non-RTP source, replacing its packets.
  virtual base::Status ProcessUnit(unit::Unit& unit) = 0;

 protected:
  friend base::Result<std::shared_ptr<Processor>> New(logging::Logger, std::size_t,
                                                      std::shared_ptr<format::Format>, bool);
  virtual base::Status initialize() = 0;
};

// Picks the processor by the format's kind and initialises it. `udp_max_payload_size` bounds every
// packet, header included, that the processor lets through or makes.
base::Result<std::shared_ptr<Processor>> New(logging::Logger logger, std::size_t udp_max_payload_size,
                                             std::shared_ptr<format::Format> format,
                                             bool generate_rtp_packets);

// For the first unit a reader receives: a copy of `unit` that begins with the format's parameter
// sets (H.264: SPS and PPS), so that a reader joining between key frames can start decoding. The
// unit itself for other formats, when the sets are unknown, or when it begins with them already.
std::shared_ptr<const unit::Unit> withParameterSets(const format::Format& format,
                                                    const std::shared_ptr<const unit::Unit>& unit,
                                                    std::size_t udp_max_payload_size);

// Four bytes of the cryptographic random source, read big-endian.
base::Result<std::uint32_t> randUint32();

}  // namespace corvane::media::formatprocessor
