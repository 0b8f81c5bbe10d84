#include "domain/media/webrtc/peer_connection.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace corvane::media::webrtc {

std::string_view ToString(SignalingState s) {
  switch (s) {
    case SignalingState::kStable:
      return "stable";
    case SignalingState::kHaveLocalOffer:
      return "have-local-offer";
    case SignalingState::kHaveRemoteOffer:
      return "have-remote-offer";
    case SignalingState::kHaveLocalPranswer:
      return "have-local-pranswer";
    case SignalingState::kHaveRemotePranswer:
      return "have-remote-pranswer";
    case SignalingState::kClosed:
      return "closed";
  }
  return "unknown";
}

std::string_view ToString(ICEConnectionState s) {
  switch (s) {
    case ICEConnectionState::kNew:
      return "new";
    case ICEConnectionState::kChecking:
      return "checking";
    case ICEConnectionState::kConnected:
      return "connected";
    case ICEConnectionState::kCompleted:
      return "completed";
    case ICEConnectionState::kDisconnected:
      return "disconnected";
    case ICEConnectionState::kFailed:
      return "failed";
    case ICEConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

std::string_view ToString(ICEGatheringState s) {
  switch (s) {
    case ICEGatheringState::kNew:
      return "new";
    case ICEGatheringState::kGathering:
      return "gathering";
    case ICEGatheringState::kComplete:
      return "complete";
  }
  return "unknown";
}

std::string_view ToString(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  return "unknown";
}

std::string_view ToString(DataChannelState s) {
  switch (s) {
    case DataChannelState::kConnecting:
      return "connecting";
    case DataChannelState::kOpen:
      return "open";
    case DataChannelState::kClosing:
      return "closing";
    case DataChannelState::kClosed:
      return "closed";
  }
  return "unknown";
}

std::string_view ToString(SDPType t) {
  switch (t) {
    case SDPType::kOffer:
      return "offer";
    case SDPType::kPranswer:
      return "pranswer";
    case SDPType::kAnswer:
      return "answer";
    case SDPType::kRollback:
      return "rollback";
  }
  return "unknown";
}

nlohmann::ordered_json ICECandidateInit::ToJSON() const {
  nlohmann::ordered_json j;
  j["candidate"] = candidate;
  j["sdpMid"] = sdp_mid ? nlohmann::ordered_json(*sdp_mid) : nlohmann::ordered_json(nullptr);
  j["sdpMLineIndex"] =
      sdp_mline_index ? nlohmann::ordered_json(*sdp_mline_index) : nlohmann::ordered_json(nullptr);
  j["usernameFragment"] =
      username_fragment ? nlohmann::ordered_json(*username_fragment) : nlohmann::ordered_json(nullptr);
  return j;
}

base::Result<ICECandidateInit> ICECandidateInit::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("ICE candidate must be a JSON object");
  ICECandidateInit c;
  if (auto it = j.find("candidate"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("ICE candidate: candidate must be a text");
    c.candidate = it->get<std::string>();
  }
  if (auto it = j.find("sdpMid"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("ICE candidate: sdpMid must be a text");
    c.sdp_mid = it->get<std::string>();
  }
  if (auto it = j.find("sdpMLineIndex"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      return base::Fail("ICE candidate: sdpMLineIndex must be an integer");
    }
    const auto v = it->get<std::int64_t>();
    if (v < 0 || v > 65535) return base::Fail("ICE candidate: sdpMLineIndex out of range");
    c.sdp_mline_index = static_cast<std::uint16_t>(v);
  }
  if (auto it = j.find("usernameFragment"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("ICE candidate: usernameFragment must be a text");
    c.username_fragment = it->get<std::string>();
  }
  return c;
}

std::string_view KindOf(const CodecCapability& codec) {
  const std::string_view mime = codec.mime_type;
  const std::string_view major = mime.substr(0, mime.find('/'));
  if (major.size() == 5) {
    std::string lower;
    for (char ch : major) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    if (lower == "video") return "video";
  }
  return "audio";
}

const base::Error& ErrNoRemoteDescription() {
  static const base::Error e = base::Error::Sentinel("no remoteDescription set");
  return e;
}
const base::Error& ErrInvalidState() {
  static const base::Error e = base::Error::Sentinel("invalid state");
  return e;
}
const base::Error& ErrDataChannelNotOpen() {
  static const base::Error e = base::Error::Sentinel("data channel is not open");
  return e;
}
const base::Error& ErrTimeout() {
  static const base::Error e = base::Error::Sentinel("webrtc operation timed out");
  return e;
}

}  // namespace corvane::media::webrtc
