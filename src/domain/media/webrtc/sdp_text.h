// Small read-only views and edits of SDP text, as far as the peer-connection layer needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::media::webrtc::sdp {

struct MediaSection {
  std::string kind;  // "video", "audio", "application"
  std::uint32_t port = 0;
  std::string protocol;
  std::vector<std::string> formats;
  std::vector<std::string> attributes;  // without the leading "a=": "key:value" or "key"
};

struct View {
  std::vector<std::string> session_attributes;
  std::vector<MediaSection> media;
};

// Tolerant: lines it does not know are skipped; LF or CRLF line ends.
View Parse(std::string_view text);

// The value of the first attribute `key` ("mid" for "a=mid:x" gives "x"; "" for a flag).
std::optional<std::string> Attribute(const std::vector<std::string>& attributes, std::string_view key);
std::vector<std::string> Attributes(const std::vector<std::string>& attributes, std::string_view key);

std::optional<std::size_t> IndexOfMid(const View& view, std::string_view mid);
// "sendrecv", "sendonly", "recvonly" or "inactive" (default "sendrecv").
std::string Direction(const MediaSection& m);

struct Fingerprint {
  std::string algorithm;  // lower case, "sha-256"
  std::string value;      // upper-case hex pairs joined by ":"
};
// The fingerprints that bind the transport(s): one list per media line that belongs to the
// BUNDLE group (or, without a group, per media line that is not rejected), each its own
// fingerprints or else the session's. An empty result means no media line is usable.
std::vector<std::vector<Fingerprint>> TransportFingerprints(const View& view);

struct Codec {
  int payload_type = -1;
  std::string encoding;  // as written ("H264", "opus")
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::string fmtp;  // the fmtp parameters, "" when none
};
std::vector<Codec> Codecs(const MediaSection& m);

// Why the stack must not be given `offer` as the remote offer, or nullopt when it may. webrtcbin
// aborts the process (g_assert), when it next offers or answers, after a remote offer with a
// media section of a kind other than audio, video and application, with more than one
// application (data) section, or with the sections already negotiated moved or dropped; and
// after a data section without SCTP port it can make no offer of its own again. `local`
// is the connection's local description (absent before the first), whose sections must stay at
// their places with their mids.
std::optional<std::string> RemoteOfferFault(const View& offer, const std::optional<View>& local);
// Why the stack must not be given `answer` as the answer to the local `offer`: an answer carries
// the offer's media sections, in number, order and kind.
std::optional<std::string> RemoteAnswerFault(const View& answer, const View& offer);

// Sets the stream and track id of one sender (found by its SSRC, with the SSRCs grouped with it)
// in "a=ssrc:... msid:" lines and adds the media-level "a=msid:" line where it is missing.
struct MsidRewrite {
  std::uint32_t ssrc = 0;
  std::string stream_id;
  std::string track_id;
};
std::string RewriteMsid(std::string_view text, const std::vector<MsidRewrite>& rewrites);

}  // namespace corvane::media::webrtc::sdp
