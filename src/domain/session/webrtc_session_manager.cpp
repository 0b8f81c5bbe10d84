#include "domain/session/webrtc_session_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "base/heap.h"
#include "domain/media/webrtc/default_peer_connection_factory.h"
#include "domain/session/webrtc_config.h"

namespace corvane::session {
namespace {

namespace webrtc = media::webrtc;

// The thrown value's text, for the "panic" field.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool IsStale(const WebRTCSession& session) {
  auto pc = session.PeerConnection();
  if (!pc) return false;
  const auto state = pc->GetConnectionState();
  return state == webrtc::PeerConnectionState::kClosed || state == webrtc::PeerConnectionState::kFailed;
}

bool IsConnected(const WebRTCSession& session) {
  auto pc = session.PeerConnection();
  if (!pc) return false;
  const auto state = pc->GetConnectionState();
  return state == webrtc::PeerConnectionState::kConnected ||
         state == webrtc::PeerConnectionState::kDisconnected;
}

}  // namespace

std::shared_ptr<DefaultWebRTCSessionManager> NewWebRTCSessionManager(const logging::Logger& logger,
                                                                     WebRTCSessionManagerOptions options) {
  std::shared_ptr<DefaultWebRTCSessionManager> m(new DefaultWebRTCSessionManager());
  m->logger_ = logger.WithField("component", "webrtc_session_manager");
  m->session_options_.peer_connection_factory = options.peer_connection_factory
                                                    ? std::move(options.peer_connection_factory)
                                                    : webrtc::DefaultPeerConnectionFactory();
  m->session_options_.peer_connection_config = options.peer_connection_config
                                                   ? std::move(*options.peer_connection_config)
                                                   : DefaultPeerConnectionConfig(m->logger_);
  m->session_options_.clock = std::move(options.clock);
  m->sweep_timer_ = options.sweep_timer ? std::move(options.sweep_timer) : base::SharedTimerService();
  m->connect_limit_ = options.connect_limit;
  m->place_hold_ = options.place_hold;
  m->max_sessions_ = std::max<std::size_t>(options.max_sessions, 1);

  // The tick holds the manager only while it runs, so a dropped manager is not kept alive.
  std::weak_ptr<DefaultWebRTCSessionManager> weak = m;
  m->sweep_id_ = m->sweep_timer_->SchedulePeriodic(kSweepInterval, [weak] {
    if (auto self = weak.lock()) self->cleanupStaleSessions();
  });
  return m;
}

DefaultWebRTCSessionManager::~DefaultWebRTCSessionManager() {
  if (places_ && reclaimer_id_) places_->RemoveReclaimer(*reclaimer_id_);
  stopSweep();
  cleanup_tasks_.Join();
}

void DefaultWebRTCSessionManager::stopSweep() {
  std::lock_guard lock(sweep_mutex_);
  if (!sweep_id_) return;
  sweep_timer_->Cancel(*sweep_id_);
  sweep_id_.reset();
  logger_.Info("Stopping periodic WebRTC session cleanup");
}

base::Result<std::shared_ptr<WebRTCSession>> DefaultWebRTCSessionManager::CreateWebRTCSession() {
  std::shared_ptr<WebRTCSession> session;
  std::map<std::string, WebRTCSessionCreatedListener> listeners;
  {
    // Creations of one manager run one after another; the registry stays readable meanwhile.
    std::lock_guard create(create_mu_);
    WebRTCSessionPlaces::Place place;
    // A create that finds no place first takes back the places held past their hold: its own
    // web session's when it holds its bound, every web session's when the pool has none.
    for (bool reclaimed = false;; reclaimed = true) {
      std::optional<WebRTCSessionPlaces> places;
      bool viewer = false;
      std::size_t own = 0;
      {
        std::shared_lock lock(mutex_);
        own = sessions_.size();
        places = places_;
        viewer = viewer_;
      }
      const bool own_full = own >= max_sessions_;
      std::optional<WebRTCSessionPlaces::Place> taken;
      if (!own_full && places) taken = places->Take(viewer);
      if (!own_full && (!places || taken)) {
        if (taken) place = std::move(*taken);
        break;
      }
      if (!reclaimed && (own_full ? ReclaimPlaces() > 0 : places->Reclaim())) continue;
      logger_
          .WithFields({{"sessions", own},
                       {"max_sessions", max_sessions_},
                       {"all_sessions", places ? places->Taken() : own},
                       {"max_all_sessions", places ? places->Limit() : max_sessions_},
                       {"viewer", viewer}})
          .Debug("WebRTC session refused: too many WebRTC sessions");
      return base::Fail(ErrTooManyWebRTCSessions());
    }
    auto made = newWebRTCSession(logger_, session_options_);
    if (!made) return base::Fail(base::Wrap(made.error(), "failed to create webrtc session"));
    session = std::move(*made);
    const auto created = sweep_timer_->Now();
    std::unique_lock lock(mutex_);
    sessions_.emplace(session->GetID(), Entry{session, created, false, std::move(place)});
    listeners = session_created_listeners_;
  }
  notifyCreated(listeners, session);
  return session;
}

