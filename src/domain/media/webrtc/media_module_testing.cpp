// A stand-in media module for media_module_test.cpp: its factory makes no peer connection and
// counts its calls.
#include <memory>

#include "domain/media/webrtc/media_module.h"

namespace {

int g_creates = 0;

class CountingFactory final : public corvane::media::webrtc::PeerConnectionFactory {
 public:
  corvane::base::Result<std::shared_ptr<corvane::media::webrtc::PeerConnection>> Create(
      const corvane::media::webrtc::PeerConnectionConfig&, const corvane::logging::Logger&) override {
    ++g_creates;
    return std::shared_ptr<corvane::media::webrtc::PeerConnection>();
  }
};

}  // namespace

extern "C" corvane::media::webrtc::PeerConnectionFactory* corvane_media_module_factory() {
  return new CountingFactory();
}

extern "C" int corvane_media_module_testing_creates() { return g_creates; }
