#include "domain/media/webrtc/media_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "domain/media/webrtc/default_peer_connection_factory.h"

namespace corvane::media::webrtc {
namespace {

constexpr const char* kModuleFromExecutable = "../lib/corvane-agent/corvane-webrtc.so";

class MediaModuleFactory final : public PeerConnectionFactory {
 public:
  explicit MediaModuleFactory(base::Result<std::string> path) : path_(std::move(path)) {}

  base::Result<std::shared_ptr<PeerConnection>> Create(const PeerConnectionConfig& config,
                                                       const logging::Logger& logger) override {
    std::call_once(loaded_, [&] { load(logger); });
    if (!factory_) return base::Fail(base::Wrap(*failure_, "error initializing media"));
    return factory_->Create(config, logger);
  }

 private:
  // Runs once, under call_once; factory_ and failure_ are not written after it.
  void load(const logging::Logger& logger) {
    auto loaded = path_ ? LoadMediaModule(*path_)
                        : base::Result<std::shared_ptr<PeerConnectionFactory>>(base::Fail(path_.error()));
    if (loaded) {
      factory_ = std::move(*loaded);
      return;
    }
    failure_ = loaded.error();
    logger.WithField("component", "webrtc")
        .WithField("error", failure_->Message())
        .Error("Media module cannot be loaded");
  }

  const base::Result<std::string> path_;
  std::once_flag loaded_;
  std::shared_ptr<PeerConnectionFactory> factory_;
  std::optional<base::Error> failure_;
};

}  // namespace

base::Result<std::string> MediaModulePath() {
  std::error_code ec;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail("cannot find the agent's executable: " + ec.message());
  return (executable.parent_path() / kModuleFromExecutable).lexically_normal().string();
}

base::Result<std::shared_ptr<PeerConnectionFactory>> LoadMediaModule(const std::string& path) {
  // RTLD_NOW: a symbol the module needs and the executable lacks fails here, not mid-call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return base::Fail("cannot load the media module " + path + ": " + (reason ? reason : "unknown error"));
  }
  // Never closed: GStreamer cannot be unloaded, and its threads outlive every caller.
  auto entry = reinterpret_cast<MediaModuleEntry>(::dlsym(handle, kMediaModuleEntry));
  if (entry == nullptr) {
    return base::Fail("the media module " + path + " has no entry point " + kMediaModuleEntry);
  }
  std::shared_ptr<PeerConnectionFactory> factory(entry());
  if (!factory) return base::Fail("the media module " + path + " made no peer connection factory");
  return factory;
}

std::shared_ptr<PeerConnectionFactory> NewMediaModuleFactory(base::Result<std::string> path) {
  return std::make_shared<MediaModuleFactory>(std::move(path));
}

std::shared_ptr<PeerConnectionFactory> DefaultPeerConnectionFactory() {
  // One per process, so the module is loaded once whichever session asks first.
  static const std::shared_ptr<PeerConnectionFactory> factory = NewMediaModuleFactory(MediaModulePath());
  return factory;
}

}  // namespace corvane::media::webrtc
