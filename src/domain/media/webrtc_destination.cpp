#include "domain/media/webrtc_destination.h"

#include <fmt/format.h>

#include "domain/media/consumer/consumer_factory.h"
#include "domain/media/webrtc/peer_connection.h"
#include "domain/session/webrtc_session.h"

namespace corvane::media {

namespace {

bool HasRemoteDescription(const std::shared_ptr<session::WebRTCSession>& s) {
  auto pc = s->PeerConnection();
  return pc && pc->RemoteDescription().has_value();
}

std::string ListText(const std::vector<base::Error>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += " ";
    out += errors[i].Message();
  }
  return out + "]";
}

}  // namespace

bool WebRTCDestination::refusedOnEveryConnection(
    const std::vector<std::shared_ptr<session::WebRTCSession>>& started,
    const std::shared_ptr<stream::MediaStream>& stream) const {
  if (started.empty()) return false;
  for (const auto& s : started) {
    if (!s->SendsNothingOf(stream)) return false;
  }
  if (stream->NothingSendable()) return false;
  auto desc = stream->GetDescription();
  return desc && consumer::ConsumerFactory().SendsAnything(logger_, *desc);
}

std::shared_ptr<WebRTCDestination> NewWebRTCDestination(
    WebRTCDestinationConfig config, logging::Logger logger,
    std::shared_ptr<WebSessionManager> web_session_manager, WebRTCDestinationOptions options) {
  return std::make_shared<WebRTCDestination>(std::move(config), std::move(logger),
                                             std::move(web_session_manager), options);
}

WebRTCDestination::WebRTCDestination(WebRTCDestinationConfig config, logging::Logger logger,
                                     std::shared_ptr<WebSessionManager> web_session_manager,
                                     WebRTCDestinationOptions options)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      options_(options),
      web_session_manager_(std::move(web_session_manager)) {}

std::string WebRTCDestination::GetStatus() {
  std::shared_lock lock(mutex_);
  return status_;
}

std::size_t WebRTCDestination::GetActiveWebRTCSessionCount() {
  std::shared_lock lock(mutex_);
  return active_webrtc_sessions_.size();
}

std::optional<bool> WebRTCDestination::DeliversNothing() {
  std::shared_lock lock(mutex_);
  if (status_ != kDestinationActive || !current_web_session_ || !current_media_stream_) return std::nullopt;
  std::size_t asked = 0;
  for (const auto& id : active_webrtc_sessions_) {
    auto s = current_web_session_->GetWebRTCSession(id);
    if (!s) continue;
    if (!(*s)->SendsNothingOf(current_media_stream_)) return false;
    ++asked;
  }
  if (asked == 0) return std::nullopt;
  return true;
}

base::Status WebRTCDestination::Start(const base::Context& ctx,
                                      const std::shared_ptr<stream::MediaStream>& stream) {
  std::unique_lock lock(mutex_);
  if (status_ == kDestinationActive) return base::Fail("destination already active");
  if (!current_web_session_) return base::Fail("no web session attached to WebRTC destination");
  if (!stream) return base::Fail("no media stream to deliver");
  logger_.WithField("stream_id", stream->GetID()).Info("starting WebRTC destination");

  auto [start_ctx, cancel] = base::Context::WithTimeout(ctx, options_.start_limit);
  struct Cancel {
    base::Context::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};

  auto listed = current_web_session_->ListWebRTCSessions();
  if (!listed) return base::Fail(base::Wrap(listed.error(), "failed to list WebRTC sessions"));
  logger_.WithField("webrtc_session_count", listed->size()).Debug("found existing WebRTC sessions");

  std::vector<std::string> attached;
  std::vector<std::shared_ptr<session::WebRTCSession>> started;
  for (const auto& s : *listed) {
    const std::string id = s->GetID();
    logger_.WithField("webrtc_session_id", id).Debug("attaching media stream");
    if (auto st = s->AttachMediaStream(stream); !st) {
      if (!attached.empty()) rollbackAttachments(attached, stream, current_web_session_);
      return base::Fail(
          base::Wrap(st.error(), fmt::format("failed to attach media to WebRTC session {}", id)));
    }
    attached.push_back(id);
    active_webrtc_sessions_.insert(id);
    if (HasRemoteDescription(s)) {
      logger_.WithField("webrtc_session_id", id).Debug("starting media stream");
      if (auto st = s->StartMediaStream(start_ctx); !st) {
        rollbackAttachments(attached, stream, current_web_session_);
        return base::Fail(
            base::Wrap(st.error(), fmt::format("failed to start media on WebRTC session {}", id)));
      }
      started.push_back(s);
    }
  }
  if (started.size() == attached.size() && refusedOnEveryConnection(started, stream)) {
    rollbackAttachments(attached, stream, current_web_session_);
    return base::Fail(std::string(webrtc::kNoLineBesideARefusedOne));
  }
  for (const auto& s : *listed) {
    if (auto st = s->OfferAgainIfLost(); !st) {
      rollbackAttachments(attached, stream, current_web_session_);
      return base::Fail(
          base::Wrap(st.error(), fmt::format("failed to offer on WebRTC session {}", s->GetID())));
    }
  }
  current_media_stream_ = stream;
  status_ = std::string(kDestinationActive);
  logger_.WithField("stream_id", stream->GetID())
      .WithField("attached_sessions", attached.size())
      .WithField("web_session_id", current_web_session_->GetID())
      .Info("WebRTC destination started successfully");
  return base::Ok();
}

