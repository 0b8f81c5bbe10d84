// The entry point of the media module: the webrtcbin stack as a module that the agent's executable
// loads at its first peer connection (media_module.h). What the stack uses of ours beyond its own
// sources (the logger, the errors, the serial executor, ...) stays undefined here and is the
// executable's, so the process has one of each.
#include <type_traits>

#include "domain/media/webrtc/gst_peer_connection.h"
#include "domain/media/webrtc/media_module.h"

extern "C" corvane::media::webrtc::PeerConnectionFactory* corvane_media_module_factory() {
  return new corvane::media::webrtc::GstPeerConnectionFactory();
}

static_assert(
    std::is_same_v<decltype(&corvane_media_module_factory), corvane::media::webrtc::MediaModuleEntry>);
