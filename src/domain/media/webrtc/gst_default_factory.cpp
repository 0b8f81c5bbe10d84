// The linked-in webrtcbin stack as the default factory (programs other than the agent).
#include "domain/media/webrtc/default_peer_connection_factory.h"
#include "domain/media/webrtc/gst_peer_connection.h"

namespace corvane::media::webrtc {

std::shared_ptr<PeerConnectionFactory> DefaultPeerConnectionFactory() {
  return std::make_shared<GstPeerConnectionFactory>();
}

}  // namespace corvane::media::webrtc
