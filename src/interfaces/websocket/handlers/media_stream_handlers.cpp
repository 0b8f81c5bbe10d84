// The MediaStream family. Actions, in registration order:
//   "media.stream.list", ".get", ".join", ".leave", ".status"
#include "interfaces/websocket/handlers/media_stream_handlers.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/time_text.h"
#include "base/user_info.h"
#include "domain/database/database_error.h"
#include "domain/media/stream/stream_manager.h"
#include "domain/media/stream_service.h"
#include "domain/session/web_session.h"
#include "infrastructure/di/keys.h"
#include "interfaces/websocket/handlers/handler_family.h"

namespace corvane::handlers {

namespace {

constexpr const char* kNoService = "Media stream service not available";
constexpr const char* kStreamNotFound = "Stream not found";

struct JoinStreamParams {
  std::string route_id;
  static auto Describe() {
    using P = JoinStreamParams;
    return validation::Record<P>("JoinStreamParams", validation::Field(&P::route_id, "route_id"));
  }
};

// "media.stream.get" and "media.stream.status".
struct GetStreamParams {
  std::string stream_id;
  static auto Describe() {
    using P = GetStreamParams;
    return validation::Record<P>("GetStreamParams", validation::Field(&P::stream_id, "stream_id"));
  }
};

struct LeaveStreamParams {
  std::string stream_id;
  static auto Describe() {
    using P = LeaveStreamParams;
    return validation::Record<P>("LeaveStreamParams", validation::Field(&P::stream_id, "stream_id"));
  }
};

struct StreamListResponse {
  std::vector<std::string> streams;
  message::Json ToJSON() const { return message::Json{{"streams", streams}}; }
};

struct StreamDetailResponse {
  std::string stream_id, route_id, session_id;  // session_id: the web session that joined
  base::SystemTime start_time{};
  std::string duration;
  message::Json ToJSON() const {
    return message::Json{{"stream_id", stream_id},
                         {"route_id", route_id},
                         {"session_id", session_id},
                         {"start_time", base::FormatRFC3339(start_time)},
                         {"duration", duration}};
  }
};

struct JoinStreamResponse {
  std::string stream_id, route_id;
  message::Json ToJSON() const { return message::Json{{"stream_id", stream_id}, {"route_id", route_id}}; }
};

// `destination_statuses` (destination index -> status) is null when empty.
struct StreamStatusResponse {
  std::string stream_id, route_id, session_id;
  base::SystemTime start_time{};
  double uptime_seconds = 0;
  std::string pipeline_status, source_status;
  std::optional<base::SystemTime> stalled_since;  // null when media flows
  std::map<int, std::string> destination_statuses;
  std::int64_t destination_count = 0;

  message::Json ToJSON() const {
    message::Json destinations = nullptr;
    if (!destination_statuses.empty()) {
      destinations = message::Json::object();
      for (const auto& [index, text] : destination_statuses) destinations[std::to_string(index)] = text;
    }
    return message::Json{{"stream_id", stream_id},
                         {"route_id", route_id},
                         {"session_id", session_id},
                         {"start_time", base::FormatRFC3339(start_time)},
                         {"uptime_seconds", uptime_seconds},
                         {"pipeline_status", pipeline_status},
                         {"source_status", source_status},
                         {"stalled_since", stalled_since ? message::Json(base::FormatRFC3339(*stalled_since))
                                                         : message::Json(nullptr)},
                         {"destination_statuses", std::move(destinations)},
                         {"destination_count", destination_count}};
  }
};

struct MediaStreamHandlers : FamilyBase {
  using FamilyBase::FamilyBase;

  base::Status HandleMediaStreamList(const base::Context&, const relay::Request& request,
                                     const relay::Response& response) {
    logger.WithField("session_id", request.SessionID).Info("listing media streams");
    auto service = Lookup(di::kMediaStreamService);
    if (!service) return response.SendError("SERVICE_UNAVAILABLE", kNoService);
    StreamListResponse reply;
    for (const auto& id : (*service)->ListStreams()) reply.streams.push_back(id);
    return response.SendSuccess(reply.ToJSON());
  }

  base::Status HandleMediaStreamGet(const base::Context&, const relay::Request& request,
                                    const relay::Response& response) {
    GetStreamParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    logger.WithFields({{"session_id", request.SessionID}, {"stream_id", params.stream_id}})
        .Info("getting media stream details");
    auto service = Lookup(di::kMediaStreamService);
    if (!service) return response.SendError("SERVICE_UNAVAILABLE", kNoService);
    auto stream = (*service)->GetStream(params.stream_id);
    if (!stream) {
      logger.WithError(stream.error()).WithField("stream_id", params.stream_id).Warn("stream not found");
      return response.SendError("STREAM_NOT_FOUND", kStreamNotFound);
    }
    const auto elapsed = std::chrono::system_clock::now() - stream->StartTime;
    const StreamDetailResponse reply{
        .stream_id = stream->ID,
        .route_id = stream->RouteID,
        .session_id = stream->WebSessionID,
        .start_time = stream->StartTime,
        .duration = base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))};
    return response.SendSuccess(reply.ToJSON());
  }

