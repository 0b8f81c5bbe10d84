#include "domain/media/stream_service.h"

#include <fmt/format.h>

#include "base/heap.h"
#include "base/task.h"
#include "domain/media/consumer/consumer_factory.h"

namespace corvane::media {

namespace {

class mediaStreamService final : public MediaStreamService,
                                 public std::enable_shared_from_this<mediaStreamService> {
 public:
  mediaStreamService(const logging::Logger& logger, std::shared_ptr<MediaFactory> factory,
                     std::shared_ptr<stream::StreamManager> stream_manager,
                     std::shared_ptr<SourceManager> source_manager, MediaStreamServiceOptions options)
      : logger_(logger.WithField("component", "media_stream_service")),
        factory_(std::move(factory)),
        stream_manager_(std::move(stream_manager)),
        source_manager_(std::move(source_manager)),
        options_(options) {}

  base::Result<StreamSession> GetStream(const stream::MediaStreamID& id) override {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return base::Fail("stream not found");
    return it->second;
  }

  base::Result<StreamStatus> GetStreamStatus(const stream::MediaStreamID& id) override {
    StreamSession s;
    {
      std::shared_lock lock(mutex_);
      auto it = sessions_.find(id);
      if (it == sessions_.end()) return base::Fail("stream not found");
      s = it->second;
    }
    StreamStatus out;
    out.stream_id = s.ID;
    out.route_id = s.RouteID;
    out.session_id = s.WebSessionID;
    out.start_time = s.StartTime;
    out.uptime_seconds =
        std::chrono::duration<double>(std::chrono::system_clock::now() - s.StartTime).count();
    out.pipeline_status = s.Pipeline->GetStatus();
    // A running stream none of whose media reaches a browser delivers nothing: it is not active.
    if (out.pipeline_status == kPipelineActive && deliversNothing(s)) out.pipeline_status = kPipelineFailed;
    out.source_status = s.Pipeline->GetSourceStatus();
    if (s.MediaStream) out.stalled_since = s.MediaStream->StalledSince();
    out.destination_count = static_cast<std::int64_t>(s.Pipeline->GetDestinations().size());
    out.destination_statuses = s.Pipeline->GetDestinationStatuses();
    return out;
  }

  base::Result<StreamSession> JoinStream(const base::Context& ctx, const repository::EnabledRoute& route,
                                         const std::shared_ptr<session::WebSession>& web_session) override;

  base::Status LeaveStream(const stream::MediaStreamID& id) override {
    logger_.WithField("stream_id", id).Info("leaving media stream");
    if (auto st = stream_manager_->Remove(id); !st)
      return base::Fail(base::Wrap(st.error(), "failed to remove stream"));
    logger_.WithField("stream_id", id).Info("media stream left successfully");
    return base::Ok();
  }

  std::vector<stream::MediaStreamID> ListStreams() override {
    std::shared_lock lock(mutex_);
    std::vector<stream::MediaStreamID> out;
    out.reserve(sessions_.size());
    for (const auto& [id, _] : sessions_) out.push_back(id);
    return out;
  }

 private:
  using Reservation = std::pair<std::string, std::string>;  // web session id, source id

  // What the browsers attached through the session's destination got decides; with none attached
  // yet, the stream's record of media no viewer receives and its description do (an H.265-only
  // camera sends nothing to any browser).
  bool deliversNothing(const StreamSession& s) const {
    if (!s.MediaStream) return false;
    for (const auto& d : s.Pipeline->GetDestinations()) {
      if (auto* report = dynamic_cast<DeliveryReport*>(d.get())) {
        if (auto nothing = report->DeliversNothing()) return *nothing;
      }
    }
    if (s.MediaStream->NothingSendable()) return true;
    auto desc = s.MediaStream->GetDescription();
    return desc && !desc->medias.empty() && !consumers_.SendsAnything(logger_, *desc);
  }

  void releaseSource(const std::string& source_id) {
    if (auto st = source_manager_->ReleaseSource(source_id); !st) {
      logger_.WithError(st.error())
          .WithField("source_id", source_id)
          .Warn("failed to release source during cleanup");
    }
  }
  base::Status attach(MediaDestination& d, const std::shared_ptr<session::WebSession>& web_session) {
    auto* acceptor = dynamic_cast<SessionAcceptor*>(&d);
    if (acceptor == nullptr) {
      logger_.Debug("destination does not require session attachment");
      return base::Ok();
    }
    if (auto st = acceptor->AddSession(web_session); !st) return st;
    logger_.WithField("session_id", web_session->GetID()).Debug("attached session to WebRTC destination");
    return base::Ok();
  }
  // The destination keys RemoveSession by WebRTC-session id, so the web session's id removes
  // nothing; the pipeline stop that always follows stops the destination, which detaches all.
  base::Status detach(MediaDestination& d, const std::string& web_session_id) {
    auto* remover = dynamic_cast<SessionRemover*>(&d);
    if (remover == nullptr) return base::Ok();
    if (auto st = remover->RemoveSession(web_session_id); !st) {
      logger_.WithError(st.error())
          .WithField("session_id", web_session_id)
          .Warn("failed to remove session from WebRTC destination");
      return st;
    }
    logger_.WithField("session_id", web_session_id).Debug("detached session from WebRTC destination");
    return base::Ok();
  }
  void cleanupPipeline(MediaPipeline& p, const std::vector<std::shared_ptr<MediaDestination>>& dests,
                       const std::string& web_session_id) {
    for (const auto& d : dests) (void)detach(*d, web_session_id);  // logged by detach
    if (auto st = p.Stop(); !st)
      logger_.WithError(st.error()).Error("failed to stop pipeline during cleanup");
  }
  base::Status cleanupSession(const StreamSession& r);
  // The pipeline stop and the source release of a clean-up; the number of failures.
  static int stopAndRelease(const logging::Logger& log, SourceManager& sources, const StreamSession& r,
                            bool release = true) {
    int errors = 0;
    if (auto st = r.Pipeline->Stop(); !st) {
      log.WithError(st.error()).Error("failed to stop pipeline");
      ++errors;
    }
    if (!release) return errors;
    if (auto st = sources.ReleaseSource(r.SourceID); !st) {
      log.WithError(st.error()).Error("failed to release source");
      ++errors;
    }
    return errors;
  }
  // The clean-up of a session whose service is gone (there is no table left to update).
  static base::Status cleanupWithout(const logging::Logger& log, SourceManager& sources,
                                     const StreamSession& r) {
    const int errors = stopAndRelease(log, sources, r);
    if (errors > 0) return base::Fail(fmt::format("cleanup completed with {} errors", errors));
    return base::Ok();
  }

  logging::Logger logger_;
  std::shared_ptr<MediaFactory> factory_;
  std::shared_ptr<stream::StreamManager> stream_manager_;
  std::shared_ptr<SourceManager> source_manager_;
  const MediaStreamServiceOptions options_;
  const consumer::ConsumerFactory consumers_{};

  // How a recorded session follows the end of its source's stream.
  struct Watch {
    std::shared_ptr<MediaSource> source;  // the notifier, for removing the listener
    std::uint64_t listener = 0;
    bool ended = false;  // the stream ended; its source reference has gone back to the registry
  };

  void watch(const StreamSession& session, const std::shared_ptr<MediaSource>& source);
  void streamEnded(const stream::MediaStreamID& id, const std::optional<base::Error>& failure);
  // Takes the session's watch away and removes its listener; true when the source reference is
  // still held (the stream did not end first).
  bool unwatch(const stream::MediaStreamID& id);
  // Ends the recorded sessions whose streams ended, so that a join builds a new one.
  void removeEnded(const std::vector<stream::MediaStreamID>& ids);

  std::shared_mutex mutex_;  // guards the three below
  std::map<stream::MediaStreamID, StreamSession> sessions_;
  std::set<Reservation> reserved_;  // joins under way
  std::map<stream::MediaStreamID, Watch> watches_;
  base::TaskGroup tasks_{"media_stream_service"};  // last: the ends of streams, joined first
};

base::Result<StreamSession> mediaStreamService::JoinStream(
    const base::Context& ctx, const repository::EnabledRoute& route,
    const std::shared_ptr<session::WebSession>& web_session) {
  if (!web_session) return base::Fail("web session cannot be nil");
  const std::string w = web_session->GetID();
  const std::string source_id = route.Source.ID;
  logger_.WithField("route_id", route.ID).WithField("session_id", w).Info("joining media stream");

  // Reuse, or reserve (web session, source) so that no second join for the same stream id starts.
  // A recorded session of this web session and source whose stream has ended is removed first.
  for (;;) {
    std::vector<stream::MediaStreamID> ended;
    {
      std::shared_lock lock(mutex_);
      for (const auto& [id, s] : sessions_) {
        auto w_it = watches_.find(id);
        if (s.WebSessionID == w && s.SourceID == source_id && w_it != watches_.end() && w_it->second.ended)
          ended.push_back(id);
      }
    }
    if (ended.empty()) break;
    removeEnded(ended);
  }
  {
    std::unique_lock lock(mutex_);
    for (const auto& [id, s] : sessions_) {
      if (s.WebSessionID == w && s.RouteID == route.ID) {
        StreamSession found = s;
        lock.unlock();
        logger_.WithField("route_id", route.ID)
            .WithField("session_id", w)
            .WithField("stream_id", found.ID)
            .Debug("Session already has an active stream for this route");
        return found;
      }
    }
    bool taken = reserved_.contains({w, source_id});
    for (const auto& [id, s] : sessions_) taken = taken || (s.WebSessionID == w && s.SourceID == source_id);
    if (taken) return base::Fail(stream::ErrStreamAlreadyExists());
    reserved_.insert({w, source_id});
  }
  struct Unreserve {
    mediaStreamService* self;
    Reservation key;
    ~Unreserve() {
      std::unique_lock lock(self->mutex_);
      self->reserved_.erase(key);
    }
  } unreserve{this, {w, source_id}};

  auto pipeline = NewMediaPipeline(logger_.WithField("component", "media_pipeline"), options_.pipeline);
  auto source = source_manager_->GetOrCreateSource(route.Source, *factory_);
  if (!source) return base::Fail(source.error());
  if (auto st = pipeline->SetSource(*source); !st) {
    releaseSource(source_id);
    return base::Fail(st.error());
  }
  auto dest = factory_->CreateMediaDestination(route.Destination);
  if (!dest) {
    releaseSource(source_id);
    return base::Fail(dest.error());
  }
  if (auto st = attach(**dest, web_session); !st) {
    releaseSource(source_id);
    return base::Fail(st.error());
  }
  if (auto st = pipeline->AddDestination(*dest); !st) {
    (void)detach(**dest, w);  // logged by detach; the join's error is the one returned
    releaseSource(source_id);
    return base::Fail(st.error());
  }
  auto [join_ctx, cancel] = base::Context::WithTimeout(ctx, options_.join_limit);
  struct Cancel {
    base::Context::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_on_exit{cancel};
  if (auto st = pipeline->Start(join_ctx); !st) {
    (void)detach(**dest, w);  // logged by detach; the join's error is the one returned
    releaseSource(source_id);
    return base::Fail(st.error());
  }
  auto media_stream = (*source)->GetMediaStream();
  if (!media_stream) {
    cleanupPipeline(*pipeline, {*dest}, w);
    releaseSource(source_id);
    return base::Fail("media stream not available after pipeline start");
  }

  StreamSession session;
  session.ID = fmt::format("{}_{}", media_stream->GetID(), w);
  session.RouteID = route.ID;
  session.SourceID = source_id;
  session.WebSessionID = w;
  session.Pipeline = pipeline;
  session.MediaStream = media_stream;
  session.StartTime = std::chrono::system_clock::now();
  bool recorded = false;
  {
    std::unique_lock lock(mutex_);
    recorded = sessions_.emplace(session.ID, session).second;
  }
  // The action holds the service weakly: the registry may outlive it, and holding it would make
  // a cycle through the registry.
  std::weak_ptr<mediaStreamService> weak = shared_from_this();
  auto cleanup = [weak, session, log = logger_, sources = source_manager_] {
    if (auto self = weak.lock()) return self->cleanupSession(session);
    return cleanupWithout(log, *sources, session);
  };
  base::Status registered = recorded ? stream_manager_->Add(session.ID, std::move(cleanup))
                                     : base::Status(base::Fail(stream::ErrStreamAlreadyExists()));
  if (!registered) {
    if (recorded) {
      std::unique_lock lock(mutex_);
      sessions_.erase(session.ID);
    }
    cleanupPipeline(*pipeline, {*dest}, w);
    releaseSource(source_id);
    return base::Fail(registered.error());
  }
  watch(session, *source);
  logger_.WithField("stream_id", media_stream->GetID())
      .WithField("route_id", route.ID)
      .WithField("session_id", w)
      .WithField("pipeline_status", pipeline->GetStatus())
      .Info("media stream joined successfully");
  return session;
}

void mediaStreamService::watch(const StreamSession& session, const std::shared_ptr<MediaSource>& source) {
  auto* notifier = dynamic_cast<StreamEndNotifier*>(source.get());
  if (notifier == nullptr) return;
  std::weak_ptr<mediaStreamService> weak = shared_from_this();
  {
    // Recorded before the listener exists, so that an end reported at once finds it.
    std::unique_lock lock(mutex_);
    if (!sessions_.contains(session.ID)) return;  // already left
    watches_[session.ID].source = source;
  }
  // The listener holds nothing of the session strongly: the source would otherwise keep its own
  // pipeline (which holds the source) alive.
  const std::weak_ptr<stream::MediaStream> watched = session.MediaStream;
  const std::uint64_t listener =
      notifier->AddStreamEndListener([weak, watched, id = session.ID](const StreamEnd& end) {
        if (end.stream == nullptr || end.stream != watched.lock()) return;
        auto self = weak.lock();
        if (!self) return;
        // The source's run thread must not wait for the pipeline or the registry (whose last
        // release stops this very source).
        self->tasks_.Start("stream_end", [weak, id, failure = end.error](const base::Context&) {
          if (auto s = weak.lock()) s->streamEnded(id, failure);
        });
      });
  bool kept = false;
  {
    std::unique_lock lock(mutex_);
    if (auto it = watches_.find(session.ID); it != watches_.end()) {
      it->second.listener = listener;
      kept = true;
    }
  }
  if (!kept) {
    notifier->RemoveStreamEndListener(listener);
    return;
  }
  // The stream may have ended between the pipeline's start and the listener.
  if (source->GetMediaStream() != session.MediaStream) {
    const std::string status = source->GetStatus();
    std::optional<base::Error> failure;
    if (status == kSourceError) failure = base::Error("source failed while joining");
    tasks_.Start("stream_end", [weak, id = session.ID, failure](const base::Context&) {
      if (auto s = weak.lock()) s->streamEnded(id, failure);
    });
  }
}

void mediaStreamService::streamEnded(const stream::MediaStreamID& id,
                                     const std::optional<base::Error>& failure) {
  StreamSession session;
  {
    std::unique_lock lock(mutex_);
    auto it = watches_.find(id);
    auto recorded = sessions_.find(id);
    // Left meanwhile, or already ended.
    if (it == watches_.end() || it->second.ended || recorded == sessions_.end()) return;
    it->second.ended = true;
    session = recorded->second;
  }
  auto log = logger_.WithField("stream_id", session.ID)
                 .WithField("route_id", session.RouteID)
                 .WithField("source_id", session.SourceID)
                 .WithField("session_id", session.WebSessionID);
  if (failure) {
    log.WithError(*failure).Warn("media source failed, ending stream session");
  } else {
    log.Info("media source ended, ending stream session");
  }
  // The destinations stop, which removes the tracks from the peer connections; the session stays
  // recorded with its failure until it is left or joined again.
  if (auto st = session.Pipeline->EndOfStream(failure); !st) {
    log.WithError(st.error()).Warn("failed to end pipeline after its source ended");
  }
  // The ended source goes back to the registry, which drops it with its last user, so that the
  // next join starts a new run.
  if (auto st = source_manager_->ReleaseSource(session.SourceID); !st) {
    log.WithError(st.error()).Warn("failed to release source after its stream ended");
  }
}

bool mediaStreamService::unwatch(const stream::MediaStreamID& id) {
  Watch w;
  {
    std::unique_lock lock(mutex_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return true;
    w = std::move(it->second);
    watches_.erase(it);
  }
  if (auto* notifier = dynamic_cast<StreamEndNotifier*>(w.source.get())) {
    notifier->RemoveStreamEndListener(w.listener);
  }
  return !w.ended;
}

void mediaStreamService::removeEnded(const std::vector<stream::MediaStreamID>& ids) {
  for (const auto& id : ids) {
    logger_.WithField("stream_id", id).Info("removing ended stream session before a new join");
    if (auto st = stream_manager_->Remove(id); !st) {
      // Not registered (or removed meanwhile): only the table's record is left to drop.
      (void)unwatch(id);  // no source reference is left to release
      std::unique_lock lock(mutex_);
      sessions_.erase(id);
    }
  }
}

base::Status mediaStreamService::cleanupSession(const StreamSession& r) {
  logger_.WithField("stream_id", r.ID).Debug("cleaning up stream session");
  int errors = 0;
  const bool holds_source = unwatch(r.ID);
  for (const auto& d : r.Pipeline->GetDestinations()) {
    if (!detach(*d, r.WebSessionID)) ++errors;
  }
  errors += stopAndRelease(logger_, *source_manager_, r, holds_source);
  {
    std::unique_lock lock(mutex_);
    sessions_.erase(r.ID);
  }
  logger_.WithField("stream_id", r.ID)
      .WithField("duration", std::chrono::system_clock::now() - r.StartTime)
      .WithField("errors", errors)
      .Info("stream session cleaned up");
  base::TrimHeap();  // what the viewer's reader and pipeline held
  if (errors > 0) return base::Fail(fmt::format("cleanup completed with {} errors", errors));
  return base::Ok();
}

}  // namespace

std::size_t LeaveWebSessionStreams(MediaStreamService& service, const std::string& web_session_id,
                                   const logging::Logger& logger) {
  std::size_t left = 0;
  for (const auto& id : service.ListStreams()) {
    auto stream = service.GetStream(id);
    if (!stream || stream->WebSessionID != web_session_id) continue;
    logger.WithField("stream_id", id)
        .WithField("session_id", web_session_id)
        .Info("web session no longer watching, leaving its stream");
    if (auto st = service.LeaveStream(id); st) {
      ++left;
    } else if (!base::Is(st.error(), stream::ErrStreamNotFound())) {
      logger.WithError(st.error()).WithField("stream_id", id).Error("failed to leave stream");
    }
  }
  return left;
}

void LeaveStreamsWhenViewersGo(session::DefaultWebSessionManager& registry,
                               const std::shared_ptr<MediaStreamService>& service,
                               const logging::Logger& logger) {
  registry.SetViewerGone([weak = std::weak_ptr<MediaStreamService>(service), logger](const std::string& id) {
    if (auto live = weak.lock()) (void)LeaveWebSessionStreams(*live, id, logger);  // failures logged inside
  });
}

std::shared_ptr<MediaStreamService> NewMediaStreamService(
    const logging::Logger& logger, std::shared_ptr<MediaFactory> factory,
    std::shared_ptr<stream::StreamManager> stream_manager, std::shared_ptr<SourceManager> source_manager,
    MediaStreamServiceOptions options) {
  return std::make_shared<mediaStreamService>(logger, std::move(factory), std::move(stream_manager),
                                              std::move(source_manager), options);
}

}  // namespace corvane::media
