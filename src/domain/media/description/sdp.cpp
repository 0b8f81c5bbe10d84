#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>

#include "base/base64.h"
#include "domain/media/description/session.h"

namespace corvane::media::description {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<long long> ParseInt(std::string_view s) {
  s = Trim(s);
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<std::uint8_t>> DecodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    std::uint8_t b = 0;
    auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
    if (ec != std::errc() || ptr != s.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

// "key=value;key=value", keys in lower case.
std::map<std::string, std::string> ParseFMTP(std::string_view fmtp) {
  std::map<std::string, std::string> out;
  while (!fmtp.empty()) {
    const auto semi = fmtp.find(';');
    std::string_view part = Trim(fmtp.substr(0, semi));
    fmtp = semi == std::string_view::npos ? std::string_view() : fmtp.substr(semi + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out[Lower(part)] = "";
    } else {
      out[Lower(Trim(part.substr(0, eq)))] = std::string(Trim(part.substr(eq + 1)));
    }
  }
  return out;
}

struct RTPMap {
  std::string encoding;  // lower case
  int clock_rate = 0;
  std::optional<int> channels;
};

base::Result<RTPMap> ParseRTPMap(std::string_view rtpmap) {
  RTPMap out;
  rtpmap = Trim(rtpmap);
  const auto s1 = rtpmap.find('/');
  out.encoding = Lower(rtpmap.substr(0, s1));
  if (s1 == std::string_view::npos) return out;
  std::string_view rest = rtpmap.substr(s1 + 1);
  const auto s2 = rest.find('/');
  auto clock = ParseInt(rest.substr(0, s2));
  if (!clock || *clock <= 0 || *clock > 10'000'000)
    return base::Fail(fmt::format("invalid clock rate in rtpmap '{}'", rtpmap));
  out.clock_rate = static_cast<int>(*clock);
  if (s2 != std::string_view::npos) {
    auto ch = ParseInt(rest.substr(s2 + 1));
    if (!ch || *ch <= 0 || *ch > 255)
      return base::Fail(fmt::format("invalid channel count in rtpmap '{}'", rtpmap));
    out.channels = static_cast<int>(*ch);
  }
  return out;
}

// The rtpmap of the static payload types of RFC 3551 that a description may leave out.
std::string_view StaticRTPMap(int pt) {
  switch (pt) {
    case 0:
      return "PCMU/8000/1";
    case 3:
      return "GSM/8000/1";
    case 4:
      return "G723/8000/1";
    case 5:
      return "DVI4/8000/1";
    case 6:
      return "DVI4/16000/1";
    case 7:
      return "LPC/8000/1";
    case 8:
      return "PCMA/8000/1";
    case 9:
      return "G722/8000/1";
    case 10:
      return "L16/44100/2";
    case 11:
      return "L16/44100/1";
    case 12:
      return "QCELP/8000/1";
    case 13:
      return "CN/8000/1";
    case 14:
      return "MPA/90000";
    case 15:
      return "G728/8000/1";
    case 16:
      return "DVI4/11025/1";
    case 17:
      return "DVI4/22050/1";
    case 18:
      return "G729/8000/1";
    case 25:
      return "CelB/90000";
    case 26:
      return "JPEG/90000";
    case 28:
      return "nv/90000";
    case 31:
      return "H261/90000";
    case 32:
      return "MPV/90000";
    case 33:
      return "MP2T/90000";
    case 34:
      return "H263/90000";
    default:
      return "";
  }
}

template <typename T>
base::Status ReadInt(const std::map<std::string, std::string>& fmtp, const char* key, long long lo,
                     long long hi, T& out) {
  auto it = fmtp.find(key);
  if (it == fmtp.end()) return base::Ok();
  auto v = ParseInt(it->second);
  if (!v || *v < lo || *v > hi) return base::Fail(fmt::format("invalid {} ({})", key, it->second));
  out = static_cast<T>(*v);
  return base::Ok();
}

base::Result<Bytes> ReadBase64(const std::map<std::string, std::string>& fmtp, const char* key) {
  auto it = fmtp.find(key);
  if (it == fmtp.end()) return Bytes();
  auto v = base::DecodeBase64Loose(it->second);
  if (!v) return base::Fail(fmt::format("invalid {} ({})", key, it->second));
  return Bytes::Copy(*v);
}

base::Result<std::shared_ptr<format::Format>> MakeH264(const std::map<std::string, std::string>& fmtp) {
  auto f = std::make_shared<format::H264>();
  if (auto s = ReadInt(fmtp, "packetization-mode", 0, 2, f->packetization_mode); !s)
    return base::Fail(s.error());
  Bytes sps, pps;
  if (auto it = fmtp.find("sprop-parameter-sets"); it != fmtp.end()) {
    std::string_view sets = it->second;
    while (!sets.empty()) {
      const auto comma = sets.find(',');
      std::string_view part = sets.substr(0, comma);
      sets = comma == std::string_view::npos ? std::string_view() : sets.substr(comma + 1);
      if (part.empty()) continue;
      auto nalu = base::DecodeBase64Loose(part);
      if (!nalu) return base::Fail(fmt::format("invalid sprop-parameter-sets ({})", it->second));
      if (nalu->empty()) continue;
      const int type = (*nalu)[0] & 0x1F;
      if (type == 7)
        sps = Bytes::Copy(*nalu);
      else if (type == 8)
        pps = Bytes::Copy(*nalu);
    }
  }
  f->SafeSetParams(std::move(sps), std::move(pps));
  return f;
}

base::Result<std::shared_ptr<format::Format>> MakeH265(const std::map<std::string, std::string>& fmtp) {
  auto f = std::make_shared<format::H265>();
  if (auto s = ReadInt(fmtp, "sprop-max-don-diff", 0, 32767, f->max_don_diff); !s)
    return base::Fail(s.error());
  auto vps = ReadBase64(fmtp, "sprop-vps");
  if (!vps) return base::Fail(vps.error());
  auto sps = ReadBase64(fmtp, "sprop-sps");
  if (!sps) return base::Fail(sps.error());
  auto pps = ReadBase64(fmtp, "sprop-pps");
  if (!pps) return base::Fail(pps.error());
  f->SafeSetParams(std::move(*vps), std::move(*sps), std::move(*pps));
  return f;
}

base::Result<std::shared_ptr<format::Format>> MakeMPEG4Audio(bool latm, const RTPMap& rtpmap,
                                                             const std::map<std::string, std::string>& fmtp) {
  auto f = std::make_shared<format::MPEG4Audio>();
  f->latm = latm;
  if (rtpmap.clock_rate > 0) f->clock_rate = rtpmap.clock_rate;
  f->channel_count = rtpmap.channels.value_or(0);
  if (auto s = ReadInt(fmtp, "profile-level-id", 0, 255, f->profile_level_id); !s)
    return base::Fail(s.error());
  if (auto it = fmtp.find("config"); it != fmtp.end()) {
    auto cfg = DecodeHex(it->second);
    if (!cfg) return base::Fail(fmt::format("invalid AAC config ({})", it->second));
    f->config = Bytes(std::move(*cfg));
  }
  if (latm) {
    f->cpresent = true;
    if (auto it = fmtp.find("cpresent"); it != fmtp.end()) {
      if (it->second != "0" && it->second != "1")
        return base::Fail(fmt::format("invalid cpresent ({})", it->second));
      f->cpresent = it->second == "1";
    }
    if (auto s = ReadInt(fmtp, "bitrate", 0, 1LL << 31, f->bitrate); !s) return base::Fail(s.error());
    if (!f->cpresent && f->config.empty()) return base::Fail("config is missing");
    return f;
  }
  // The AU-header fields are read bit by bit from the stream: keep them in what a 32-bit read covers.
  if (auto s = ReadInt(fmtp, "sizelength", 1, 32, f->size_length); !s) return base::Fail(s.error());
  if (auto s = ReadInt(fmtp, "indexlength", 0, 32, f->index_length); !s) return base::Fail(s.error());
  if (auto s = ReadInt(fmtp, "indexdeltalength", 0, 32, f->index_delta_length); !s)
    return base::Fail(s.error());
  if (f->size_length == 0) return base::Fail("sizelength is missing");
  if (f->config.empty()) return base::Fail("config is missing");
  return f;
}

}  // namespace

base::Result<std::shared_ptr<format::Format>> MakeFormat(std::string_view media_type, int payload_type,
                                                         std::string_view rtpmap_text,
                                                         std::string_view fmtp_text) {
  if (payload_type < 0 || payload_type > 127)
    return base::Fail(fmt::format("invalid payload type {}", payload_type));
  if (rtpmap_text.empty()) rtpmap_text = StaticRTPMap(payload_type);
  auto rtpmap = ParseRTPMap(rtpmap_text);
  if (!rtpmap) return base::Fail(rtpmap.error());
  const auto fmtp = ParseFMTP(fmtp_text);
  const std::string& enc = rtpmap->encoding;
  const auto pt = static_cast<std::uint8_t>(payload_type);

  base::Result<std::shared_ptr<format::Format>> made = std::shared_ptr<format::Format>();
  if (media_type == "video") {
    if (enc == "h264") {
      made = MakeH264(fmtp);
    } else if (enc == "h265") {
      made = MakeH265(fmtp);
    } else if (enc == "vp8") {
      auto f = std::make_shared<format::VP8>();
      if (auto s = ReadInt(fmtp, "max-fr", 0, 1 << 20, f->max_fr); !s) return base::Fail(s.error());
      if (auto s = ReadInt(fmtp, "max-fs", 0, 1 << 30, f->max_fs); !s) return base::Fail(s.error());
      made = f;
    } else if (enc == "vp9") {
      auto f = std::make_shared<format::VP9>();
      if (auto s = ReadInt(fmtp, "max-fr", 0, 1 << 20, f->max_fr); !s) return base::Fail(s.error());
      if (auto s = ReadInt(fmtp, "max-fs", 0, 1 << 30, f->max_fs); !s) return base::Fail(s.error());
      if (auto s = ReadInt(fmtp, "profile-id", 0, 3, f->profile_id); !s) return base::Fail(s.error());
      made = f;
    } else if (enc == "av1") {
      auto f = std::make_shared<format::AV1>();
      if (auto s = ReadInt(fmtp, "level-idx", 0, 31, f->level_idx); !s) return base::Fail(s.error());
      if (auto s = ReadInt(fmtp, "profile", 0, 2, f->profile); !s) return base::Fail(s.error());
      if (auto s = ReadInt(fmtp, "tier", 0, 1, f->tier); !s) return base::Fail(s.error());
      made = f;
    } else if (enc == "mp4v-es") {
      auto f = std::make_shared<format::MPEG4Video>();
      if (auto s = ReadInt(fmtp, "profile-level-id", 0, 255, f->profile_level_id); !s)
        return base::Fail(s.error());
      if (auto it = fmtp.find("config"); it != fmtp.end()) {
        auto cfg = DecodeHex(it->second);
        if (!cfg) return base::Fail(fmt::format("invalid config ({})", it->second));
        f->SafeSetParams(Bytes(std::move(*cfg)));
      }
      made = f;
    } else if (enc == "jpeg" && rtpmap->clock_rate == 90000) {
      made = std::make_shared<format::MJPEG>();
    } else if (enc == "mpv" && rtpmap->clock_rate == 90000) {
      made = std::make_shared<format::MPEG1Video>();
    }
  } else if (media_type == "audio") {
    if (enc == "opus" || enc == "multiopus") {
      auto f = std::make_shared<format::Opus>();
      if (enc == "multiopus") {
        f->channel_count = rtpmap->channels.value_or(1);
      } else {
        auto it = fmtp.find("sprop-stereo");
        f->channel_count = (it != fmtp.end() && it->second == "1") ? 2 : 1;
      }
      made = f;
    } else if (enc == "pcmu" || enc == "pcma") {
      auto f = std::make_shared<format::G711>();
      f->mulaw = enc == "pcmu";
      f->sample_rate = rtpmap->clock_rate > 0 ? rtpmap->clock_rate : 8000;
      f->channel_count = rtpmap->channels.value_or(1);
      made = f;
    } else if (enc == "g722") {
      made = std::make_shared<format::G722>();
    } else if (enc == "l8" || enc == "l16" || enc == "l24") {
      auto f = std::make_shared<format::LPCM>();
      f->bit_depth = enc == "l8" ? 8 : enc == "l16" ? 16 : 24;
      if (rtpmap->clock_rate <= 0) return base::Fail(fmt::format("missing clock rate of {}", enc));
      f->sample_rate = rtpmap->clock_rate;
      f->channel_count = rtpmap->channels.value_or(1);
      made = f;
    } else if (enc == "mpeg4-generic") {
      made = MakeMPEG4Audio(false, *rtpmap, fmtp);
    } else if (enc == "mp4a-latm") {
      made = MakeMPEG4Audio(true, *rtpmap, fmtp);
    } else if (enc == "mpa" && rtpmap->clock_rate == 90000) {
      made = std::make_shared<format::MPEG1Audio>();
    } else if (enc == "ac3") {
      auto f = std::make_shared<format::AC3>();
      if (rtpmap->clock_rate > 0) f->sample_rate = rtpmap->clock_rate;
      f->channel_count = rtpmap->channels.value_or(2);
      made = f;
    }
  }
  if (!made) return base::Fail(made.error());
  std::shared_ptr<format::Format> f = *made;
  if (!f) {
    auto g = std::make_shared<format::Generic>();
    g->rtp_map = std::string(Trim(rtpmap_text));
    g->fmtp = fmtp;
    g->clock_rate = rtpmap->clock_rate;
    f = g;
  }
  f->payload_type = pt;
  return f;
}

base::Result<std::shared_ptr<Session>> ParseSDP(std::string_view sdp) {
  struct PendingMedia {
    Media media;
    std::vector<int> payload_types;
    std::map<int, std::string> rtpmap;
    std::map<int, std::string> fmtp;
  };
  auto session = std::make_shared<Session>();
  std::vector<PendingMedia> medias;
  bool seen_version = false;
  std::size_t line_no = 0;

  while (!sdp.empty()) {
    const auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return base::Fail(fmt::format("invalid SDP line {}", line_no));
    const char kind = line[0];
    const std::string_view value = line.substr(2);
    if (kind == 'v') {
      if (Trim(value) != "0") return base::Fail(fmt::format("unsupported SDP version '{}'", value));
      seen_version = true;
      continue;
    }
    if (kind == 's' && medias.empty()) {
      session->title = std::string(value);
      continue;
    }
    if (kind == 'm') {
      PendingMedia pm;
      std::vector<std::string_view> fields;
      std::string_view rest = value;
      while (!rest.empty()) {
        const auto sp = rest.find(' ');
        if (sp != 0) fields.push_back(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      }
      if (fields.size() < 3) return base::Fail(fmt::format("invalid media line {}", line_no));
      pm.media.type = std::string(fields[0]);
      pm.media.profile = std::string(fields[2]);
      const bool rtp = fields[2].find("RTP/") != std::string_view::npos;
      for (std::size_t i = 3; i < fields.size(); ++i) {
        auto pt = ParseInt(fields[i]);
        if (!pt) {
          if (rtp) return base::Fail(fmt::format("invalid payload type '{}'", fields[i]));
          continue;
        }
        if (*pt < 0 || *pt > 127) return base::Fail(fmt::format("invalid payload type '{}'", fields[i]));
        if (std::find(pm.payload_types.begin(), pm.payload_types.end(), *pt) == pm.payload_types.end()) {
          pm.payload_types.push_back(static_cast<int>(*pt));
        }
      }
      medias.push_back(std::move(pm));
      continue;
    }
    if (kind != 'a') continue;
    const auto colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    const std::string_view attr =
        colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    if (medias.empty()) {
      if (name == "control") session->base_url = std::string(Trim(attr));
      continue;
    }
    PendingMedia& pm = medias.back();
    if (name == "control") {
      pm.media.control = std::string(Trim(attr));
    } else if (name == "mid") {
      pm.media.id = std::string(Trim(attr));
    } else if (name == "sendonly") {
      pm.media.is_back_channel = true;
    } else if (name == "rtpmap" || name == "fmtp") {
      const auto sp = attr.find(' ');
      auto pt = ParseInt(attr.substr(0, sp));
      if (!pt) return base::Fail(fmt::format("invalid {} attribute on line {}", name, line_no));
      const std::string text(sp == std::string_view::npos ? std::string_view() : Trim(attr.substr(sp + 1)));
      (name == "rtpmap" ? pm.rtpmap : pm.fmtp)[static_cast<int>(*pt)] = text;
    }
  }
  if (!seen_version) return base::Fail("SDP version is missing");

  for (auto& pm : medias) {
    for (int pt : pm.payload_types) {
      auto f = MakeFormat(pm.media.type, pt, pm.rtpmap.count(pt) ? pm.rtpmap[pt] : std::string(),
                          pm.fmtp.count(pt) ? pm.fmtp[pt] : std::string());
      if (!f)
        return base::Fail(base::Wrap(f.error(), fmt::format("media {} payload type {}", pm.media.type, pt)));
      pm.media.formats.push_back(std::move(*f));
    }
    if (pm.media.formats.empty()) continue;  // e.g. a data-channel line: nothing to receive over RTP
    session->medias.push_back(std::make_shared<const Media>(std::move(pm.media)));
  }
  return session;
}

}  // namespace corvane::media::description