base::Status DefaultWebRTCSessionManager::CloseWebRTCSession(const std::string& id) {
  std::shared_ptr<WebRTCSession> session;
  WebRTCSessionPlaces::Place place;
  std::map<std::string, WebRTCSessionClosedListener> listeners;
  {
    std::unique_lock lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return base::Fail("session not found");
    session = std::move(it->second.session);
    place = std::move(it->second.place);
    sessions_.erase(it);
    listeners = session_closed_listeners_;
  }
  if (auto st = session->Close(); !st) {
    logger_.WithError(st.error()).WithField("session_id", id).Error("failed to close session");
  }
  place = {};  // closed: the place is free for another session
  session.reset();
  notifyClosed(listeners, id);
  notifyIfEmpty();
  base::TrimHeap();  // what the peer connection held
  return base::Ok();
}

base::Result<std::shared_ptr<WebRTCSession>> DefaultWebRTCSessionManager::GetWebRTCSession(
    const std::string& id) {
  std::shared_lock lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::Fail("session not found");
  return it->second.session;
}

base::Result<std::vector<std::shared_ptr<WebRTCSession>>>
DefaultWebRTCSessionManager::ListAllWebRTCSessions() {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<WebRTCSession>> out;
  out.reserve(sessions_.size());
  for (const auto& [_, entry] : sessions_) out.push_back(entry.session);
  return out;
}

std::string DefaultWebRTCSessionManager::AddWebRTCSessionCreatedListener(
    WebRTCSessionCreatedListener listener) {
  std::string id;
  {
    std::unique_lock lock(mutex_);
    id = fmt::format("webrtc-session-created-{}", ++listener_id_counter_);
    session_created_listeners_[id] = std::move(listener);
  }
  logger_.WithField("listener_id", id).Debug("Added WebRTC session created listener");
  return id;
}

void DefaultWebRTCSessionManager::RemoveWebRTCSessionCreatedListener(const std::string& id) {
  {
    std::unique_lock lock(mutex_);
    session_created_listeners_.erase(id);
  }
  logger_.WithField("listener_id", id).Debug("Removed WebRTC session created listener");
}

std::string DefaultWebRTCSessionManager::AddWebRTCSessionClosedListener(
    WebRTCSessionClosedListener listener) {
  std::string id;
  {
    std::unique_lock lock(mutex_);
    id = fmt::format("webrtc-session-closed-{}", ++listener_id_counter_);
    session_closed_listeners_[id] = std::move(listener);
  }
  logger_.WithField("listener_id", id).Debug("Added WebRTC session closed listener");
  return id;
}

void DefaultWebRTCSessionManager::RemoveWebRTCSessionClosedListener(const std::string& id) {
  {
    std::unique_lock lock(mutex_);
    session_closed_listeners_.erase(id);
  }
  logger_.WithField("listener_id", id).Debug("Removed WebRTC session closed listener");
}

void DefaultWebRTCSessionManager::SetSessionsGoneListener(WebRTCSessionsGoneListener listener) {
  std::unique_lock lock(mutex_);
  gone_listener_ = std::move(listener);
}

void DefaultWebRTCSessionManager::SetPlaces(WebRTCSessionPlaces places, bool viewer) {
  std::weak_ptr<DefaultWebRTCSessionManager> weak = weak_from_this();
  const auto id = places.AddReclaimer([weak]() -> std::size_t {
    auto self = weak.lock();
    return self ? self->ReclaimPlaces() : 0;
  });
  std::optional<WebRTCSessionPlaces> old;
  std::optional<std::uint64_t> old_id;
  {
    std::unique_lock lock(mutex_);
    old = std::exchange(places_, std::move(places));
    old_id = std::exchange(reclaimer_id_, id);
    viewer_ = viewer;
  }
  if (old && old_id) old->RemoveReclaimer(*old_id);
}

