#include "domain/media/webrtc/codec_table.h"

#include <cctype>

namespace corvane::media::webrtc {
namespace {

std::string Lower(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

std::string Subtype(const CodecCapability& codec) {
  const auto slash = codec.mime_type.find('/');
  return Lower(slash == std::string::npos ? std::string_view()
                                          : std::string_view(codec.mime_type).substr(slash + 1));
}

std::string FmtpValue(std::string_view fmtp, std::string_view key, std::string_view fallback) {
  for (const auto& [k, v] : ParseFmtp(fmtp)) {
    if (Lower(k) == key) return v;
  }
  return std::string(fallback);
}

struct H264Profile {
  int idc = 0;
  int iop = 0;
};

std::optional<H264Profile> ParseProfile(std::string_view fmtp) {
  const std::string id = FmtpValue(fmtp, "profile-level-id", "42001f");
  if (id.size() != 6) return std::nullopt;
  try {
    return H264Profile{std::stoi(id.substr(0, 2), nullptr, 16), std::stoi(id.substr(2, 2), nullptr, 16)};
  } catch (...) {
    return std::nullopt;
  }
}

// The registered H.264 row a track's profile falls in: "42001f", "42e01f", "4d001f" or "64001f".
std::optional<std::string> H264Class(std::string_view fmtp) {
  auto p = ParseProfile(fmtp);
  if (!p) return std::nullopt;
  switch (p->idc) {
    case 0x42:
      return (p->iop & 0x40) ? "42e01f" : "42001f";
    case 0x4d:
      return "4d001f";
    case 0x64:
      return "64001f";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseFmtp(std::string_view fmtp) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= fmtp.size()) {
    std::size_t end = fmtp.find(';', pos);
    if (end == std::string_view::npos) end = fmtp.size();
    std::string_view piece = fmtp.substr(pos, end - pos);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      out.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    pos = end + 1;
  }
  return out;
}

std::optional<int> DefaultPayloadType(const CodecCapability& codec) {
  const std::string sub = Subtype(codec);
  const std::string kind(KindOf(codec));
  if (kind == "audio") {
    if (sub == "opus" && codec.clock_rate == 48000 && codec.channels == 2) return 111;
    if (sub == "g722" && codec.clock_rate == 8000) return 9;
    if (sub == "pcmu" && codec.clock_rate == 8000) return 0;
    if (sub == "pcma" && codec.clock_rate == 8000) return 8;
    return std::nullopt;
  }
  if (codec.clock_rate != 90000) return std::nullopt;
  if (sub == "vp8") return 96;
  if (sub == "av1") return 45;
  if (sub == "vp9") {
    const std::string profile = FmtpValue(codec.sdp_fmtp_line, "profile-id", "0");
    if (profile == "0") return 98;
    if (profile == "2") return 100;
    return std::nullopt;
  }
  if (sub == "h264") {
    const std::string mode = FmtpValue(codec.sdp_fmtp_line, "packetization-mode", "0");
    if (mode != "0" && mode != "1") return std::nullopt;
    const bool m1 = mode == "1";
    auto cls = H264Class(codec.sdp_fmtp_line);
    if (!cls) return std::nullopt;
    if (*cls == "42001f") return m1 ? 102 : 104;
    if (*cls == "42e01f") return m1 ? 106 : 108;
    if (*cls == "4d001f") return m1 ? 127 : 39;
    if (*cls == "64001f" && m1) return 112;
  }
  return std::nullopt;
}

bool IsRegistered(const CodecCapability& codec) { return DefaultPayloadType(codec).has_value(); }

std::optional<RtpCaps> OfferCaps(const CodecCapability& codec, std::uint32_t ssrc) {
  auto pt = DefaultPayloadType(codec);
  if (!pt) return std::nullopt;
  RtpCaps caps;
  caps.media = std::string(KindOf(codec));
  caps.encoding_name = Upper(Subtype(codec));
  caps.clock_rate = codec.clock_rate;
  caps.payload_type = *pt;
  caps.ssrc = ssrc;
  if (codec.channels > 1) caps.encoding_params = std::to_string(codec.channels);
  caps.fmtp = ParseFmtp(codec.sdp_fmtp_line);
  if (caps.media == "video") caps.rtcp_feedback = {"nack", "nack-pli", "ccm-fir"};
  return caps;
}

std::optional<sdp::Codec> SelectOfferedCodec(const CodecCapability& codec,
                                             const std::vector<sdp::Codec>& offered) {
  const std::string sub = Subtype(codec);
  const sdp::Codec* best = nullptr;
  int best_score = 0;
  for (const auto& c : offered) {
    if (Lower(c.encoding) != sub || c.clock_rate != codec.clock_rate) continue;
    int score = 1;
    if (sub == "opus") {
      if (c.channels != 2) continue;
    } else if (sub == "h264") {
      if (FmtpValue(c.fmtp, "packetization-mode", "0") !=
          FmtpValue(codec.sdp_fmtp_line, "packetization-mode", "0")) {
        continue;
      }
      auto ours = ParseProfile(codec.sdp_fmtp_line);
      auto theirs = ParseProfile(c.fmtp);
      if (!ours || !theirs || ours->idc != theirs->idc) continue;
      if (ours->iop == theirs->iop) score = 2;
      if (ours->idc != 0x42 && ours->iop != theirs->iop) continue;
    } else if (sub == "vp9") {
      if (FmtpValue(c.fmtp, "profile-id", "0") != FmtpValue(codec.sdp_fmtp_line, "profile-id", "0")) continue;
    }
    if (score > best_score) {
      best = &c;
      best_score = score;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

RtpCaps AnswerCaps(const CodecCapability& codec, const sdp::Codec& chosen, std::uint32_t ssrc) {
  RtpCaps caps;
  caps.media = std::string(KindOf(codec));
  caps.encoding_name = Upper(chosen.encoding);
  caps.clock_rate = chosen.clock_rate;
  caps.payload_type = chosen.payload_type;
  caps.ssrc = ssrc;
  if (chosen.channels > 1) caps.encoding_params = std::to_string(chosen.channels);
  caps.fmtp = ParseFmtp(chosen.fmtp);
  if (caps.media == "video") caps.rtcp_feedback = {"nack", "nack-pli", "ccm-fir"};
  return caps;
}

}  // namespace corvane::media::webrtc
