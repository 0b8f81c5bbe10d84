// The media stream service: turns a web session's join of a route into a stream session (the
// route's shared source from the registry, a new destination for the web session, a pipeline that
// starts both), registers it in the stream registry with the clean-up that undoes it, and ends it
// on leave or at shutdown. Published as "mediaStreamService".
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "domain/database/repository/route_repository.h"
#include "domain/media/media_factory.h"
#include "domain/media/pipeline.h"
#include "domain/media/source_manager.h"
#include "domain/media/stream/stream_manager.h"
#include "domain/session/web_session.h"
#include "infrastructure/logging/logger.h"

namespace corvane::media {

// One joined stream; never changes after it is made.
struct StreamSession {
  stream::MediaStreamID ID;  // "<media stream id>_<web session id>"
  std::string RouteID;
  std::string SourceID;
  std::string WebSessionID;
  std::shared_ptr<MediaPipeline> Pipeline;
  std::shared_ptr<stream::MediaStream> MediaStream;
  base::SystemTime StartTime{};
};

// The status record of one stream session.
struct StreamStatus {
  stream::MediaStreamID stream_id;
  std::string route_id;
  std::string session_id;
  base::SystemTime start_time{};
  double uptime_seconds = 0;
  std::string pipeline_status;
  std::string source_status;
  // Since when the camera has sent nothing while its session and viewers are kept; none while
  // media flows.
  std::optional<base::SystemTime> stalled_since;
  std::int64_t destination_count = 0;
  std::map<int, std::string> destination_statuses;
};

struct MediaStreamServiceOptions {
  std::chrono::milliseconds join_limit{45000};  // bounds the pipeline start of a join
  MediaPipelineOptions pipeline;
};

// Thread-safe; joins may run on several threads at once, also for one web session. The service's
// lock guards only its table and is never held while it calls out.
class MediaStreamService {
 public:
  virtual ~MediaStreamService() = default;
  // "stream not found" for an id that is not recorded.
  virtual base::Result<StreamSession> GetStream(const stream::MediaStreamID& id) = 0;
  virtual base::Result<StreamStatus> GetStreamStatus(const stream::MediaStreamID& id) = 0;
  // The web session's recorded session of this route, or a new one. A web session holds at most
  // one stream session per source: another join for the same source by the same web session,
  // recorded or under way, fails with "stream already exists" before anything is started.
  virtual base::Result<StreamSession> JoinStream(const base::Context& ctx,
                                                 const repository::EnabledRoute& route,
                                                 const std::shared_ptr<session::WebSession>& web_session) = 0;
  // "failed to remove stream: %w" around the registry's or the clean-up's error.
  virtual base::Status LeaveStream(const stream::MediaStreamID& id) = 0;
  virtual std::vector<stream::MediaStreamID> ListStreams() = 0;
};

// Leaves every stream session of the web session `web_session_id` the way LeaveStream does, for a
// client that can no longer watch: the last viewer of a source gone stops it. A session left
// meanwhile is no failure; other failures are logged on `logger`. Returns how many it left.
std::size_t LeaveWebSessionStreams(MediaStreamService& service, const std::string& web_session_id,
                                   const logging::Logger& logger);

// Makes `registry` leave a client's stream sessions (LeaveWebSessionStreams) when the client can
// no longer watch: its last WebRTC session ended, or its web session was released or closed. The
// service is held weakly: it reaches the registry through its factory.
void LeaveStreamsWhenViewersGo(session::DefaultWebSessionManager& registry,
                               const std::shared_ptr<MediaStreamService>& service,
                               const logging::Logger& logger);

// `logger` gets component "media_stream_service"; each pipeline component "media_pipeline".
std::shared_ptr<MediaStreamService> NewMediaStreamService(
    const logging::Logger& logger, std::shared_ptr<MediaFactory> factory,
    std::shared_ptr<stream::StreamManager> stream_manager, std::shared_ptr<SourceManager> source_manager,
    MediaStreamServiceOptions options = {});

}  // namespace corvane::media