std::size_t DefaultWebRTCSessionManager::ReclaimPlaces() {
  struct Held {
    std::shared_ptr<WebRTCSession> session;
    WebRTCSessionPlaces::Place place;
    const char* why;
  };
  std::vector<Held> held;
  const auto now = sweep_timer_->Now();
  {
    std::unique_lock lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Entry& entry = it->second;
      const char* why = nullptr;
      if (auto pc = entry.session ? entry.session->PeerConnection() : nullptr) {
        const auto state = pc->GetConnectionState();
        if (state == webrtc::PeerConnectionState::kConnected) entry.connected = true;
        if (pc->RemotePeerLeft()) {
          why = "browser left";
        } else if (state == webrtc::PeerConnectionState::kDisconnected ||
                   state == webrtc::PeerConnectionState::kFailed ||
                   state == webrtc::PeerConnectionState::kClosed) {
          why = "connection lost";
        } else if (!entry.connected && state != webrtc::PeerConnectionState::kConnected &&
                   now - entry.created >= place_hold_) {
          why = "not connected";
        }
      }
      if (why != nullptr) {
        held.push_back({std::move(entry.session), std::move(entry.place), why});
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& h : held) {
    const std::string id = h.session->GetID();
    if (auto st = h.session->Close(); !st)
      logger_.WithError(st.error()).WithField("session_id", id).Error("Failed to close stale session");
    h.place = {};
    logger_.WithFields({{"session_id", id}, {"reason", h.why}})
        .Info("WebRTC session past its hold closed for another session's place");
  }
  if (!held.empty()) notifyIfEmpty();
  return held.size();
}

void DefaultWebRTCSessionManager::notifyIfEmpty() const {
  WebRTCSessionsGoneListener listener;
  {
    std::shared_lock lock(mutex_);
    if (!sessions_.empty() || !gone_listener_) return;
    listener = gone_listener_;
  }
  try {
    listener();
  } catch (...) {
    logger_.WithField("panic", CurrentExceptionText()).Error("WebRTC sessions gone listener panicked");
  }
}

void DefaultWebRTCSessionManager::notifyCreated(
    const std::map<std::string, WebRTCSessionCreatedListener>& listeners,
    const std::shared_ptr<WebRTCSession>& session) const {
  if (listeners.empty()) return;
  logger_.WithField("session_id", session->GetID())
      .WithField("listener_count", listeners.size())
      .Debug("Notifying WebRTC session created listeners");
  for (const auto& [id, listener] : listeners) {
    try {
      if (listener) listener(session);
    } catch (...) {
      logger_.WithField("listener_id", id)
          .WithField("panic", CurrentExceptionText())
          .WithField("session_id", session->GetID())
          .Error("WebRTC session created listener panicked");
    }
  }
}

void DefaultWebRTCSessionManager::notifyClosed(
    const std::map<std::string, WebRTCSessionClosedListener>& listeners,
    const std::string& session_id) const {
  if (listeners.empty()) return;
  logger_.WithField("session_id", session_id)
      .WithField("listener_count", listeners.size())
      .Debug("Notifying WebRTC session closed listeners");
  for (const auto& [id, listener] : listeners) {
    try {
      if (listener) listener(session_id);
    } catch (...) {
      logger_.WithField("listener_id", id)
          .WithField("panic", CurrentExceptionText())
          .WithField("session_id", session_id)
          .Error("WebRTC session closed listener panicked");
    }
  }
}

void DefaultWebRTCSessionManager::cleanupStaleSessions() {
  struct Stale {
    std::shared_ptr<WebRTCSession> session;
    WebRTCSessionPlaces::Place place;
  };
  std::vector<Stale> stale;
  const auto now = sweep_timer_->Now();
  {
    std::unique_lock lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      Entry& entry = it->second;
      if (entry.session && !entry.connected && IsConnected(*entry.session)) entry.connected = true;
      const bool unconnected = entry.session && !entry.connected && now - entry.created >= connect_limit_;
      if (entry.session && (IsStale(*entry.session) || unconnected)) {
        if (unconnected && !IsStale(*entry.session)) {
          logger_.WithField("session_id", it->first)
              .WithField("connect_limit", std::chrono::duration_cast<std::chrono::seconds>(connect_limit_))
              .Warn("WebRTC session did not connect in time, failing it");
        }
        stale.push_back({std::move(entry.session), std::move(entry.place)});
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    if (!stale.empty()) {
      logger_.WithField("stale_count", stale.size()).Warn("Found stale WebRTC sessions, cleaning up");
    }
  }
  // Each close runs on a task of its own so that one slow close holds up neither the timer nor
  // the other sessions. The task holds the session and its place, and the manager only weakly: it
  // gives the place back and tells the gone listener after the close.
  std::weak_ptr<DefaultWebRTCSessionManager> weak = weak_from_this();
  for (auto& s : stale) {
    auto held = std::make_shared<Stale>(std::move(s));
    cleanup_tasks_.Start("webrtc-session-cleanup", [held, weak, logger = logger_](const base::Context&) {
      const std::string id = held->session->GetID();
      if (auto st = held->session->Close(); !st) {
        logger.WithError(st.error()).WithField("session_id", id).Error("Failed to close stale session");
      } else {
        logger.WithField("session_id", id).Info("Cleaned up stale WebRTC session");
      }
      held->place = {};
      held->session.reset();
      if (auto self = weak.lock()) self->notifyIfEmpty();
      base::TrimHeap();  // what the peer connection held
    });
  }
}

base::Status DefaultWebRTCSessionManager::Close() {
  {
    std::optional<WebRTCSessionPlaces> places;
    std::optional<std::uint64_t> id;
    {
      std::unique_lock lock(mutex_);
      places = places_;
      id = std::exchange(reclaimer_id_, std::nullopt);
    }
    if (places && id) places->RemoveReclaimer(*id);
  }
  stopSweep();
  cleanup_tasks_.Join();
  std::map<std::string, Entry> sessions;
  {
    std::unique_lock lock(mutex_);
    sessions.swap(sessions_);
  }
  base::Status result = base::Ok();
  for (const auto& [id, entry] : sessions) {
    if (auto st = entry.session->Close(); !st) {
      logger_.WithError(st.error())
          .WithField("session_id", id)
          .Error("Failed to close session during manager shutdown");
      result = st;
    }
  }
  if (!sessions.empty()) notifyIfEmpty();
  return result;
}

}  // namespace corvane::session
