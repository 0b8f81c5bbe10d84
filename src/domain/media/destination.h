// What a media destination is to the rest of the media layer: something that delivers a running
// media stream somewhere, with the optional capabilities of taking and removing web sessions.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "domain/media/stream/media_stream.h"
#include "domain/session/web_session.h"

namespace corvane::media {

// Destination status words.
inline constexpr std::string_view kDestinationIdle = "idle";
inline constexpr std::string_view kDestinationActive = "active";
inline constexpr std::string_view kDestinationStopped = "stopped";

// A destination belongs to one stream session, but its operations are called from the stream
// service and from the pipeline's tasks, so implementations guard their own state.
class MediaDestination {
 public:
  virtual ~MediaDestination() = default;
  virtual std::string GetStatus() = 0;
  // `ctx` bounds the start only; delivery goes on after it ends.
  virtual base::Status Start(const base::Context& ctx,
                             const std::shared_ptr<stream::MediaStream>& stream) = 0;
  virtual base::Status Stop() = 0;
};

// Optional capability (found with dynamic_cast): accepting a web session to deliver to.
class SessionAcceptor {
 public:
  virtual ~SessionAcceptor() = default;
  virtual base::Status AddSession(const std::shared_ptr<session::WebSession>& web_session) = 0;
};

// Optional capability (found with dynamic_cast): whether an active destination delivers nothing
// of its stream to those it delivers to (each refused or cannot take every media); nullopt while
// it delivers to nobody.
class DeliveryReport {
 public:
  virtual ~DeliveryReport() = default;
  virtual std::optional<bool> DeliversNothing() = 0;
};

// Optional capability (found with dynamic_cast): removing a session by id.
class SessionRemover {
 public:
  virtual ~SessionRemover() = default;
  virtual base::Status RemoveSession(const std::string& id) = 0;
};

}  // namespace corvane::media
