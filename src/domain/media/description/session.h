// Session descriptions: the media a source offers, each with its ordered formats, and an SDP reader.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/media/format/format.h"

namespace corvane::media::description {

// One media of a session. Built once; formats are shared by identity (their parameter sets may
// change through their own locked setters).
struct Media {
  std::string type;  // "video", "audio", "application", ...
  std::string id;    // "mid" attribute, may be empty
  std::string control;
  std::string profile;  // the transport of the "m=" line: "RTP/AVP", "RTP/AVPF" (RFC 4585 feedback), ...
  bool is_back_channel = false;
  std::vector<std::shared_ptr<format::Format>> formats;

  // Whether the receiver may send RTCP feedback (NACKs) early.
  bool HasFeedback() const { return profile == "RTP/AVPF"; }
};

struct Session {
  std::string title;
  std::string base_url;
  std::vector<std::shared_ptr<const Media>> medias;
};

// Reads an SDP text (RFC 8866) into a session: one media per "m=" line, one format per payload
// type in the line's order, chosen by the "rtpmap" encoding name or the static payload type
// (RFC 3551) and filled from "fmtp". Malformed input fails; it never reads past the text.
base::Result<std::shared_ptr<Session>> ParseSDP(std::string_view sdp);

// Builds the format of one payload type from its media type, rtpmap value (may be empty) and fmtp
// value (may be empty).
base::Result<std::shared_ptr<format::Format>> MakeFormat(std::string_view media_type, int payload_type,
                                                         std::string_view rtpmap, std::string_view fmtp);

}  // namespace corvane::media::description
