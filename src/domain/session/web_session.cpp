#include "domain/session/web_session.h"

#include <algorithm>
#include <mutex>

#include "domain/session/webrtc_session.h"
#include "domain/session/webrtc_session_manager.h"

namespace corvane::session {

const base::Error& ErrWebSessionNotFound() {
  static const base::Error err = base::Error::Sentinel("web session not found");
  return err;
}

WebRTCSessionManagerFactory DefaultWebRTCSessionManagerFactory() {
  return [](const logging::Logger& logger) { return NewWebRTCSessionManager(logger); };
}

DefaultWebSession::DefaultWebSession(logging::Logger logger, std::string id, std::string role,
                                     std::shared_ptr<DefaultWebRTCSessionManager> manager)
    : logger_(std::move(logger)),
      ID_(std::move(id)),
      UserRole_(role.empty() ? std::string(kDefaultUserRole) : std::move(role)),
      webrtc_session_manager_(std::move(manager)) {}

std::shared_ptr<DefaultWebSession> NewWebSession(const logging::Logger& logger, const std::string& id,
                                                 const std::string& role,
                                                 const WebRTCSessionManagerFactory& make_manager) {
  auto manager = make_manager ? make_manager(logger) : NewWebRTCSessionManager(logger);
  const auto session_logger = logger.WithField("web_session_id", id);
  auto session = std::make_shared<DefaultWebSession>(session_logger, id, role, std::move(manager));
  session_logger.WithField("user_role", session->GetUserRole()).Info("Web session created with role");
  return session;
}

base::Status DefaultWebSession::Close() {
  logger_.Debug("closing web session");
  auto sessions = ListWebRTCSessions();
  if (!sessions) return base::Fail(base::Wrap(sessions.error(), "failed to list sessions for cleanup"));

  base::Status result = base::Ok();
  for (const auto& s : *sessions) {
    const std::string id = s->GetID();
    if (auto ok = CloseWebRTCSession(id); !ok) {
      logger_.WithError(ok.error()).WithField("webrtc_session_id", id).Warn("failed to close WebRTC session");
      result = ok;
    }
  }
  // The manager goes with its web session: its sweep stops and sessions made since the listing
  // are closed too.
  if (auto ok = webrtc_session_manager_->Close(); !ok) {
    logger_.WithError(ok.error()).Warn("failed to close WebRTC session manager");
    result = ok;
  }
  logger_.Info("web session closed");
  return result;
}

base::Status DefaultWebSession::CloseWebRTCSession(const std::string& id) {
  return webrtc_session_manager_->CloseWebRTCSession(id);
}

base::Result<std::shared_ptr<WebRTCSession>> DefaultWebSession::CreateWebRTCSession() {
  auto made = webrtc_session_manager_->CreateWebRTCSession();
  if (!made) return base::Fail(base::Wrap(made.error(), "failed to create WebRTC session"));
  logger_.WithField("webrtc_session_id", (*made)->GetID()).Info("WebRTC session created");
  return made;
}

base::Result<std::shared_ptr<WebRTCSession>> DefaultWebSession::GetWebRTCSession(const std::string& id) {
  return webrtc_session_manager_->GetWebRTCSession(id);
}

base::Result<std::vector<std::shared_ptr<WebRTCSession>>> DefaultWebSession::ListWebRTCSessions() {
  return webrtc_session_manager_->ListAllWebRTCSessions();
}

DefaultWebSessionManager::DefaultWebSessionManager(logging::Logger logger,
                                                   WebRTCSessionManagerFactory make_manager,
                                                   WebSessionManagerOptions options)
    : logger_(logger.WithField("component", "web_session_manager")),
      make_manager_(make_manager ? std::move(make_manager) : DefaultWebRTCSessionManagerFactory()),
      options_(std::move(options)),
      webrtc_places_(options_.max_webrtc_sessions, options_.max_viewer_webrtc_sessions) {
  if (!options_.clock) options_.clock = base::SystemClock();
  if (!options_.timer) options_.timer = base::SharedTimerService();
  if (options_.max_sessions == 0) options_.max_sessions = 1;
}

DefaultWebSessionManager::~DefaultWebSessionManager() {
  {
    std::lock_guard lock(sweep_mutex_);
    if (sweep_id_) options_.timer->Cancel(*sweep_id_);
  }
  // A release task that holds the last owner runs this destructor itself and finishes alone.
  release_tasks_.Abandon();
}

void DefaultWebSessionManager::SetInUse(WebSessionInUse in_use) {
  std::unique_lock lock(mutex_);
  in_use_ = std::move(in_use);
}

void DefaultWebSessionManager::SetViewerGone(WebSessionViewerGone viewer_gone) {
  std::unique_lock lock(mutex_);
  viewer_gone_ = std::move(viewer_gone);
}

void DefaultWebSessionManager::webRTCSessionsGone(const std::string& id,
                                                  const std::weak_ptr<WebSession>& session) {
  WebSessionViewerGone viewer_gone;
  std::shared_ptr<WebSession> current;
  {
    std::shared_lock lock(mutex_);
    auto it = web_sessions_.find(id);
    // A web session that left the table meanwhile is ended by its release or close.
    if (it == web_sessions_.end() || it->second.session != session.lock()) return;
    current = it->second.session;
    viewer_gone = viewer_gone_;
  }
  // A WebRTC session made since (the browser came back) watches on.
  auto left = current->ListWebRTCSessions();
  if (viewer_gone && left && left->empty()) viewer_gone(id);
}

void DefaultWebSessionManager::viewerGoneAfterClose(const std::string& id) {
  WebSessionViewerGone viewer_gone;
  {
    std::shared_lock lock(mutex_);
    // The id registered again belongs to a client that watches anew.
    if (web_sessions_.contains(id)) return;
    viewer_gone = viewer_gone_;
  }
  if (viewer_gone) viewer_gone(id);
}

std::size_t DefaultWebSessionManager::Count() const {
  std::shared_lock lock(mutex_);
  return web_sessions_.size();
}

void DefaultWebSessionManager::setActive(std::map<std::string, Entry>::iterator it,
                                         base::Clock::Monotonic now) {
  by_use_.erase({it->second.last_active, it->first});
  it->second.last_active = now;
  by_use_.emplace(now, it->first);
}

void DefaultWebSessionManager::touch(const std::string& id) {
  const auto now = options_.clock->MonotonicNow();
  std::unique_lock lock(mutex_);
  if (auto it = web_sessions_.find(id); it != web_sessions_.end()) setActive(it, now);
}

void DefaultWebSessionManager::passOver(const std::string& id, WebSession& session,
                                        base::Clock::Monotonic seen) {
  const auto now = options_.clock->MonotonicNow();
  std::unique_lock lock(mutex_);
  auto it = web_sessions_.find(id);
  if (it != web_sessions_.end() && it->second.session.get() == &session && it->second.last_active == seen)
    setActive(it, now);
}

std::shared_ptr<WebSession> DefaultWebSessionManager::GetExistingSession(const std::string& id) {
  std::shared_ptr<WebSession> found;
  std::optional<std::string> role;
  {
    std::shared_lock lock(mutex_);
    if (auto it = web_sessions_.find(id); it != web_sessions_.end()) {
      found = it->second.session;
    } else if (auto r = released_.find(id); r != released_.end()) {
      role = r->second;
    }
  }
  if (found) {
    touch(id);
    return found;
  }
  // A released client comes back with the role it had.
  return role ? registerSession(id, *role) : nullptr;
}

std::shared_ptr<WebSession> DefaultWebSessionManager::GetSession(const std::string& id) {
  if (auto existing = GetExistingSession(id)) return existing;
  return registerSession(id, kDefaultUserRole);
}

std::shared_ptr<WebSession> DefaultWebSessionManager::CreateSession(const std::string& id,
                                                                    const std::string& role) {
  if (auto existing = GetExistingSession(id)) {
    logger_.WithField("session_id", id).Debug("Session already exists");
    return existing;
  }
  return registerSession(id, role);
}

std::shared_ptr<WebSession> DefaultWebSessionManager::registerSession(const std::string& id,
                                                                      const std::string& role) {
  std::shared_ptr<WebSession> session;
  bool over_cap = false;
  {
    std::unique_lock lock(mutex_);
    if (auto it = web_sessions_.find(id); it != web_sessions_.end()) return it->second.session;
    auto made = NewWebSession(logger_, id, role, make_manager_);
    made->WebRTCSessionManager().SetPlaces(webrtc_places_, made->GetUserRole() == kViewerRole);
    // The manager's listener holds the registry and the web session weakly: the manager belongs
    // to the web session.
    made->WebRTCSessionManager().SetSessionsGoneListener(
        [weak = weak_from_this(), id, which = std::weak_ptr<WebSession>(made)] {
          if (auto self = weak.lock()) self->webRTCSessionsGone(id, which);
        });
    session = std::move(made);
    const auto now = options_.clock->MonotonicNow();
    web_sessions_.emplace(id, Entry{session, now});
    by_use_.emplace(now, id);
    if (released_.erase(id) != 0) std::erase(released_order_, id);
    over_cap = web_sessions_.size() > options_.max_sessions;
  }
  logger_.WithField("session_id", id).WithField("user_role", role).Info("web session created with role");
  startSweep();
  if (over_cap) trimToCap();
  return session;
}

bool DefaultWebSessionManager::inUse(const std::string& id, WebSession& session) const {
  auto webrtc = session.ListWebRTCSessions();
  if (webrtc && !webrtc->empty()) return true;
  WebSessionInUse in_use;
  {
    std::shared_lock lock(mutex_);
    in_use = in_use_;
  }
  return in_use && in_use(id);
}

bool DefaultWebSessionManager::release(const std::string& id, WebSession& session,
                                       base::Clock::Monotonic seen, const char* why) {
  {
    std::unique_lock lock(mutex_);
    auto it = web_sessions_.find(id);
    if (it == web_sessions_.end() || it->second.session.get() != &session || it->second.last_active != seen)
      return false;
    by_use_.erase({seen, id});
    web_sessions_.erase(it);
    if (released_.insert_or_assign(id, session.GetUserRole()).second) released_order_.push_back(id);
    while (released_order_.size() > options_.max_sessions) {
      released_.erase(released_order_.front());
      released_order_.pop_front();
    }
  }
  if (auto closed = session.Close(); !closed)
    logger_.WithError(closed.error()).WithField("session_id", id).Warn("failed to close web session");
  viewerGoneAfterClose(id);
  logger_.WithFields({{"session_id", id}, {"reason", why}}).Info("Web session released");
  return true;
}

std::size_t DefaultWebSessionManager::ReleaseIdle() {
  struct Candidate {
    std::string id;
    std::shared_ptr<WebSession> session;
    base::Clock::Monotonic seen;
  };
  std::vector<Candidate> idle;
  const auto now = options_.clock->MonotonicNow();
  {
    std::shared_lock lock(mutex_);
    for (const auto& [seen, id] : by_use_) {
      if (now - seen < options_.idle_timeout) break;
      idle.push_back({id, web_sessions_.at(id).session, seen});
    }
  }
  std::size_t released = 0;
  for (const auto& c : idle) {
    if (!inUse(c.id, *c.session) && release(c.id, *c.session, c.seen, "idle")) ++released;
  }
  return released;
}

void DefaultWebSessionManager::trimToCap() {
  // The least recently active first. An in-use one is passed over and marked active now, so the
  // next look (and the next registration's) starts past it: each registration costs O(log n) plus
  // the in-use ones it meets, each met once until it is used again.
  std::set<std::string> passed;
  for (;;) {
    std::string id;
    std::shared_ptr<WebSession> session;
    base::Clock::Monotonic seen{};
    {
      std::shared_lock lock(mutex_);
      if (web_sessions_.size() <= options_.max_sessions) return;
      for (const auto& [at, key] : by_use_) {
        if (passed.contains(key)) continue;
        id = key;
        session = web_sessions_.at(key).session;
        seen = at;
        break;
      }
    }
    if (!session) return;  // every one is in use (a newer registration may yet trim)
    if (inUse(id, *session)) {
      passOver(id, *session, seen);
      passed.insert(id);
    } else if (!release(id, *session, seen, "limit")) {
      passed.insert(id);  // touched or replaced meanwhile: looked at again by a later trim
    }
  }
}

void DefaultWebSessionManager::startSweep() {
  std::lock_guard lock(sweep_mutex_);
  if (sweep_id_) return;
  const auto period =
      std::min<std::chrono::steady_clock::duration>(options_.idle_timeout, std::chrono::minutes(1));
  sweep_id_ = options_.timer->SchedulePeriodic(period, [weak = weak_from_this()] {
    // The closes wait for the WebRTC session managers' clean-up, so they leave the timer's thread.
    auto self = weak.lock();
    if (!self) return;
    auto release = [weak](const base::Context&) {
      if (auto owner = weak.lock()) (void)owner->ReleaseIdle();  // each release is logged
    };
    (void)self->release_tasks_.Start("web-session-release", std::move(release));  // refused only at stop
  });
}

base::Status DefaultWebSessionManager::CloseSession(const std::string& id) {
  std::shared_ptr<WebSession> session;
  {
    std::unique_lock lock(mutex_);
    auto it = web_sessions_.find(id);
    if (it == web_sessions_.end()) return base::Fail(ErrWebSessionNotFound());
    session = std::move(it->second.session);
    by_use_.erase({it->second.last_active, id});
    web_sessions_.erase(it);
  }
  auto closed = session->Close();
  if (!closed)
    logger_.WithError(closed.error()).WithField("session_id", id).Error("failed to close web session");
  viewerGoneAfterClose(id);
  logger_.WithField("session_id", id).Info("web session closed and removed");
  return closed;
}

base::Result<std::vector<std::shared_ptr<WebSession>>> DefaultWebSessionManager::ListSessions() {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<WebSession>> out;
  out.reserve(web_sessions_.size());
  for (const auto& [id, entry] : web_sessions_) out.push_back(entry.session);
  return out;
}

}  // namespace corvane::session
