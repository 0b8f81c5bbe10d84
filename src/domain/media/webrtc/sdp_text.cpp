#include "domain/media/webrtc/sdp_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

namespace corvane::media::webrtc::sdp {
namespace {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

std::vector<std::string> SplitWords(std::string_view s) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && s[pos] == ' ') ++pos;
    std::size_t end = s.find(' ', pos);
    if (end == std::string_view::npos) end = s.size();
    if (end > pos) words.emplace_back(s.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

template <typename T>
std::optional<T> ToNumber(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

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

std::vector<Fingerprint> FingerprintsOf(const std::vector<std::string>& attributes) {
  std::vector<Fingerprint> out;
  for (const auto& v : Attributes(attributes, "fingerprint")) {
    auto words = SplitWords(v);
    if (words.size() != 2) continue;
    out.push_back({Lower(words[0]), Upper(words[1])});
  }
  return out;
}

}  // namespace

View Parse(std::string_view text) {
  View view;
  for (std::string_view line : SplitLines(text)) {
    if (line.size() < 2 || line[1] != '=') continue;
    const char type = line[0];
    std::string_view value = line.substr(2);
    if (type == 'm') {
      auto words = SplitWords(value);
      MediaSection m;
      if (!words.empty()) m.kind = words[0];
      if (words.size() > 1) {
        std::string_view port = words[1];
        if (auto slash = port.find('/'); slash != std::string_view::npos) port = port.substr(0, slash);
        m.port = ToNumber<std::uint32_t>(port).value_or(0);
      }
      if (words.size() > 2) m.protocol = words[2];
      for (std::size_t i = 3; i < words.size(); ++i) m.formats.push_back(words[i]);
      view.media.push_back(std::move(m));
    } else if (type == 'a') {
      if (view.media.empty()) {
        view.session_attributes.emplace_back(value);
      } else {
        view.media.back().attributes.emplace_back(value);
      }
    }
  }
  return view;
}

std::optional<std::string> Attribute(const std::vector<std::string>& attributes, std::string_view key) {
  for (const auto& a : attributes) {
    if (a == key) return std::string();
    if (a.size() > key.size() && a.compare(0, key.size(), key) == 0 && a[key.size()] == ':') {
      return a.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

std::vector<std::string> Attributes(const std::vector<std::string>& attributes, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& a : attributes) {
    if (a == key) {
      out.emplace_back();
    } else if (a.size() > key.size() && a.compare(0, key.size(), key) == 0 && a[key.size()] == ':') {
      out.push_back(a.substr(key.size() + 1));
    }
  }
  return out;
}

std::optional<std::size_t> IndexOfMid(const View& view, std::string_view mid) {
  for (std::size_t i = 0; i < view.media.size(); ++i) {
    if (Attribute(view.media[i].attributes, "mid") == mid) return i;
  }
  return std::nullopt;
}

std::optional<std::string> RemoteOfferFault(const View& offer, const std::optional<View>& local) {
  std::size_t data_sections = 0;
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const std::string& kind = offer.media[i].kind;
    if (kind == "application") {
      ++data_sections;
      const auto& attributes = offer.media[i].attributes;
      if (!Attribute(attributes, "sctp-port") && !Attribute(attributes, "sctpmap")) {
        return "the data (application) section has no sctp-port";
      }
    } else if (kind != "audio" && kind != "video") {
      return "media section " + std::to_string(i) + " is of unknown kind \"" + kind + "\"";
    }
  }
  if (data_sections > 1) return "more than one data (application) section";
  if (!local) return std::nullopt;
  for (std::size_t i = 0; i < local->media.size(); ++i) {
    const auto mid = Attribute(local->media[i].attributes, "mid");
    if (i >= offer.media.size() || Attribute(offer.media[i].attributes, "mid") != mid) {
      return "media section " + std::to_string(i) + " (mid " + mid.value_or("") +
             ") of the negotiated description is moved or dropped";
    }
  }
  return std::nullopt;
}

std::optional<std::string> RemoteAnswerFault(const View& answer, const View& offer) {
  bool same = answer.media.size() == offer.media.size();
  for (std::size_t i = 0; same && i < offer.media.size(); ++i)
    same = answer.media[i].kind == offer.media[i].kind;
  if (!same) return "the answer's media sections are not the offer's";
  return std::nullopt;
}

std::string Direction(const MediaSection& m) {
  for (const char* d : {"sendrecv", "sendonly", "recvonly", "inactive"}) {
    if (Attribute(m.attributes, d)) return d;
  }
  return "sendrecv";
}

std::vector<std::vector<Fingerprint>> TransportFingerprints(const View& view) {
  std::set<std::string> bundle;
  bool has_bundle = false;
  for (const auto& g : Attributes(view.session_attributes, "group")) {
    auto words = SplitWords(g);
    if (words.empty() || words[0] != "BUNDLE") continue;
    has_bundle = true;
    bundle.insert(words.begin() + 1, words.end());
  }
  const auto session = FingerprintsOf(view.session_attributes);
  std::vector<std::vector<Fingerprint>> out;
  for (const auto& m : view.media) {
    if (has_bundle) {
      auto mid = Attribute(m.attributes, "mid");
      if (!mid || !bundle.contains(*mid)) continue;
    } else if (m.port == 0) {
      continue;
    }
    auto own = FingerprintsOf(m.attributes);
    out.push_back(own.empty() ? session : std::move(own));
  }
  return out;
}

std::vector<Codec> Codecs(const MediaSection& m) {
  std::vector<Codec> out;
  for (const auto& f : m.formats) {
    auto pt = ToNumber<int>(f);
    if (!pt) continue;
    Codec c;
    c.payload_type = *pt;
    for (const auto& rtpmap : Attributes(m.attributes, "rtpmap")) {
      auto words = SplitWords(rtpmap);
      if (words.size() != 2 || ToNumber<int>(words[0]) != pt) continue;
      std::string_view desc = words[1];
      std::size_t s1 = desc.find('/');
      c.encoding = std::string(desc.substr(0, s1));
      if (s1 != std::string_view::npos) {
        std::string_view rest = desc.substr(s1 + 1);
        std::size_t s2 = rest.find('/');
        c.clock_rate = ToNumber<std::uint32_t>(rest.substr(0, s2)).value_or(0);
        if (s2 != std::string_view::npos)
          c.channels = ToNumber<std::uint16_t>(rest.substr(s2 + 1)).value_or(0);
      }
      break;
    }
    for (const auto& fmtp : Attributes(m.attributes, "fmtp")) {
      std::size_t sp = fmtp.find(' ');
      if (sp == std::string::npos || ToNumber<int>(std::string_view(fmtp).substr(0, sp)) != pt) continue;
      c.fmtp = fmtp.substr(sp + 1);
      break;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string RewriteMsid(std::string_view text, const std::vector<MsidRewrite>& rewrites) {
  const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const auto lines = SplitLines(text);

  // Media sections as line ranges: [start, end).
  std::vector<std::pair<std::size_t, std::size_t>> sections;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("m=")) {
      if (!sections.empty()) sections.back().second = i;
      sections.emplace_back(i, lines.size());
    }
  }

  std::vector<std::string> out(lines.begin(), lines.end());
  std::vector<std::pair<std::size_t, std::string>> inserts;  // line index to insert before
  for (const auto& [start, end] : sections) {
    // SSRCs of this section mapped to the rewrite they belong to, FID partners included.
    std::vector<std::pair<std::uint32_t, const MsidRewrite*>> owners;
    for (const auto& r : rewrites) owners.emplace_back(r.ssrc, &r);
    for (std::size_t i = start; i < end; ++i) {
      std::string_view l = lines[i];
      if (!l.starts_with("a=ssrc-group:")) continue;
      auto words = SplitWords(l.substr(13));
      std::vector<std::uint32_t> ssrcs;
      for (std::size_t w = 1; w < words.size(); ++w) {
        if (auto v = ToNumber<std::uint32_t>(words[w])) ssrcs.push_back(*v);
      }
      for (const auto& r : rewrites) {
        if (std::find(ssrcs.begin(), ssrcs.end(), r.ssrc) == ssrcs.end()) continue;
        for (auto s : ssrcs) owners.emplace_back(s, &r);
      }
    }
    const MsidRewrite* used = nullptr;
    std::size_t first_ssrc_line = end;
    bool has_media_msid = false;
    for (std::size_t i = start; i < end; ++i) {
      std::string_view l = lines[i];
      if (l.starts_with("a=msid:")) has_media_msid = true;
      if (l.starts_with("a=ssrc-group:")) first_ssrc_line = std::min(first_ssrc_line, i);
      if (!l.starts_with("a=ssrc:")) continue;
      first_ssrc_line = std::min(first_ssrc_line, i);
      std::string_view rest = l.substr(7);
      std::size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) continue;
      auto ssrc = ToNumber<std::uint32_t>(rest.substr(0, sp));
      if (!ssrc || !rest.substr(sp + 1).starts_with("msid:")) continue;
      auto it = std::find_if(owners.begin(), owners.end(), [&](const auto& o) { return o.first == *ssrc; });
      if (it == owners.end()) continue;
      used = it->second;
      out[i] = "a=ssrc:" + std::to_string(*ssrc) + " msid:" + used->stream_id + " " + used->track_id;
    }
    if (used != nullptr && !has_media_msid) {
      inserts.emplace_back(first_ssrc_line, "a=msid:" + used->stream_id + " " + used->track_id);
    }
  }
  for (auto it = inserts.rbegin(); it != inserts.rend(); ++it) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(it->first), it->second);
  }
  std::string result;
  for (const auto& l : out) {
    if (l.empty()) continue;
    result += l;
    result += eol;
  }
  return result;
}

}  // namespace corvane::media::webrtc::sdp
