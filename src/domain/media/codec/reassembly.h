// Reassembly of one payload out of the packets that carry it, within a size limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/media/codec/common.h"
#include "domain/media/rtp/bytes.h"

namespace corvane::media::codec {

// Parts of one payload in arrival order. A payload of one part is handed on without copying.
class FragmentBuffer {
 public:
  // `what` names the payload in the error of the limit.
  explicit FragmentBuffer(std::size_t max_size, std::string_view what = "frame")
      : max_size_(max_size), what_(what) {}

  bool Empty() const { return parts_.empty(); }
  std::size_t Size() const { return size_; }

  // Fails "<what> size exceeds maximum allowed (<limit>)", emptying the buffer, when the payload
  // would grow beyond the limit.
  base::Status Append(Bytes part);
  // The joined payload; the buffer is empty afterwards.
  Bytes Take();
  // Appends the parts, in order, to `out`.
  void CopyTo(std::vector<std::uint8_t>& out) const;
  void Reset();

 private:
  std::size_t max_size_;
  std::string_view what_;
  std::vector<Bytes> parts_;
  std::size_t size_ = 0;
};

// One frame whose size its first fragment announces (AC-3, MPEG-1/2 audio), out of that fragment
// and those that follow it in sequence order.
class SizedFrameFragments {
 public:
  // `codec` names the format in the error of a frame that outgrows its size.
  SizedFrameFragments(std::size_t max_size, std::string_view codec) : fragments_(max_size), codec_(codec) {}

  std::size_t Size() const { return fragments_.Size(); }
  void Reset() { fragments_.Reset(); }
  // The first fragment of a frame of `frame_size` bytes; drops a frame left unfinished.
  base::Status Begin(Bytes data, std::size_t frame_size, std::uint16_t seq);
  // A later fragment; `in_place`: it says it starts where the frame in hand ends (formats that
  // say nothing pass true). kNonStartingFragment without a frame in hand; a gap (or a fragment out
  // of place) or a frame beyond its size drops the frame with an error; kNeedMore until the frame
  // is whole, then kComplete with it alone in `frames`.
  base::Result<DecodeStatus> Continue(Bytes data, std::uint16_t seq, bool in_place,
                                      std::vector<Bytes>& frames);

 private:
  FragmentBuffer fragments_;
  std::string_view codec_;
  std::size_t frame_size_ = 0;
  std::uint16_t next_seq_ = 0;
};

// One NAL unit out of its fragmentation units (H.264's FU-A, H.265's FU): the NAL header rebuilt
// from the first, then the pieces in sequence order, within a size limit.
class NalUnitFragments {
 public:
  explicit NalUnitFragments(std::size_t max_size) : fragments_(max_size, "NALU") {}

  bool Empty() const { return fragments_.Empty(); }
  void Reset() { fragments_.Reset(); }
  // A unit's first fragment; drops a unit left incomplete.
  base::Status Begin(Bytes header, Bytes piece, std::uint16_t seq);
  // A later fragment. kNonStartingFragment without a unit in hand; a gap, or a unit beyond the
  // limit ("NALU size exceeds maximum allowed (<limit>)"), drops the unit with an error; kNeedMore
  // until `end`, then kComplete with the whole unit in `nalu`.
  base::Result<DecodeStatus> Continue(Bytes piece, std::uint16_t seq, bool end, Bytes& nalu);

 private:
  FragmentBuffer fragments_;
  std::uint16_t next_seq_ = 0;
};

// One frame out of the packets of a format whose packets say where a frame starts and where it
// ends. A starting packet drops an unfinished earlier frame (it lost its end); a later packet must
// follow the one before it, or the frame in hand is dropped and the loss reported; the packet that
// ends the frame completes it. A packet that neither starts a frame nor continues one is a
// non-starting fragment.
class FrameAssembly {
 public:
  explicit FrameAssembly(std::size_t max_size) : fragments_(max_size) {}
  // `data`: the packet's part of the frame. On kComplete `frame` holds the whole frame.
  base::Result<DecodeStatus> Push(Bytes data, std::uint16_t seq, bool start, bool end, Bytes& frame);

 private:
  FragmentBuffer fragments_;
  std::uint16_t next_seq_ = 0;
};

// The NAL units of one access unit as they arrive, within a count and a size limit, and the RTP
// timestamp they carry. A unit of too many NAL units or bytes is discarded with an error.
class AccessUnitBuffer {
 public:
  AccessUnitBuffer(std::size_t max_size, std::size_t max_count)
      : max_size_(max_size), max_count_(max_count) {}

  // Whether a packet stamped `timestamp` begins another access unit while this one holds units.
  // Senders that never set the marker bit end their access units only this way.
  bool EndedBy(std::uint32_t timestamp) const { return !units_.empty() && timestamp != timestamp_; }
  std::uint32_t Timestamp() const { return timestamp_; }

  base::Status Append(Bytes nalu, std::uint32_t timestamp);
  // The units held, in order; the buffer is empty afterwards.
  std::vector<Bytes> Take();

  // One packet of a NAL unit depacketiser. `continues`: the packet continues a fragmented unit,
  // which belongs to its access unit whatever its timestamp. `reset` drops a fragmented unit left
  // incomplete; `read` appends the packet's units and gives an outcome only when it appended none.
  // On kComplete `au` holds the access unit ended by this packet's marker or, when it begins
  // another timestamp, the one before it (an error of this packet is then not reported).
  template <typename Reset, typename Read>
  base::Result<DecodeStatus> Step(const rtp::Packet& packet, bool continues, Reset reset, Read read,
                                  std::vector<Bytes>& au) {
    const std::uint32_t timestamp = packet.header.timestamp;
    if (!continues && EndedBy(timestamp)) {
      reset();
      completed_ = timestamp_;
      au = Take();
      (void)read(packet);  // the unit before it is the one reported
      return DecodeStatus::kComplete;
    }
    auto outcome = read(packet);
    if (!outcome) return base::Fail(outcome.error());
    if (*outcome) return **outcome;
    if (!packet.header.marker) return DecodeStatus::kNeedMore;
    completed_ = timestamp;
    au = Take();
    return DecodeStatus::kComplete;
  }
  // The RTP timestamp of the access unit Step completed last.
  std::uint32_t Completed() const { return completed_; }

 private:
  std::size_t max_size_;
  std::size_t max_count_;
  std::vector<Bytes> units_;
  std::size_t size_ = 0;
  std::uint32_t timestamp_ = 0;
  std::uint32_t completed_ = 0;
};

// The error of a gap in the packets of one payload.
inline std::unexpected<base::Error> FailMissingPacket() {
  return base::Fail("discarding frame since a RTP packet is missing");
}

}  // namespace corvane::media::codec
