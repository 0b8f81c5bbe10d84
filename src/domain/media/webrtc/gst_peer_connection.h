// The GStreamer webrtcbin implementation of PeerConnection.
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "domain/media/webrtc/peer_connection.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media::webrtc {

// Initialises GStreamer once for the process and checks that the elements the stack needs are
// installed. Thread-safe; every call returns the first call's result. The factories below call
// it on first use, so a process that makes no peer connection never loads GStreamer.
base::Status InitGStreamer();

// A peer connection on its own pipeline with one webrtcbin. Its callbacks run on a thread of
// its own. Initialises GStreamer first; its failure is returned as "error initializing media: ...".
base::Result<std::shared_ptr<PeerConnection>> NewGstPeerConnection(const PeerConnectionConfig& config,
                                                                   const logging::Logger& logger);

class GstPeerConnectionFactory : public PeerConnectionFactory {
 public:
  base::Result<std::shared_ptr<PeerConnection>> Create(const PeerConnectionConfig& config,
                                                       const logging::Logger& logger) override {
    return NewGstPeerConnection(config, logger);
  }
};

// Whether the ICE agent (libnice's) of a connection made by NewGstPeerConnection looks for a UPnP
// gateway and maps ports on it; nullopt for another connection or a closed one. For tests.
std::optional<bool> ICEAgentUsesUPnP(const PeerConnection& pc);

// The data channels a connection made by NewGstPeerConnection holds (its own and the remote
// peer's, until closed); nullopt for another connection. For tests.
std::optional<std::size_t> DataChannelCount(const PeerConnection& pc);

// webrtcbin elements made and not yet finalised in this process (a released peer connection
// leaves none behind).
int LiveWebRTCBinCount();

// Track senders' packet pools made and not yet finalised: a removed track's pool goes once the
// stack has let go of its buffers, also while its connection lives on.
int LivePacketPoolCount();

}  // namespace corvane::media::webrtc
