// The codecs the device negotiates, their payload types, and the RTP caps of a sending track.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/media/webrtc/peer_connection.h"
#include "domain/media/webrtc/sdp_text.h"

namespace corvane::media::webrtc {

// Whether the codec is one of the registered set: Opus (48000 Hz, 2 channels), G.722, PCMU,
// PCMA, VP8, VP9 (profile 0 or 2), AV1, and H.264 of the Constrained Baseline, Baseline, Main or
// High profile (High with packetization mode 1 only). H.265, L16 and multi-channel Opus are not.
bool IsRegistered(const CodecCapability& codec);

// The payload type of a registered codec in the device's own offers: Opus 111, G.722 9, PCMU 0,
// PCMA 8, VP8 96, H.264 102/104 (42001f, mode 1/0), 106/108 (42e01f), 127/39 (4d001f), 112
// (64001f), AV1 45, VP9 98 (profile 0) / 100 (profile 2). Nothing for an unregistered codec.
std::optional<int> DefaultPayloadType(const CodecCapability& codec);

// The fields of an "application/x-rtp" caps structure for one sending track.
struct RtpCaps {
  std::string media;          // "video" or "audio"
  std::string encoding_name;  // upper case: "H264", "OPUS"
  std::uint32_t clock_rate = 0;
  int payload_type = 0;
  std::uint32_t ssrc = 0;
  std::string encoding_params;                            // rtpmap channels ("2"), may be empty
  std::vector<std::pair<std::string, std::string>> fmtp;  // in the order of the fmtp line
  std::vector<std::string> rtcp_feedback;                 // "nack", "nack-pli", "ccm-fir"
};

// "a=1;b=2" into its pairs; pieces without "=" and empty keys are skipped.
std::vector<std::pair<std::string, std::string>> ParseFmtp(std::string_view fmtp);

// Caps of a track in the device's own offer, with its codec's fmtp line.
std::optional<RtpCaps> OfferCaps(const CodecCapability& codec, std::uint32_t ssrc);

// The offered codec of one remote media line that a track of `codec` can send with: same
// encoding and clock rate; H.264 with the same packetization mode and profile (any Baseline
// variant for a Baseline track, an exact profile-level-id preferred); VP9 with the same profile.
std::optional<sdp::Codec> SelectOfferedCodec(const CodecCapability& codec,
                                             const std::vector<sdp::Codec>& offered);

// Caps of a track answering a remote offer with the offered codec `chosen` (its payload type and
// fmtp parameters exactly as offered).
RtpCaps AnswerCaps(const CodecCapability& codec, const sdp::Codec& chosen, std::uint32_t ssrc);

}  // namespace corvane::media::webrtc
