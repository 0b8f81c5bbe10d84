// The agent's webrtcbin stack as a module loaded at the first peer connection, so that an agent
// that makes none never maps GStreamer, GLib and libnice. The module is built with the executable
// and installed beside it; it is looked for only relative to the executable's own file, never in
// the working directory or through a path from the environment.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "domain/media/webrtc/peer_connection.h"

namespace corvane::media::webrtc {

// The module's one entry point, by this name: a new factory, owned by the caller. The module is
// never unloaded (GStreamer cannot be), so what it made stays valid for the process's life.
using MediaModuleEntry = PeerConnectionFactory* (*)();
inline constexpr const char* kMediaModuleEntry = "corvane_media_module_factory";

// Where the module of the running executable is: <its folder>/../lib/corvane-agent/corvane-webrtc.so
// (/usr/lib/corvane-agent/ for /usr/bin/corvane-agent; the build tree mirrors that layout).
base::Result<std::string> MediaModulePath();

// Loads the module at path and returns its factory. Errors name the path and the loader's reason.
base::Result<std::shared_ptr<PeerConnectionFactory>> LoadMediaModule(const std::string& path);

// A factory that loads the module at path (or fails with path's error) on its first Create and
// hands every Create to the module's factory; a module that cannot be loaded fails every Create
// with "error initializing media: ..." (logged at the first) and leaves the process running.
// Thread-safe: the first Create loads, concurrent ones wait for it.
std::shared_ptr<PeerConnectionFactory> NewMediaModuleFactory(base::Result<std::string> path);

}  // namespace corvane::media::webrtc