void WebRTCDestination::rollbackAttachments(const std::vector<std::string>& ids,
                                            const std::shared_ptr<stream::MediaStream>& stream,
                                            const std::shared_ptr<session::WebSession>& web_session) {
  logger_.WithField("session_count", ids.size()).Warn("rolling back WebRTC session attachments");
  for (const auto& id : ids) {
    auto s = web_session->GetWebRTCSession(id);
    if (!s) {
      logger_.WithError(s.error())
          .WithField("webrtc_session_id", id)
          .Error("failed to get session during rollback");
      continue;
    }
    if (auto st = (*s)->DetachMediaStream(stream); !st) {
      logger_.WithError(st.error())
          .WithField("webrtc_session_id", id)
          .Error("failed to detach during rollback");
    }
    active_webrtc_sessions_.erase(id);
  }
}

base::Status WebRTCDestination::Stop() {
  std::unique_lock lock(mutex_);
  if (status_ != kDestinationActive) {
    logger_.Debug("WebRTC destination stop requested but not active");
    return base::Ok();
  }
  logger_.Info("stopping WebRTC destination");
  std::vector<base::Error> errors;
  if (current_web_session_ && current_media_stream_) {
    auto listed = current_web_session_->ListWebRTCSessions();
    if (!listed) {
      logger_.WithError(listed.error()).Error("failed to list WebRTC sessions during stop");
      errors.push_back(listed.error());
    } else {
      for (const auto& s : *listed) {
        const std::string id = s->GetID();
        if (!active_webrtc_sessions_.contains(id)) continue;
        logger_.WithField("webrtc_session_id", id).Debug("detaching media stream");
        if (auto st = s->DetachMediaStream(current_media_stream_); !st) {
          logger_.WithError(st.error()).WithField("webrtc_session_id", id).Warn("failed to detach media");
          errors.push_back(base::Wrap(st.error(), fmt::format("session {}", id)));
        }
        // The removal rides on the offer made again over a lost one (itself logged).
        (void)s->OfferAgainIfLost();
      }
    }
  }
  current_web_session_.reset();
  current_media_stream_.reset();
  active_webrtc_sessions_.clear();
  status_ = std::string(kDestinationStopped);
  if (!errors.empty()) {
    logger_.WithField("error_count", errors.size()).Warn("WebRTC destination stopped with errors");
    auto err = base::Error::WithCause(
        fmt::format("stopped with {} errors: {}", errors.size(), ListText(errors)), errors.front());
    return base::Fail(err);
  }
  logger_.Info("WebRTC destination stopped successfully");
  return base::Ok();
}

base::Status WebRTCDestination::AddSession(const std::shared_ptr<session::WebSession>& web_session) {
  if (!web_session) return base::Fail("web session cannot be nil");
  std::unique_lock lock(mutex_);
  if (!current_web_session_) {
    current_web_session_ = web_session;
    logger_ = logger_.WithField("session_id", web_session->GetID());
  } else if (current_web_session_ != web_session && current_web_session_->GetID() != web_session->GetID()) {
    return base::Fail(
        fmt::format("destination already bound to web session {}", current_web_session_->GetID()));
  }
  if (status_ == kDestinationActive && current_media_stream_) {
    auto listed = web_session->ListWebRTCSessions();
    if (!listed) return base::Fail(base::Wrap(listed.error(), "failed to list WebRTC sessions"));
    for (const auto& s : *listed) {
      const std::string id = s->GetID();
      if (active_webrtc_sessions_.contains(id)) continue;
      logger_.WithField("webrtc_session_id", id).Info("adding WebRTC session to active destination");
      if (auto st = s->AttachMediaStream(current_media_stream_); !st) return st;
      active_webrtc_sessions_.insert(id);
      if (HasRemoteDescription(s)) {
        auto [ctx, cancel] =
            base::Context::WithTimeout(base::Context::Background(), options_.add_session_limit);
        auto st = s->StartMediaStream(ctx);
        cancel();
        if (!st) {
          (void)s->DetachMediaStream(current_media_stream_);  // the start's error is the one returned
          active_webrtc_sessions_.erase(id);
          return st;
        }
      }
      if (auto st = s->OfferAgainIfLost(); !st) {
        (void)s->DetachMediaStream(current_media_stream_);  // the offer's error is the one returned
        active_webrtc_sessions_.erase(id);
        return st;
      }
      logger_.WithField("webrtc_session_id", id).Info("WebRTC session added successfully");
    }
    return base::Ok();
  }
  logger_.WithField("web_session_id", web_session->GetID())
      .Debug("web session added, will attach when destination starts");
  return base::Ok();
}

base::Status WebRTCDestination::RemoveSession(const std::string& id) {
  std::unique_lock lock(mutex_);
  if (!active_webrtc_sessions_.contains(id)) return base::Ok();
  logger_.WithField("webrtc_session_id", id).Info("removing WebRTC session from destination");
  if (current_web_session_ && current_media_stream_) {
    auto s = current_web_session_->GetWebRTCSession(id);
    if (!s) {
      logger_.WithError(s.error())
          .WithField("webrtc_session_id", id)
          .Warn("WebRTC session not found during removal");
    } else if (auto st = (*s)->DetachMediaStream(current_media_stream_); !st) {
      logger_.WithError(st.error()).WithField("webrtc_session_id", id).Warn("failed to detach media");
    }
  }
  active_webrtc_sessions_.erase(id);
  logger_.WithField("webrtc_session_id", id).Info("WebRTC session removed successfully");
  return base::Ok();
}

}  // namespace corvane::media