  base::Status HandleMediaStreamJoin(const base::Context& ctx, const relay::Request& request,
                                     const relay::Response& response) {
    auto web_session = SessionFromContext(ctx);
    if (!web_session) return response.SendError("INVALID_SESSION", "Invalid web session");
    JoinStreamParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    logger
        .WithFields({{"session_id", request.SessionID},
                     {"route_id", params.route_id},
                     {"web_session_id", web_session->GetID()}})
        .Info("joining media stream");

    auto routes = Lookup(di::kRouteRepository);
    if (!routes) return response.SendError("SERVICE_UNAVAILABLE", routes.error().Message());
    auto route = (*routes)->GetEnabledRoute(ctx, params.route_id);
    if (!route) {
      const auto* db = base::As<database::DatabaseError>(route.error());
      const base::Error cause = route.error().Cause() ? *route.error().Cause() : route.error();
      logger.WithError(cause).WithField("route_id", params.route_id).Error("failed to get enabled route");
      return response.SendError(db != nullptr ? db->Code : "DATABASE_OPERATION", route.error().Message());
    }

    auto service = Lookup(di::kMediaStreamService);
    if (!service) return response.SendError("SERVICE_UNAVAILABLE", kNoService);
    auto joined = (*service)->JoinStream(ctx, *route, web_session);
    if (!joined) {
      logger.WithError(base::Error(base::StripUserInfo(joined.error().Message())))
          .WithFields({{"route_id", params.route_id}, {"web_session_id", web_session->GetID()}})
          .Error("failed to join media stream");
      auto reply = categorizeStreamError(joined.error());
      return response.SendError(reply.code, reply.message);
    }
    logger
        .WithFields(
            {{"session_id", request.SessionID}, {"stream_id", joined->ID}, {"route_id", joined->RouteID}})
        .Info("successfully joined media stream");
    return response.SendSuccess(
        JoinStreamResponse{.stream_id = joined->ID, .route_id = joined->RouteID}.ToJSON());
  }

  base::Status HandleMediaStreamLeave(const base::Context& ctx, const relay::Request& request,
                                      const relay::Response& response) {
    LeaveStreamParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    logger.WithFields({{"session_id", request.SessionID}, {"stream_id", params.stream_id}})
        .Info("leaving media stream");
    auto service = Lookup(di::kMediaStreamService);
    if (!service) return response.SendError("SERVICE_UNAVAILABLE", kNoService);
    // A browser leaves only its own streams; another web session's stream is as good as absent. A
    // session id the registry does not know owns none; only the cloud's own (no id) leaves any.
    if (!request.SessionID.empty()) {
      auto web_session = SessionFromContext(ctx);
      auto stream = (*service)->GetStream(params.stream_id);
      if (stream && (!web_session || stream->WebSessionID != web_session->GetID())) {
        logger.WithField("stream_id", params.stream_id).Warn("attempted to leave non-existent stream");
        return response.SendError("STREAM_NOT_FOUND", kStreamNotFound);
      }
    }
    if (auto st = (*service)->LeaveStream(params.stream_id); !st) {
      if (base::Is(st.error(), media::stream::ErrStreamNotFound())) {
        logger.WithField("stream_id", params.stream_id).Warn("attempted to leave non-existent stream");
        return response.SendError("STREAM_NOT_FOUND", kStreamNotFound);
      }
      logger.WithError(st.error()).WithField("stream_id", params.stream_id).Error("failed to leave stream");
      return response.SendError("INTERNAL_ERROR", "Failed to leave stream");
    }
    logger.WithField("stream_id", params.stream_id).Info("successfully left media stream");
    return response.SendSuccess(message::Json{{"success", true}});
  }

  base::Status HandleMediaStreamStatus(const base::Context&, const relay::Request& request,
                                       const relay::Response& response) {
    GetStreamParams params;
    base::Status replied = base::Ok();
    if (!DecodeOrReply(request, response, params, replied)) return replied;
    logger.WithFields({{"session_id", request.SessionID}, {"stream_id", params.stream_id}})
        .Debug("getting media stream status");
    auto service = Lookup(di::kMediaStreamService);
    if (!service) return response.SendError("SERVICE_UNAVAILABLE", kNoService);
    auto status = (*service)->GetStreamStatus(params.stream_id);
    if (!status) {
      logger.WithError(status.error())
          .WithField("stream_id", params.stream_id)
          .Warn("stream status not found");
      return response.SendError("STREAM_NOT_FOUND", kStreamNotFound);
    }
    const StreamStatusResponse reply{.stream_id = status->stream_id,
                                     .route_id = status->route_id,
                                     .session_id = status->session_id,
                                     .start_time = status->start_time,
                                     .uptime_seconds = status->uptime_seconds,
                                     .pipeline_status = status->pipeline_status,
                                     .source_status = status->source_status,
                                     .stalled_since = status->stalled_since,
                                     .destination_statuses = status->destination_statuses,
                                     .destination_count = status->destination_count};
    return response.SendSuccess(reply.ToJSON());
  }
};

}  // namespace

void registerMediaStreamHandlers(MessageRouter& router) {
  auto family = std::make_shared<MediaStreamHandlers>(router);
  auto bind = RequestBinder(router.Relay(), router.Logger(), family);
  bind("media.stream.list", &MediaStreamHandlers::HandleMediaStreamList);
  bind("media.stream.get", &MediaStreamHandlers::HandleMediaStreamGet);
  bind("media.stream.join", &MediaStreamHandlers::HandleMediaStreamJoin);
  bind("media.stream.leave", &MediaStreamHandlers::HandleMediaStreamLeave);
  bind("media.stream.status", &MediaStreamHandlers::HandleMediaStreamStatus);
}

}  // namespace corvane::handlers
