// The track table: the codec capability the device offers for each codec of a stream.
#pragma once

#include <memory>

#include "base/error.h"
#include "domain/media/format/format.h"
#include "domain/media/track/outgoing_track.h"

namespace corvane::media::track {

// Stateless; one instance serves a WebRTC session's consumer factory.
class TrackFactory {
 public:
  // profile-level-id from SPS bytes 1 to 3 (read under the format's lock); "42001f" without a
  // format or with an SPS shorter than 4 bytes.
  std::shared_ptr<OutgoingTrack> CreateH264TrackWithFormat(const std::shared_ptr<format::H264>& format) const;
  std::shared_ptr<OutgoingTrack> CreateH264Track() const;
  std::shared_ptr<OutgoingTrack> CreateH265Track() const;
  std::shared_ptr<OutgoingTrack> CreateVP8Track() const;
  std::shared_ptr<OutgoingTrack> CreateVP9Track() const;
  std::shared_ptr<OutgoingTrack> CreateAV1Track() const;
  base::Result<std::shared_ptr<OutgoingTrack>> CreateOpusTrack(
      const std::shared_ptr<format::Opus>& format) const;
  base::Result<std::shared_ptr<OutgoingTrack>> CreateG711Track(
      const std::shared_ptr<format::G711>& format) const;
  std::shared_ptr<OutgoingTrack> CreateG722Track() const;
  base::Result<std::shared_ptr<OutgoingTrack>> CreateLPCMTrack(
      const std::shared_ptr<format::LPCM>& format) const;

  static bool isValidClockRate(int rate);      // 8000, 16000, 32000 or 48000
  static bool isValidChannelCount(int count);  // 1 or 2
  static RtpCodecCapability createG711StandardCaps(const format::G711& format);
  static RtpCodecCapability createG711NonStandardCaps(const format::G711& format);
};

}  // namespace corvane::media::track
