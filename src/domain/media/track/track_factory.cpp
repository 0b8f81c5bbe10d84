#include "domain/media/track/track_factory.h"

#include <fmt/format.h>

#include <map>

namespace corvane::media::track {
namespace {

constexpr const char* kOpusFmtp = "minptime=10;useinbandfec=1";

// Channel count to fmtp line of multi-channel Opus.
const std::map<int, std::string>& OpusMultiChannel() {
  static const std::map<int, std::string> table = {
      {3, "minptime=10;useinbandfec=1;channel_mapping=0,1,2;num_streams=2;coupled_streams=1"},
      {4, "minptime=10;useinbandfec=1;channel_mapping=0,1,2,3;num_streams=2;coupled_streams=2"},
      {5, "minptime=10;useinbandfec=1;channel_mapping=0,1,2,3,4;num_streams=3;coupled_streams=2"},
      {6, "minptime=10;useinbandfec=1;channel_mapping=0,1,2,3,4,5;num_streams=4;coupled_streams=2"},
      {7, "minptime=10;useinbandfec=1;channel_mapping=0,1,2,3,4,5,6;num_streams=4;coupled_streams=3"},
      {8, "minptime=10;useinbandfec=1;channel_mapping=0,1,2,3,4,5,6,7;num_streams=5;coupled_streams=3"},
  };
  return table;
}

std::shared_ptr<OutgoingTrack> Make(std::string mime, std::uint32_t rate, std::uint16_t channels,
                                    std::string fmtp) {
  return NewOutgoingTrack({std::move(mime), rate, channels, std::move(fmtp)});
}

}  // namespace

bool TrackFactory::isValidClockRate(int rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}
bool TrackFactory::isValidChannelCount(int count) { return count == 1 || count == 2; }

std::shared_ptr<OutgoingTrack> TrackFactory::CreateH264TrackWithFormat(
    const std::shared_ptr<format::H264>& format) const {
  if (format) {
    const auto params = format->SafeParams();
    if (params.sps.size() >= 4) {
      return Make(
          "video/H264", 90000, 0,
          fmt::format("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id={:02x}{:02x}{:02x}",
                      params.sps[1], params.sps[2], params.sps[3]));
    }
  }
  return CreateH264Track();
}

std::shared_ptr<OutgoingTrack> TrackFactory::CreateH264Track() const {
  return Make("video/H264", 90000, 0,
              "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
}

std::shared_ptr<OutgoingTrack> TrackFactory::CreateH265Track() const {
  return Make("video/H265", 90000, 0, "level-id=93;profile-id=1;tier-flag=0;tx-mode=SRST");
}

std::shared_ptr<OutgoingTrack> TrackFactory::CreateVP8Track() const {
  return Make("video/VP8", 90000, 0, "");
}
std::shared_ptr<OutgoingTrack> TrackFactory::CreateVP9Track() const {
  return Make("video/VP9", 90000, 0, "profile-id=0");
}
std::shared_ptr<OutgoingTrack> TrackFactory::CreateAV1Track() const {
  return Make("video/AV1", 90000, 0, "");
}
std::shared_ptr<OutgoingTrack> TrackFactory::CreateG722Track() const {
  return Make("audio/G722", 8000, 0, "");
}

base::Result<std::shared_ptr<OutgoingTrack>> TrackFactory::CreateOpusTrack(
    const std::shared_ptr<format::Opus>& format) const {
  if (!format) return base::Fail("opus format cannot be nil");
  const int channels = format->channel_count;
  if (channels == 1) return Make("audio/opus", 48000, 2, kOpusFmtp);
  if (channels == 2) return Make("audio/opus", 48000, 2, std::string(kOpusFmtp) + ";stereo=1;sprop-stereo=1");
  auto it = OpusMultiChannel().find(channels);
  if (it == OpusMultiChannel().end())
    return base::Fail(fmt::format("unsupported opus channel count: {}", channels));
  return Make("audio/multiopus", 48000, static_cast<std::uint16_t>(channels), it->second);
}

RtpCodecCapability TrackFactory::createG711StandardCaps(const format::G711& format) {
  return {format.mulaw ? "audio/PCMU" : "audio/PCMA", 8000,
          static_cast<std::uint16_t>(format.channel_count == 2 ? 2 : 0), ""};
}

RtpCodecCapability TrackFactory::createG711NonStandardCaps(const format::G711& format) {
  return {"audio/L16", static_cast<std::uint32_t>(format.sample_rate),
          static_cast<std::uint16_t>(format.channel_count), ""};
}

base::Result<std::shared_ptr<OutgoingTrack>> TrackFactory::CreateG711Track(
    const std::shared_ptr<format::G711>& format) const {
  if (!format) return base::Fail("G.711 format cannot be nil");
  if (!isValidClockRate(format->sample_rate)) {
    return base::Fail(fmt::format("unsupported G.711 clock rate: {}", format->sample_rate));
  }
  if (!isValidChannelCount(format->channel_count)) {
    return base::Fail(fmt::format("unsupported G.711 channel count: {}", format->channel_count));
  }
  return NewOutgoingTrack(format->sample_rate == 8000 ? createG711StandardCaps(*format)
                                                      : createG711NonStandardCaps(*format));
}

base::Result<std::shared_ptr<OutgoingTrack>> TrackFactory::CreateLPCMTrack(
    const std::shared_ptr<format::LPCM>& format) const {
  if (!format) return base::Fail("LPCM format cannot be nil");
  if (format->bit_depth != 16) {
    return base::Fail(
        fmt::format("unsupported LPCM bit depth: {} (only 16-bit supported)", format->bit_depth));
  }
  if (!isValidClockRate(format->sample_rate)) {
    return base::Fail(fmt::format("unsupported LPCM clock rate: {}", format->sample_rate));
  }
  if (!isValidChannelCount(format->channel_count)) {
    return base::Fail(fmt::format("unsupported LPCM channel count: {}", format->channel_count));
  }
  return Make("audio/L16", static_cast<std::uint32_t>(format->sample_rate),
              static_cast<std::uint16_t>(format->channel_count), "");
}

}  // namespace corvane::media::track
