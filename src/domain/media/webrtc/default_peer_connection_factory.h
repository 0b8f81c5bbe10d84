// The peer connections a session makes when it is given no factory of its own.
#pragma once

#include <memory>

#include "domain/media/webrtc/peer_connection.h"

namespace corvane::media::webrtc {

// The webrtcbin stack. Which form a program gets is chosen when it is linked: the agent's
// executable loads the stack from its media module at the first peer connection
// (media_module.cpp), so an agent that makes none never maps GStreamer; tests and benchmarks link
// the stack in (gst_default_factory.cpp). Thread-safe.
std::shared_ptr<PeerConnectionFactory> DefaultPeerConnectionFactory();

}  // namespace corvane::media::webrtc
